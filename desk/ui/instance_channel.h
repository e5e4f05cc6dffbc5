// The running client's door for a second launch: a local socket named after the data directory (so one per user,
// like the lock that decides which client runs). A second launch asks the running client to raise its window and
// ends; the running one shows whatever it has on screen (start-up, token dialog or main window).
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;
class QWidget;

namespace zdesk {

class InstanceChannel : public QObject {
 public:
  explicit InstanceChannel(QObject* parent = nullptr);
  // Starts listening; a socket left by a client that died is removed first (the caller holds the instance lock).
  bool listen();
  // What a "raise" request does; called on the UI thread.
  void set_raise(std::function<void()> raise) { _raise = std::move(raise); }

  // The socket's name for this user's data directory.
  static QString server_name();
  // From a second launch: asks the running client to raise its window; true when it confirmed.
  static bool ask_running_client_to_raise(int timeout_ms = 3000);

 private:
  void _serve_one();
  QLocalServer* _server = nullptr;
  std::function<void()> _raise;
};

// Shows, un-minimises, raises and activates a top-level window.
void raise_window(QWidget* w);

}  // namespace zdesk
