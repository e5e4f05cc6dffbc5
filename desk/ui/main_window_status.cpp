// Applying the status poll's answers (StatusPoller): the state kept in line with the backend, the mode, the
// channel, game and port notices, and the three figures.
#include <QJsonArray>
#include <QLabel>
#include <QTextEdit>
#include <algorithm>

#include "log.h"
#include "main_window.h"
#include "probes.h"
#include "settings.h"
#include "sysproxy.h"
#include "tray_notify.h"
#include "ui_dispatch.h"
#include "ui_text.h"

namespace zdesk {

namespace {

// Brings the window in line with each answer of the status poll. _apply_status settles the running
// flag and the state first, because the figures read both and a state change can reset what the
// notices remember. It ends in check_status, which corrects the UNKNOWN and signed-out states and,
// while connected, asks on a separate thread whether the engine still runs. The notices remember
// what they have shown, so that a repeated answer stays silent.
bool is_whole(const QJsonValue& v) { return v.isDouble() && v.toDouble() == static_cast<double>(v.toInteger()); }

}  // namespace

void Zintrail::_apply_status(const QJsonObject& answer) {
  if (answer.value("success").toBool()) {
    set_running(json_truthy(answer.value("corvex")));
    const QString mode = answer.value("mode").toString();
    // The backend may hold a session this window does not show, so DISCONNECTED is raised to
    // CONNECTED. CONNECTING is left out, as its own result is still on the way.
    if (is_running() && reports_active_session(answer) && state() == VpnState::DISCONNECTED) {
      if (desk::settings().LOCAL_TEST_MODE) {
        set_running(false);
        connected_node = QJsonObject();
        if (!_stale_session_logged) desk::log_msg(QStringLiteral("[TEST] 检测到旧会话，重新下发当前游戏规则"));
        _stale_session_logged = true;
      } else {
        set_vpn_state(VpnState::CONNECTED, true);
        if (connected_node.isEmpty() && !node_info.isEmpty()) connected_node = node_info;
        // Only an explicit false counts; an answer without proxy_ours says nothing. The state was
        // already drawn, so the newly found problem needs a redraw of its own.
        if (answer.contains("proxy_ours") && !answer.value("proxy_ours").toBool() && mode != "full") {
          _capture_problem = QStringLiteral("系统代理未指向本程序 (%1)").arg(desk::PROXY_SERVER);
          _apply_state_ui();
          _set_detail(capture_problem_text(*_capture_problem));
        }
      }
    } else if (!is_running() && state() == VpnState::CONNECTED) {
      connected_node = QJsonObject();
      desk::set_system_proxy(false);
      set_vpn_state(VpnState::DISCONNECTED, true);
    }
    _sync_mode_from_server(answer);
    _sync_channel_notice(answer);
    _sync_game_notice(answer);
    _sync_learn_notice(answer);
    _update_metrics(answer);
  } else {
    // A failed answer clears the figures but not the state; a lost engine is left to check_status
    // below.
    _update_metrics(std::nullopt);
  }
  check_status();
}

void Zintrail::check_status() {
  if (state() == VpnState::UNKNOWN) {
    set_vpn_state(VpnState::DISCONNECTED, true);
    return;
  }
  if (!subscription_type || subscription_type->isEmpty()) {
    set_vpn_state(VpnState::UNAUTHORIZED, true);
    return;
  }
  // The busy flag is read and written on the UI thread, so it needs no lock, and polls that come
  // in during a slow check start no second thread.
  if (state() != VpnState::CONNECTED || _corvex_check_busy) return;
  // The engine check asks the backend and may wait 3 s; on the UI thread a slow or vanished backend
  // would freeze the window once per poll. It runs beside it, and its answer counts only while the
  // window still shows CONNECTED.
  _corvex_check_busy = true;
  QPointer<Zintrail> self(this);
  run_detached("check_corvex", [self] {
    const bool running = desk::check_corvex();
    ui_post_to(self, [running](Zintrail* w) {
      w->_corvex_check_busy = false;
      if (!running && w->state() == VpnState::CONNECTED) w->_restore_proxy_after_backend_loss();
    });
  });
}

// The backend stopped answering (or its engine stopped) while connected: the proxy would point the whole machine
// at a closed port, so the user's own setting goes back before the window says DISCONNECTED.
void Zintrail::_restore_proxy_after_backend_loss() {
  set_running(false);
  connected_node = QJsonObject();
  desk::set_system_proxy(false);
  set_vpn_state(VpnState::DISCONNECTED, true);
  _set_detail(QStringLiteral("后端已停止响应，系统代理已恢复"));
  desk::log_msg(QStringLiteral("后端已停止响应, 已恢复系统代理并断开"));
}

void Zintrail::_update_metrics(const std::optional<QJsonObject>& answer) {
  double up = 0, down = 0;
  QJsonValue delay;
  if (answer && state() == VpnState::CONNECTED && is_running()) {
    up = answer->value("up_rate").toDouble(0);
    down = answer->value("down_rate").toDouble(0);
    delay = answer->value("delay_ms");
  }
  // A missing delay is null and a fraction fails is_whole, so both leave no delay and show 0. 42
  // is kept; for 12.5 toInteger gives 0, which differs.
  _delay_ms = is_whole(delay) ? std::optional<qint64>(delay.toInteger()) : std::nullopt;
  if (desk::settings().LOCAL_TEST_MODE) {
    _sync_test_games(answer ? answer->value("test_games_running").toArray() : QJsonArray());
  }
  up_label->setText(QStringLiteral("↑  ") + format_rate(up));
  down_label->setText(QStringLiteral("↓  ") + format_rate(down));
  const int shown = _delay_ms ? desk::_display_delay_ms(std::optional<int>(static_cast<int>(*_delay_ms))) : 0;
  delay_label->setText(QStringLiteral("延迟  %1ms").arg(shown));
  // Comes after _delay_ms is set, since the mark of the connected node depends on whether there is
  // a delay.
  _refresh_node_highlight();
}

void Zintrail::_sync_test_games(const QJsonArray& running) {
  // No running games gives nothing rather than an empty set. Names are lower-cased and order is
  // lost, so A.exe, b.exe and then B.exe, a.exe compare equal and nothing is logged.
  std::optional<std::set<QString>> now;
  for (const QJsonValue& v : running) {
    if (!now) now.emplace();
    now->insert(v.toString().toLower());
  }
  if (now == _test_games_running) return;
  const desk::Settings cfg = desk::settings();
  if (now) {
    if (now->count(cfg.TEST_GAME_PROCESS.toLower())) {
      desk::log_msg(QStringLiteral("[TEST] 延迟测试已开启: %1 (无次数限制)").arg(cfg.TEST_GAME_LABEL));
    }
  } else if (_test_games_running) {
    desk::log_msg(QStringLiteral("[TEST] 游戏已全部退出，延迟测试已停止"));
  }
  _test_games_running = now;
}

void Zintrail::_sync_mode_from_server(const QJsonObject& answer) {
  const QString mode = answer.value("mode").toString();
  if (mode != "split" && mode != "full") return;
  const QString clamped = clamp_mode(mode, tun_supported());
  select_mode(clamped);
  if (clamped == "full") {
    // The channel label is taken from this answer; without the argument _chan_label would send a
    // status request of its own.
    mode_hint->setText(QStringLiteral("全局模式: 游戏走%1，其余直连").arg(_chan_label(answer)));
  } else {
    mode_hint->setText(QStringLiteral("分流模式 · 游戏走隧道加速，普通流量保持直连"));
  }
}

void Zintrail::_sync_channel_notice(const QJsonObject& answer) {
  const QString chan = answer.value("chan_mode").toString();
  // One warning per session: set_vpn_state clears the flag when a connect begins or the window
  // goes to DISCONNECTED.
  if (chan != "direct" || _chan_warned) return;
  _chan_warned = true;
  QString why = answer.value("wg_error").toString();
  if (why.isEmpty()) why = QStringLiteral("未注册");
  desk::log_msg(QStringLiteral("[CHAN] 警告: WireGuard 不可用(%1), 已降级直连").arg(why));
  tray_notify(
      tray, QStringLiteral("Zintrail · 通道异常"),
      QStringLiteral("隧道不可用（%1），当前直连、无加速。\n可尝试断开后重新连接；若网络限制 UDP，可能需要换网。")
          .arg(why),
      10000, true);
}

void Zintrail::_sync_game_notice(const QJsonObject& answer) {
  const QJsonValue v = answer.value("games_running");
  if (!v.isArray()) return;
  std::set<QString> names;
  for (const QJsonValue& n : v.toArray()) names.insert(n.toString().toLower());
  QStringList fresh;
  for (const QString& n : names) {
    if (!_game_notice_seen.count(n)) fresh << QString(n).remove(".exe");
  }
  // Replacing the remembered set, not adding to it, lets a game that quit be announced when it
  // returns. With a.exe seen and a.exe, b.exe reported, only b is fresh.
  _game_notice_seen = names;
  if (fresh.isEmpty()) return;
  fresh.sort();
  const QString label = QStringList(fresh.mid(0, 3)).join(QStringLiteral("、"));
  if (label.isEmpty()) return;
  const QString msg = QStringLiteral("已检测到 %1 运行，游戏流量走加速隧道").arg(label);
  desk::log_msg(QStringLiteral("[GAME] ") + msg);
  tray_notify(tray, QStringLiteral("Zintrail · 加速中"), msg, 6000, false, true);
}

void Zintrail::_sync_learn_notice(const QJsonObject& answer) {
  const qint64 n = answer.value("ports_reported").toInteger(0);
  // A change of the count is announced whether it goes up or down: 3 shows the notice, 3 again is
  // silent, 5 shows it. Zero is skipped and not remembered.
  if (n == 0 || n == _learn_notice_shown) return;
  _learn_notice_shown = n;
  const QString msg = QStringLiteral("已自动上报 %1 个游戏端口，审核通过后自动生效").arg(n);
  desk::log_msg(QStringLiteral("[LEARN] ") + msg);
  tray_notify(tray, QStringLiteral("Zintrail · 加速优化"), msg, 8000, false, true);
  _append_detail(msg);
}

}  // namespace zdesk
