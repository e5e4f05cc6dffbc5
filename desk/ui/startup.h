// The client's start-up: single instance, backend, stale proxy, sign-in, window, nodes, update check and the
// automatic connect, then the event loop.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace zdesk {

struct SignIn {
  bool proceed = true;                  // false: the token dialog was closed, end without a window
  std::optional<QString> subscription;  // plan text, "test" or "已保存"
  QString token;
};

// Step 4: whether the sign-in record is cleared ("--reauth" or ZDESK_REAUTH exactly "1", never in test mode).
bool wants_reauth(const QStringList& args, bool local_test_mode);
// Step 7: the saved token verified, or the token dialog run modally. Needs a QApplication.
SignIn sign_in(bool local_test_mode);
// Step 7 without widgets (any thread): test mode, or the saved token verified. No subscription means the token
// dialog is still to be shown.
SignIn verify_saved_sign_in(bool local_test_mode);
// Step 7's dialog (UI thread): runs it modally and fills `s`; proceed is false when it was closed.
void ask_for_token(SignIn& s);

// Runs the whole client and returns the process's exit status.
int run_client(int argc, char** argv);

}  // namespace zdesk
