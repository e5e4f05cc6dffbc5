// Applying the status poll's answers (StatusPoller): the controller keeps the state in line with the backend;
// the window follows the mode, raises the channel, game and port notices, and shows the three figures.
#include <QJsonArray>
#include <QLabel>
#include <QTextEdit>
#include <algorithm>

#include "i18n.h"
#include "latency_graph.h"
#include "log.h"
#include "main_window.h"
#include "session_look.h"
#include "settings.h"
#include "status_answer.h"
#include "status_poller.h"
#include "tray_notify.h"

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
  _controller->apply_status(answer, StatusPoller::kStatusTimeoutS);
  if (!answer.value("success").toBool()) {
    _update_metrics(std::nullopt);
    return;
  }
  _sync_mode_from_server(answer);
  _sync_channel_notice(answer);
  _sync_game_notice(answer);
  _sync_learn_notice(answer);
  _update_metrics(answer);
}

void Zintrail::_update_metrics(const std::optional<QJsonObject>& answer) {
  double up = 0, down = 0;
  QJsonValue delay;
  if (answer && state() == VpnState::CONNECTED && is_running()) {
    up = answer->value("up_rate").toDouble(0);
    down = answer->value("down_rate").toDouble(0);
    delay = answer->value("delay_ms");
  }
  _delay_ms = is_whole(delay) ? std::optional<qint64>(delay.toInteger()) : std::nullopt;
  if (desk::settings().LOCAL_TEST_MODE) {
    _sync_test_games(answer ? answer->value("test_games_running").toArray() : QJsonArray());
  }
  _up_label->setText(QStringLiteral("↑  ") + format_rate(up));
  _down_label->setText(QStringLiteral("↓  ") + format_rate(down));
  _delay_label->setText(delay_text(_delay_ms));
  _sync_latency(answer);
  _refresh_node_highlight();
}

// One sample per applied poll while connected (a probe that was made, measured or failed); a new session starts
// an empty graph. In local test mode the delay is probed only while a test game runs.
void Zintrail::_sync_latency(const std::optional<QJsonObject>& answer) {
  if (state() != VpnState::CONNECTED) {
    if (!_latency_graph->samples().empty()) _latency_graph->clear();
  } else if (answer && is_running()) {
    const bool probed = !desk::settings().LOCAL_TEST_MODE || !answer->value("test_games_running").toArray().isEmpty();
    if (probed) _latency_graph->add_sample(_delay_ms);
  }
  _latency_stats->setText(latency_stats_text(latency_stats(_latency_graph->samples())));
}

void Zintrail::_sync_test_games(const QJsonArray& running) {
  std::optional<std::set<QString>> now;
  for (const QJsonValue v : running) {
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
    _mode_hint->setText(mode_hint_text("full", chan_label(answer)));
  } else {
    _mode_hint->setText(mode_hint_text("split"));
  }
}

void Zintrail::_sync_channel_notice(const QJsonObject& answer) {
  const QString chan = answer.value("chan_mode").toString();
  if (chan != "direct" || _chan_warned) return;
  _chan_warned = true;
  QString why = answer.value("wg_error").toString();
  if (why.isEmpty()) why = QStringLiteral("未注册");
  desk::log_msg(QStringLiteral("[CHAN] 警告: WireGuard 不可用(%1), 已降级直连").arg(why));
  const QString text =
      Zt::tr("隧道不可用（%1），当前直连、无加速。\n可尝试断开后重新连接；若网络限制 UDP，可能需要换网。")
          .arg(backend_text(why));
  // The balloon goes after 10 s; the detail text keeps telling it while the session runs direct.
  _set_detail(text);
  tray_notify(_tray, Zt::tr("Zintrail · 通道异常"), text, 10000, true);
}

void Zintrail::_sync_game_notice(const QJsonObject& answer) {
  const QJsonValue v = answer.value("games_running");
  if (!v.isArray()) return;
  std::set<QString> names;
  for (const QJsonValue n : v.toArray()) names.insert(n.toString().toLower());
  QStringList fresh;
  for (const QString& n : names) {
    if (!_game_notice_seen.count(n)) fresh << QString(n).remove(".exe");
  }
  _game_notice_seen = names;
  if (fresh.isEmpty()) return;
  fresh.sort();
  const QString label = QStringList(fresh.mid(0, 3)).join(QStringLiteral("、"));
  if (label.isEmpty()) return;
  // The log keeps its Chinese line in every language; the notice follows the language in force.
  desk::log_msg(QStringLiteral("[GAME] 已检测到 %1 运行，游戏流量走加速隧道").arg(label));
  tray_notify(_tray, Zt::tr("Zintrail · 加速中"), Zt::tr("已检测到 %1 运行，游戏流量走加速隧道").arg(label), 6000,
              false, true);
}

void Zintrail::_sync_learn_notice(const QJsonObject& answer) {
  const qint64 n = answer.value("ports_reported").toInteger(0);
  if (n == 0 || n == _learn_notice_shown) return;
  _learn_notice_shown = n;
  desk::log_msg(QStringLiteral("[LEARN] 已自动上报 %1 个游戏端口，审核通过后自动生效").arg(n));
  const QString msg = Zt::tr("已自动上报 %1 个游戏端口，审核通过后自动生效").arg(n);
  tray_notify(_tray, Zt::tr("Zintrail · 加速优化"), msg, 8000, false, true);
  _append_detail(msg);
}

}  // namespace zdesk
