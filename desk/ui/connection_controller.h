// The connection's flows without a widget: connect, cancel, disconnect, repair, the automatic connect with its
// retries, and keeping the state in line with the backend's status answers. The window renders what this
// reports (state_changed, detail, notice) and forwards the user's clicks; every flow's clean-up lives here, in
// one place per ending (connected, failed, disconnected, lost).
//
// Runs on the UI thread. Work that may wait (the control API, the system proxy's tools, the engine probe) runs on
// detached tasks that touch nothing but the shared flags and the ApiClient, and report once through a queued
// call back to this object. The system proxy is switched by those tasks, never on the UI thread, and is put back
// whenever the engine may have stopped serving while it still points there: a failed disconnect, a backend that
// stopped answering, a repair.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>

#include "bridge.h"
#include "runner.h"
#include "shared_flags.h"
#include "vpn_state.h"

namespace zdesk {

// What the backend last said about the session: the channel and the tunnel's health.
struct SessionHealth {
  QString chan_mode;      // "wg", "direct", or "" when the backend reported no session
  QString wg_error;       // why the channel is direct
  QString tunnel_state;   // "up", "pending", "down", or "" when not reported (or stale)
  QString tunnel_reason;  // why it is not up
  std::optional<qint64> tunnel_ms;
  QStringList games_running;  // process names of the running games the backend found, as it reports them
};
SessionHealth session_health(const QJsonObject& status);

// Leftovers of a full-mode tunnel after a stop: "zd-tun" among the interfaces ("netsh interface show
// interface"), or both 172.19.0.0 and 172.19.0.1 in the route table ("route print").
bool tunnel_leftovers(desk::CommandRunner& runner);

class ConnectionController : public QObject {
  Q_OBJECT

 public:
  explicit ConnectionController(QObject* parent = nullptr);

  // Where the flows read the mode the user picked and the sign-in; set once by the view.
  void set_mode_source(std::function<QString()> selected_mode) { _selected_mode = std::move(selected_mode); }
  void set_token_source(std::function<QString()> token) { _token = std::move(token); }
  void set_signed_in_source(std::function<bool()> signed_in) { _signed_in = std::move(signed_in); }
  // What starts a backend when none answers (start-up's ensure step; tests count calls). Runs on a task.
  void set_backend_reviver(std::function<void()> revive) { _reviver = std::move(revive); }
  static constexpr double kReviveEveryS = 60;

  VpnState state() const { return _machine.state(); }
  // Without `force` a change outside the legal table is refused and logged.
  bool set_state(VpnState next, bool force = false);
  bool is_running() const { return _flags->is_running.load(); }
  void set_running(bool on) { _flags->is_running = on; }
  bool busy() const { return _busy; }
  bool repair_busy() const { return _repair_busy; }
  QString current_mode() const { return _current_mode; }
  std::shared_ptr<SharedFlags> flags() const { return _flags; }
  // Why the connected session captures no traffic (no system proxy in split mode), or nothing when it does.
  const std::optional<QString>& capture_problem() const { return _capture_problem; }
  const SessionHealth& health() const { return _health; }

  // The node the view assumes (chosen in the row, or named by the backend) and the one the connection runs
  // through; empty when there is none.
  QJsonObject node_record() const { return _node_info; }
  QJsonObject connected_node_record() const { return _connected_node; }
  void select_node(const QJsonObject& record);

  // The main button: cancel, connect, disconnect or nothing, by state.
  void toggle();
  void start_connect();
  void cancel_connect();
  void start_disconnect();
  void repair();
  // The automatic connect: starts one when idle, signed in and nothing is in flight.
  void autoconnect_if_idle();
  void set_autoconnect_backoffs(const QVector<int>& pauses_ms) { _autoconnect_backoffs = pauses_ms; }

  // A status answer of the poll: adopts a running session, notices an engine or backend that stopped, and
  // keeps the session's health. `poll_timeout_s` is the time-out the poll used, which the confirmation of a
  // silent backend uses too, so that one slow answer is never taken for a lost backend.
  void apply_status(const QJsonObject& answer, double poll_timeout_s);

  // The dirty check behind a disconnect: Windows only, off under ZDESK_SIMULATE. Any thread.
  static bool system_dirty();

 signals:
  void state_changed(VpnState state);
  void detail(const QString& text);
  void detail_appended(const QString& line);
  // A tray notification (title, text, display time, warning icon).
  void notice(const QString& title, const QString& text, int msecs, bool warn);
  // A connect succeeded: the start answer's message (or "连接成功").
  void connected(const QString& message);

 private:
  struct ConnectResult {
    bool ok = false;
    QString message;
    std::optional<QString> proxy_error;  // set when the system proxy could not be switched on
  };
  void _apply_connect_done(const ConnectResult& result);
  void _apply_connect_failed(bool automatic, bool cancelled, const QString& message);
  void _apply_disconnect_done(bool ok, const QString& message, bool proxy_restored);
  void _apply_repair_done(const QJsonObject& answer);
  void _adopt_session(const QJsonObject& answer);
  void _confirm_backend_lost(double timeout_s);
  void _end_lost_session(const QString& why);
  void _restore_proxy_if_stranded();
  void _revive_backend();
  bool _may_autoconnect() const;

  VpnStateMachine _machine;
  std::shared_ptr<SharedFlags> _flags = std::make_shared<SharedFlags>();
  std::shared_ptr<desk::ApiClient> _api = std::make_shared<desk::ApiClient>();
  std::function<QString()> _selected_mode;
  std::function<QString()> _token;
  std::function<bool()> _signed_in;
  std::function<void()> _reviver;
  double _last_revive_s = 0;  // monotonic seconds of the last revival; 0: none yet

  QString _current_mode = "split";
  QJsonObject _node_info;
  QJsonObject _connected_node;
  std::optional<QString> _capture_problem;
  SessionHealth _health;
  bool _busy = false;
  bool _autoconnecting = false;
  int _autoconnect_tries = 0;
  bool _repair_busy = false;
  bool _loss_check_busy = false;
  bool _proxy_restore_busy = false;
  bool _stale_session_logged = false;
  QVector<int> _autoconnect_backoffs{30000, 60000, 120000};
};

}  // namespace zdesk
