// Stores the sign-in token read from standard input (first line) in the client's credential store, the
// same entry the client reads at start-up. The token is taken from stdin only, so it never shows in `ps`.
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "credstore.h"
#include "log.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTextStream in(stdin);
  const QString token = in.readLine().trimmed();
  if (token.isEmpty()) {
    std::fputs("zt-store-token: no token on standard input\n", stderr);
    return 2;
  }
  desk::log_register_secret(token);
  if (!desk::cred_write_token(token)) {
    std::fputs("zt-store-token: the credential store refused the token (see zintrail-desk.log)\n", stderr);
    return 1;
  }
  std::fputs("zt-store-token: token stored\n", stderr);
  return 0;
}
