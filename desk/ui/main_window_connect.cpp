// The connection state machine on the window: applying a state, connect, cancel, disconnect, repair, the
// automatic connect with its retries, and the subscription.
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>

#include "files.h"
#include "log.h"
#include "main_window.h"
#include "settings.h"
#include "sysproxy.h"
#include "toggle_button.h"
#include "tray_notify.h"
#include "ui_dispatch.h"
#include "ui_text.h"

namespace zdesk {

namespace {

// Drives the connection from a button press or a retry timer to its result. The connect and
// disconnect flows set a passing state on the UI thread, hand the slow backend call to a detached
// thread with copies of what it needs, and get the outcome back through a signal for the matching
// apply step. State changes go through set_vpn_state, which mirrors the state for background
// threads and redraws the window. A failed automatic connect is repeated after set pauses until
// the list of pauses is used up.
bool simulate_words(const QByteArray& raw) {
  const QByteArray v = raw.toLower();
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace

// The state machine may refuse a step; then nothing here changes and the caller gets false.
// Otherwise the copy in flags_ is written before the redraw, for threads that must not touch sm_.
bool Zintrail::set_vpn_state(VpnState next, bool force) {
  if (!sm_.set(next, force)) return false;
  flags_->state = static_cast<int>(next);
  // A capture problem belongs to a connected session, so leaving CONNECTED drops it. Entering
  // CONNECTED must keep it, because _apply_connect_done records it just before setting the state.
  if (next != VpnState::CONNECTED) _capture_problem.reset();
  // A new attempt or an ended session lets the channel and port notices of the status poll appear
  // again.
  if (next == VpnState::CONNECTING || next == VpnState::DISCONNECTED) {
    _chan_warned = false;
    _learn_notice_shown = 0;
  }
  _apply_state_ui();
  return true;
}

void Zintrail::_apply_state_ui() {
  const VpnState s = state();
  StateLook look = state_look(s);
  // Two looks outside the table: the start-up checks still running, and a session that captures nothing.
  if (_starting) {
    look.status_text = kStatusStarting;
    look.status_colour = "#ffb020";
  } else if (s == VpnState::CONNECTED && _capture_problem) {
    look.status_text = kStatusNotCapturing;
    look.status_colour = "#ffb020";
  }
  status_label->setText(QString::fromUtf8(look.status_text));
  status_label->setStyleSheet(QStringLiteral("color:%1;").arg(look.status_colour));
  main_button->set_logical_text(QString::fromUtf8(look.button_text));
  main_button->setEnabled(s != VpnState::UNAUTHORIZED && !_starting);
  main_button->setStyleSheet(QString::fromStdString(button_style(look)));
  repair_button->setVisible(s == VpnState::DISCONNECT_ERROR);
  if (tray) tray->setToolTip(QStringLiteral("%1 - %2").arg(desk::APP_NAME, QString::fromUtf8(look.status_text)));
  _sync_online_badge();
  _refresh_node_highlight();
  if (s != VpnState::CONNECTED) _update_metrics(std::nullopt);
}

void Zintrail::_sync_online_badge() {
  const BadgeLook b = badge_look(state());
  online_badge->setText(QString::fromUtf8(b.text));
  online_badge->setStyleSheet(QString::fromStdString(badge_style(b)));
}

// A press cancels an attempt, starts one or ends a session, depending on the state.
// DISCONNECT_ERROR counts as a session still to be ended, so the press tries the disconnect again.
void Zintrail::toggle_connection() {
  if (_starting) return;
  switch (state()) {
    case VpnState::CONNECTING:
    case VpnState::RECONNECTING:
      _request_cancel_connect();
      break;
    case VpnState::DISCONNECTED:
    case VpnState::CONNECTION_FAILED:
      _start_connect();
      break;
    case VpnState::CONNECTED:
    case VpnState::DISCONNECT_ERROR:
      _start_disconnect();
      break;
    default:
      break;
  }
}

void Zintrail::_start_connect() {
  _busy = true;
  // Must be cleared before the thread starts: a flag left from an earlier cancel would make the
  // new attempt give up at once.
  flags_->connect_cancel = false;
  current_mode = selected_mode();
  set_vpn_state(VpnState::CONNECTING);
  _set_detail(QStringLiteral("正在连接服务器..."));
  const QString mode = current_mode.isEmpty() ? QStringLiteral("split") : current_mode;
  // Mode and token are copied because the thread must not read the window's members. The shared
  // pointers keep the flags and the API client alive even if the window goes first.
  const QString token = saved_token;
  QPointer<Zintrail> self(this);
  auto flags = flags_;
  auto api = api_;
  run_detached("连接", [self, flags, api, mode, token] {
    std::pair<bool, QString> result{false, QStringLiteral("已取消连接")};
    if (!flags->connect_cancel) {
      try {
        result = api->connect(mode, token, fresh_games(*flags).value_or(QJsonArray()));
      } catch (const std::exception& e) {
        result = {false, QString::fromUtf8(e.what())};
      }
    }
    ui_post_to(self, [result](Zintrail* w) { emit w->connect_done(result.first, result.second); });
  });
}

// The cancel flag outranks the result: a connect that succeeded while the flag was set still takes
// the failure path and shows DISCONNECTED.
void Zintrail::_apply_connect_done(bool ok, const QString& message) {
  _busy = false;
  const bool automatic = _autoconnecting;
  const bool cancelled = flags_->connect_cancel;
  if (!ok || cancelled) {
    _apply_connect_failed(automatic, cancelled, message);
    return;
  }
  _autoconnecting = false;
  _autoconnect_tries = 0;
  set_running(true);
  desk::save_mode(current_mode);
  // The proxy outcome has to be noted before the state is set, since the redraw inside
  // set_vpn_state picks the status text from _capture_problem.
  _note_capture(desk::set_system_proxy(true));
  _learn_notice_shown = 0;
  set_vpn_state(VpnState::CONNECTED, true);
  if (!api_->node_info.isEmpty()) node_info = api_->node_info;
  if (current_mode == "full") mode_hint->setText(QStringLiteral("全局模式: 游戏走%1，其余直连").arg(_chan_label()));
  const QString text = message.isEmpty() ? QStringLiteral("连接成功") : message;
  if (_capture_problem) {
    // Nothing reaches the engine: no "加速已开启", but why and what the user can do instead.
    _set_detail(capture_problem_text(*_capture_problem));
    tray_notify(tray, QStringLiteral("Zintrail · 未接管流量"), capture_problem_text(*_capture_problem), 10000, true);
  } else {
    _set_detail(text);
    tray_notify(tray, QStringLiteral("Zintrail · 加速已开启"), text);
  }
  // Copied only after node_info has taken over the node the backend named. The redraw in
  // set_vpn_state ran earlier, hence the second highlight refresh.
  connected_node = node_info;
  _refresh_node_highlight();
}

// In full mode the TUN device captures the games' traffic whatever the proxy did; in split mode only the system
// proxy brings traffic to the engine.
void Zintrail::_note_capture(const desk::ProxyOutcome& proxy) {
  if (proxy.ok || current_mode == "full") {
    _capture_problem.reset();
    return;
  }
  _capture_problem = proxy.error.isEmpty() ? QStringLiteral("未知原因") : proxy.error;
  desk::log_msg(QStringLiteral("分流模式未接管流量: %1").arg(*_capture_problem));
}

// Handles failure and cancel, and decides on a retry. With the default pauses the first failure
// finds _autoconnect_tries at 0, waits 30000 ms and leaves it at 1; the next two wait 60000 and
// 120000 ms. The fourth finds 3, the size of the list, so the user is told to connect by hand and
// the count starts over.
void Zintrail::_apply_connect_failed(bool automatic, bool cancelled, const QString& message) {
  set_running(false);
  connected_node = QJsonObject();
  set_vpn_state(cancelled ? VpnState::DISCONNECTED : VpnState::CONNECTION_FAILED, true);
  const QString text = message.isEmpty() ? QStringLiteral("连接失败") : message;
  _set_detail(text);
  const bool can_retry = !saved_token.isEmpty() || desk::settings().LOCAL_TEST_MODE;
  if (automatic && !cancelled && can_retry && _autoconnect_tries < _AUTOCONNECT_BACKOFFS.size()) {
    const int n = _autoconnect_tries;
    const int pause = _AUTOCONNECT_BACKOFFS[n];
    _autoconnect_tries = n + 1;
    desk::log_msg(
        QStringLiteral("自动连接第 %1 次失败(%2), %3s 后重试").arg(n + 1).arg(text.left(60)).arg(pause / 1000));
    QTimer::singleShot(pause, this, &Zintrail::_autoconnect_if_idle);
    return;
  }
  if (automatic && !cancelled) {
    tray_notify(tray, QStringLiteral("Zintrail · 自动连接"),
                QStringLiteral("自动连接失败，请手动连接 (%1)").arg(text.left(80)), 8000, true);
  }
  _autoconnecting = false;
  _autoconnect_tries = 0;
}

// Things may have changed during a retry pause, so it starts only from an idle state, with a token
// or in test mode. A cancel flag that is still set also stops it.
void Zintrail::_autoconnect_if_idle() {
  try {
    const VpnState s = state();
    const bool idle = s == VpnState::DISCONNECTED || s == VpnState::CONNECTION_FAILED;
    const bool has_token = !saved_token.isEmpty() || desk::settings().LOCAL_TEST_MODE;
    if (idle && has_token && !_busy && !flags_->connect_cancel) {
      _autoconnecting = true;
      _start_connect();
    } else {
      _autoconnecting = false;
    }
  } catch (const std::exception& e) {
    desk::log_msg(QStringLiteral("自动连接失败: %1").arg(QString::fromUtf8(e.what())));
    _autoconnecting = false;
  }
}

void Zintrail::_request_cancel_connect() {
  flags_->connect_cancel = true;
  _busy = false;
  connected_node = QJsonObject();
  set_vpn_state(VpnState::DISCONNECTED, true);
  _set_detail(QStringLiteral("已取消连接"));
}

void Zintrail::_start_disconnect() {
  _busy = true;
  set_vpn_state(VpnState::DISCONNECTING);
  _set_detail(QStringLiteral("正在断开服务器..."));
  QPointer<Zintrail> self(this);
  auto api = api_;
  const bool simulate = simulate_words(qgetenv("ZDESK_SIMULATE"));
  run_detached("断开", [self, api, simulate] {
    std::pair<bool, QString> result{false, QString()};
    try {
      result.first = api->disconnect();
      // A success reported by the backend is checked against the system: a leftover tunnel turns
      // it into a failure. Simulation skips the check.
      if (!simulate && system_dirty_check()) result = {false, QStringLiteral("检测到残留隧道")};
    } catch (const std::exception& e) {
      result = {false, QString::fromUtf8(e.what())};
    }
    ui_post_to(self, [result](Zintrail* w) { emit w->disconnect_done(result.first, result.second); });
  });
}

bool system_dirty_check() {
  auto lowered = [](const QStringList& cmd) {
    auto done = desk::run_hidden(cmd, 5.0);
    return done ? done->stdout_text.toLower() : QString();
  };
  const QString routes = lowered({"route", "print"});
  const QString ifaces = lowered({"netsh", "interface", "show", "interface"});
  return ifaces.contains("zd-tun") || (routes.contains("172.19.0.0") && routes.contains("172.19.0.1"));
}

bool Zintrail::_system_dirty() { return !simulate_words(qgetenv("ZDESK_SIMULATE")) && system_dirty_check(); }

// After a failure the running flag and the system proxy stay as they are, since the tunnel may
// still be up; DISCONNECT_ERROR then offers the repair button and another disconnect.
void Zintrail::_apply_disconnect_done(bool ok, const QString& message) {
  _busy = false;
  if (ok) {
    set_running(false);
    desk::set_system_proxy(false);
  }
  node_info = QJsonObject();
  connected_node = QJsonObject();
  set_vpn_state(ok ? VpnState::DISCONNECTED : VpnState::DISCONNECT_ERROR, true);
  _set_detail(!message.isEmpty() ? message : ok ? QStringLiteral("已断开") : QStringLiteral("断开失败"));
}

void Zintrail::_repair_network() {
  if (_repair_busy) return;
  _repair_busy = true;
  repair_button->setEnabled(false);
  _set_detail(QStringLiteral("正在修复网络..."));
  QPointer<Zintrail> self(this);
  run_detached("修复", [self] {
    const QJsonObject answer = desk::api_post("/api/repair", QJsonObject(), 60);
    ui_post_to(self, [answer](Zintrail* w) { emit w->repair_done(answer); });
  });
}

void Zintrail::_apply_repair_done(const QJsonObject& answer) {
  _repair_busy = false;
  repair_button->setEnabled(true);
  if (answer.value("success").toBool()) {
    set_running(false);
    connected_node = QJsonObject();
    set_vpn_state(VpnState::DISCONNECTED, true);
    const QString msg = answer.value("message").toString();
    _set_detail(msg.isEmpty() ? QStringLiteral("网络已修复") : msg);
  } else {
    // A failed repair leaves the state alone, so a visible repair button stays for another try.
    const QString err = answer.value("error").toString();
    _set_detail(err.isEmpty() ? QStringLiteral("网络修复失败") : err);
  }
}

void Zintrail::update_subscription_ui() {
  if (!subscription_type || subscription_type->isEmpty()) {
    sub_label->setText(QStringLiteral("未认证"));
    set_vpn_state(VpnState::UNAUTHORIZED, true);
    return;
  }
  sub_label->setText(QStringLiteral("订阅: ") + *subscription_type);
  // Only these two states move on to DISCONNECTED; a subscription update during a connect or a
  // session must not knock the window out of it.
  if (state() == VpnState::UNKNOWN || state() == VpnState::UNAUTHORIZED) set_vpn_state(VpnState::DISCONNECTED, true);
}

QString Zintrail::_chan_label(const std::optional<QJsonObject>& status) {
  if (status) return chan_label(*status);
  const QJsonObject answer = desk::api_get("/api/status", 3);
  return chan_label(answer);
}

}  // namespace zdesk
