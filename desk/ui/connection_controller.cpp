#include "connection_controller.h"

#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include "files.h"
#include "i18n.h"
#include "log.h"
#include "session_look.h"
#include "settings.h"
#include "status_answer.h"
#include "sysproxy.h"
#include "ui_dispatch.h"

namespace zdesk {

namespace {

bool simulate_words(const QByteArray& raw) {
  const QByteArray v = raw.toLower();
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Windows' hidden-window runner behind the runner seam, so that the leftover check is tested with real outputs.
class HiddenRunner final : public desk::CommandRunner {
 public:
  desk::CommandResult run(const QStringList& argv, double timeout_s) override {
    desk::CommandResult r;
    const auto done = desk::run_hidden(argv, timeout_s);
    r.started = done.has_value();
    if (done) {
      r.exit_code = done->returncode;
      r.out = done->stdout_text;
      r.err = done->stderr_text;
    }
    return r;
  }
};

// Puts the user's own proxy back when ours is in force and nothing serves behind it; whether it did.
bool restore_stranded_proxy() {
  const auto ours = [] { return desk::_read_system_proxy() == QString(desk::PROXY_SERVER); };
  if (!ours()) return false;
  desk::cleanup_stale_system_proxy();
  return !ours();
}

}  // namespace

SessionHealth session_health(const QJsonObject& status) {
  SessionHealth h;
  h.chan_mode = status.value("chan_mode").toString();
  h.wg_error = status.value("wg_error").toString();
  for (const QJsonValue g : status.value("games_running").toArray()) {
    if (g.isString() && !g.toString().trimmed().isEmpty()) h.games_running << g.toString().trimmed();
  }
  if (!status.value("tunnel_stale").toBool()) {
    h.tunnel_state = status.value("tunnel_state").toString();
    h.tunnel_reason = status.value("tunnel_reason").toString();
    const QJsonValue ms = status.value("tunnel_ms");
    if (ms.isDouble() && ms.toDouble() > 0) h.tunnel_ms = ms.toInteger();
  }
  return h;
}

ConnectionController::ConnectionController(QObject* parent)
    : QObject(parent), _machine([](const std::string& line) { desk::log_msg(QString::fromStdString(line)); }) {
  setObjectName("connectionController");
  ui_dispatch_install();
  _selected_mode = [] { return QStringLiteral("split"); };
  _token = [] { return QString(); };
  _signed_in = [] { return false; };
  _reviver = [] { desk::_ensure_backend(); };
}

bool tunnel_leftovers(desk::CommandRunner& runner) {
  auto lowered = [&runner](const QStringList& cmd) { return runner.run(cmd, 5.0).out.toLower(); };
  const QString routes = lowered({"route", "print"});
  const QString ifaces = lowered({"netsh", "interface", "show", "interface"});
  return ifaces.contains("zd-tun") || (routes.contains("172.19.0.0") && routes.contains("172.19.0.1"));
}

// The commands are Windows ones: elsewhere they are not asked at all.
bool ConnectionController::system_dirty() {
  if (simulate_words(qgetenv("ZDESK_SIMULATE")) || !desk::TUN_SUPPORTED) return false;
  HiddenRunner runner;
  return tunnel_leftovers(runner);
}

bool ConnectionController::set_state(VpnState next, bool force) {
  if (!_machine.set(next, force)) return false;
  _flags->state = static_cast<int>(next);
  if (next != VpnState::CONNECTED) {
    _capture_problem.reset();
    _health = SessionHealth();
  }
  emit state_changed(next);
  return true;
}

void ConnectionController::select_node(const QJsonObject& record) {
  if (!record.isEmpty()) _node_info = record;
}

void ConnectionController::toggle() {
  switch (state()) {
    case VpnState::CONNECTING:
    case VpnState::RECONNECTING:
      cancel_connect();
      break;
    case VpnState::DISCONNECTED:
    case VpnState::CONNECTION_FAILED:
      start_connect();
      break;
    case VpnState::CONNECTED:
    case VpnState::DISCONNECT_ERROR:
      start_disconnect();
      break;
    default:
      break;
  }
}

void ConnectionController::start_connect() {
  _busy = true;
  _flags->connect_cancel = false;
  _current_mode = _selected_mode();
  if (_current_mode.isEmpty()) _current_mode = QStringLiteral("split");
  set_state(VpnState::CONNECTING);
  emit detail(Zt::tr("正在连接服务器..."));
  QPointer<ConnectionController> self(this);
  auto flags = _flags;
  auto api = _api;
  const QString mode = _current_mode;
  const QString token = _token();
  run_detached("连接", [self, flags, api, mode, token] {
    ConnectResult r{false, Zt::tr("已取消连接"), std::nullopt};
    if (!flags->connect_cancel) {
      std::tie(r.ok, r.message) = api->connect(mode, token, fresh_games(*flags).value_or(QJsonArray()));
      r.message = backend_text(r.message);
    }
    // The proxy is switched here, beside the UI thread, since its tools may take seconds; a connect cancelled
    // meanwhile leaves it alone.
    if (r.ok && !flags->connect_cancel) {
      const desk::ProxyOutcome proxy = desk::set_system_proxy(true);
      if (!proxy.ok) r.proxy_error = proxy.error.isEmpty() ? Zt::tr("未知原因") : proxy.error;
    }
    ui_post_to(self, [r](ConnectionController* c) { c->_apply_connect_done(r); });
  });
}

void ConnectionController::_apply_connect_done(const ConnectResult& r) {
  _busy = false;
  const bool automatic = _autoconnecting;
  const bool cancelled = _flags->connect_cancel;
  if (!r.ok || cancelled) {
    _apply_connect_failed(automatic, cancelled, r.message);
    return;
  }
  _autoconnecting = false;
  _autoconnect_tries = 0;
  set_running(true);
  desk::save_mode(_current_mode);
  set_state(VpnState::CONNECTED, true);
  // In full mode the TUN device captures the games' traffic whatever the proxy did; in split mode only the
  // system proxy brings traffic to the engine.
  if (r.proxy_error && _current_mode != "full") {
    _capture_problem = r.proxy_error;
    desk::log_msg(QStringLiteral("分流模式未接管流量: %1").arg(*_capture_problem));
  }
  if (!_api->node_info.isEmpty()) _node_info = _api->node_info;
  _connected_node = _node_info;
  const QString text = r.message.isEmpty() ? Zt::tr("连接成功") : r.message;
  emit state_changed(state());
  emit connected(text);
}

void ConnectionController::_apply_connect_failed(bool automatic, bool cancelled, const QString& message) {
  set_running(false);
  _connected_node = QJsonObject();
  set_state(cancelled ? VpnState::DISCONNECTED : VpnState::CONNECTION_FAILED, true);
  const QString text = message.isEmpty() ? Zt::tr("连接失败") : message;
  emit detail(text);
  const bool retry = automatic && !cancelled;
  if (retry && _may_autoconnect() && _autoconnect_tries < _autoconnect_backoffs.size()) {
    const int n = _autoconnect_tries++;
    const int pause = _autoconnect_backoffs[n];
    desk::log_msg(
        QStringLiteral("自动连接第 %1 次失败(%2), %3s 后重试").arg(n + 1).arg(text.left(60)).arg(pause / 1000));
    QTimer::singleShot(pause, this, &ConnectionController::autoconnect_if_idle);
    return;
  }
  if (retry) {
    emit notice(Zt::tr("Zintrail · 自动连接"), Zt::tr("自动连接失败，请手动连接 (%1)").arg(text.left(80)), 8000, true);
  }
  _autoconnecting = false;
  _autoconnect_tries = 0;
}

bool ConnectionController::_may_autoconnect() const { return !_token().isEmpty() || desk::settings().LOCAL_TEST_MODE; }

void ConnectionController::autoconnect_if_idle() {
  const VpnState s = state();
  const bool idle = s == VpnState::DISCONNECTED || s == VpnState::CONNECTION_FAILED;
  if (idle && _may_autoconnect() && !_busy && !_flags->connect_cancel) {
    _autoconnecting = true;
    start_connect();
  } else {
    _autoconnecting = false;
  }
}

void ConnectionController::cancel_connect() {
  _flags->connect_cancel = true;
  _busy = false;
  _connected_node = QJsonObject();
  set_state(VpnState::DISCONNECTED, true);
  emit detail(Zt::tr("已取消连接"));
}

void ConnectionController::start_disconnect() {
  _busy = true;
  set_state(VpnState::DISCONNECTING);
  emit detail(Zt::tr("正在断开服务器..."));
  QPointer<ConnectionController> self(this);
  auto api = _api;
  run_detached("断开", [self, api] {
    bool ok = api->disconnect();
    QString message;
    if (system_dirty()) {
      ok = false;
      message = Zt::tr("检测到残留隧道");
    }
    bool restored = false;
    if (ok) {
      desk::set_system_proxy(false);
    } else {
      // The engine may not serve any more (a backend gone, a stop half done): a proxy still pointing at a
      // dead inbound would cut the whole desktop off, so it goes back; a live engine keeps it.
      restored = restore_stranded_proxy();
    }
    ui_post_to(self,
               [ok, message, restored](ConnectionController* c) { c->_apply_disconnect_done(ok, message, restored); });
  });
}

void ConnectionController::_apply_disconnect_done(bool ok, const QString& message, bool proxy_restored) {
  _busy = false;
  if (ok) set_running(false);
  _node_info = QJsonObject();
  _connected_node = QJsonObject();
  set_state(ok ? VpnState::DISCONNECTED : VpnState::DISCONNECT_ERROR, true);
  QString text = !message.isEmpty() ? message : ok ? Zt::tr("已断开") : Zt::tr("断开失败");
  if (!ok && proxy_restored) text += Zt::tr("\n系统代理已恢复，网络保持直连。");
  emit detail(text);
}

void ConnectionController::repair() {
  if (_repair_busy) return;
  _repair_busy = true;
  emit detail(Zt::tr("正在修复网络..."));
  QPointer<ConnectionController> self(this);
  run_detached("修复", [self] {
    const QJsonObject answer = desk::api_post("/api/repair", QJsonObject(), 60);
    // A repair stops the engine; without a backend there is none either. Either way the proxy must not stay
    // on a closed port.
    restore_stranded_proxy();
    ui_post_to(self, [answer](ConnectionController* c) { c->_apply_repair_done(answer); });
  });
}

void ConnectionController::_apply_repair_done(const QJsonObject& answer) {
  _repair_busy = false;
  if (answer.value("success").toBool()) {
    set_running(false);
    _connected_node = QJsonObject();
    set_state(VpnState::DISCONNECTED, true);
    const QString msg = backend_text(answer.value("message").toString());
    emit detail(msg.isEmpty() ? Zt::tr("网络已修复") : msg);
    return;
  }
  const QString err = backend_text(answer.value("error").toString());
  emit detail(err.isEmpty() ? Zt::tr("网络修复失败") : err);
  emit state_changed(state());  // the repair button is usable again
}

void ConnectionController::apply_status(const QJsonObject& answer, double poll_timeout_s) {
  if (state() == VpnState::UNKNOWN) {
    set_state(VpnState::DISCONNECTED, true);
    return;
  }
  if (!_signed_in()) {
    set_state(VpnState::UNAUTHORIZED, true);
    return;
  }
  if (!answer.value("success").toBool()) {
    _revive_backend();
    if (state() == VpnState::CONNECTED) _confirm_backend_lost(poll_timeout_s);
    if (state() == VpnState::DISCONNECT_ERROR) _restore_proxy_if_stranded();
    return;
  }
  set_running(json_truthy(answer.value("corvex")));
  if (is_running() && reports_active_session(answer) && state() == VpnState::DISCONNECTED) {
    _adopt_session(answer);
  } else if (!is_running() && state() == VpnState::CONNECTED) {
    _end_lost_session(Zt::tr("加速内核已停止，系统代理已恢复"));
  } else if (!is_running() && state() == VpnState::DISCONNECT_ERROR) {
    _restore_proxy_if_stranded();
  }
  if (state() == VpnState::CONNECTED) {
    _health = session_health(answer);
    emit state_changed(state());
  }
}

// The client was restarted while the backend ran, or a cancelled connect went through.
void ConnectionController::_adopt_session(const QJsonObject& answer) {
  if (desk::settings().LOCAL_TEST_MODE) {
    set_running(false);
    _connected_node = QJsonObject();
    if (!_stale_session_logged) desk::log_msg(QStringLiteral("[TEST] 检测到旧会话，重新下发当前游戏规则"));
    _stale_session_logged = true;
    return;
  }
  set_state(VpnState::CONNECTED, true);
  if (_connected_node.isEmpty() && !_node_info.isEmpty()) _connected_node = _node_info;
  if (answer.contains("proxy_ours") && !answer.value("proxy_ours").toBool() && answer.value("mode") != "full") {
    _capture_problem = Zt::tr("系统代理未指向本程序 (%1)").arg(desk::PROXY_SERVER);
    emit detail(capture_problem_text(*_capture_problem));
  }
}

// One failed poll is a slow backend as often as a lost one: a second status call with the poll's own time-out
// decides, beside the UI thread, and counts only while the session still shows as connected.
void ConnectionController::_confirm_backend_lost(double timeout_s) {
  if (_loss_check_busy) return;
  _loss_check_busy = true;
  QPointer<ConnectionController> self(this);
  run_detached("check_corvex", [self, timeout_s] {
    const QJsonObject answer = desk::api_get("/api/status", timeout_s);
    const bool running = answer.value("success").toBool() && json_truthy(answer.value("corvex"));
    // The proxy goes back before the window says DISCONNECTED, so the user never sees a dead network there.
    if (!running) restore_stranded_proxy();
    ui_post_to(self, [running](ConnectionController* c) {
      c->_loss_check_busy = false;
      if (!running && c->state() == VpnState::CONNECTED) {
        c->_end_lost_session(Zt::tr("后端已停止响应，系统代理已恢复"));
        desk::log_msg(QStringLiteral("后端已停止响应, 已恢复系统代理并断开"));
      }
    });
  });
}

// The engine stopped serving while connected: the proxy would point the whole machine at a closed port, so the
// user's own setting goes back as the window says DISCONNECTED.
void ConnectionController::_end_lost_session(const QString& why) {
  set_running(false);
  _connected_node = QJsonObject();
  set_state(VpnState::DISCONNECTED, true);
  emit detail(why);
  _restore_proxy_if_stranded();
}

// A backend that died is started again as at start-up, at most once a minute; the start-up's probe makes sure
// that no second one is started while one answers.
void ConnectionController::_revive_backend() {
  const double now = monotonic_s();
  if (_last_revive_s > 0 && now - _last_revive_s < kReviveEveryS) return;
  _last_revive_s = now;
  desk::log_msg(QStringLiteral("后端未响应, 尝试重新启动后端"));
  run_detached("重启后端", [revive = _reviver] { revive(); });
}

void ConnectionController::_restore_proxy_if_stranded() {
  if (_proxy_restore_busy) return;
  _proxy_restore_busy = true;
  QPointer<ConnectionController> self(this);
  run_detached("恢复系统代理", [self] {
    restore_stranded_proxy();
    ui_post_to(self, [](ConnectionController* c) { c->_proxy_restore_busy = false; });
  });
}

}  // namespace zdesk
