#include "log.h"

#include <QDateTime>
#include <QFile>
#include <mutex>
#include <set>

#include "files.h"

namespace desk {

namespace {

std::mutex g_secrets_mu;
std::set<QString> g_secrets;
// Appending is atomic per write on POSIX only: on Windows two handles opened for appending both write at the
// end they saw, and one line overwrites the other. One writer at a time keeps every line whole.
std::mutex g_write_mu;

QString masked(QString text) {
  std::lock_guard lock(g_secrets_mu);
  for (const auto& s : g_secrets) text.replace(s, "***");
  return text;
}

}  // namespace

void log_register_secret(const QString& secret) {
  if (secret.size() < 4) return;  // too short to mask without mangling ordinary text
  std::lock_guard lock(g_secrets_mu);
  g_secrets.insert(secret);
}

void log_msg(const QString& message) {
  try {
    QString line = QString("[%1] %2\n").arg(QTime::currentTime().toString("HH:mm:ss"), masked(message));
    if (!ensure_auth_dir()) return;
    std::lock_guard lock(g_write_mu);
    QFile f(AUTH_DIR() + "/zintrail-desk.log");
    if (!f.open(QIODevice::Append | QIODevice::WriteOnly)) return;
    f.write(line.toUtf8());
  } catch (...) {
    // The log never fails towards its caller.
  }
}

}  // namespace desk
