/*
 * Maps the connection state and the reported session health to texts, colours and icon looks,
 * keeping no state of its own. connected_status ranks the problems of a connected session, and
 * tray_look and games_text test its colour for green to learn whether traffic counts as
 * accelerated. Changing a colour there therefore changes their answers too.
 */
#include "session_look.h"

#include <cmath>
#include <cstdio>

#include "i18n.h"

namespace zdesk {

namespace {

constexpr const char* kGreen = "#25d680";
constexpr const char* kAmber = "#ffb020";
constexpr int kReasonChars = 60;

QString short_reason(const QString& why, const QString& fallback) {
  const QString text = why.trimmed().isEmpty() ? fallback : why.trimmed();
  // The ellipsis counts towards the limit: 61 characters become 59 plus "…", 60 in all.
  return text.size() > kReasonChars ? text.left(kReasonChars - 1) + QStringLiteral("…") : text;
}

}  // namespace

StatusLine connected_status(const SessionHealth& h, const std::optional<QString>& capture_problem) {
  // The first match wins, so a capture problem hides a direct channel or a dead tunnel. Any other
  // tunnel state, "pending" included, falls through to green.
  if (capture_problem) return {Zt::tr(kStatusNotCapturing), kAmber};
  if (h.chan_mode == "direct") return {Zt::tr(kStatusDirect), kAmber};
  if (h.tunnel_state == "down") return {Zt::tr(kStatusTunnelDown), kAmber};
  return {Zt::tr("已连接"), kGreen};
}

BadgeLook connected_badge(const SessionHealth& h) {
  // A dead tunnel shares the direct badge; only the status line tells the two apart.
  if (h.chan_mode == "direct" || h.tunnel_state == "down")
    return {QT_TRANSLATE_NOOP("Zt", "●  直连"), kAmber, "#2a2410"};
  return badge_look(VpnState::CONNECTED);
}

QString health_text(VpnState state, const SessionHealth& h) {
  if (state != VpnState::CONNECTED) return Zt::tr("隧道  --");
  if (h.chan_mode == "direct") {
    // The reason is shortened after backend_text, so the limit applies to the words shown.
    return Zt::tr("未走隧道: %1").arg(short_reason(backend_text(h.wg_error), Zt::tr("未注册")));
  }
  if (h.tunnel_state == "up") {
    return h.tunnel_ms ? Zt::tr("隧道正常 · %1ms").arg(*h.tunnel_ms) : Zt::tr("隧道正常");
  }
  if (h.tunnel_state == "pending") return Zt::tr("隧道握手中…");
  if (h.tunnel_state == "down") {
    return Zt::tr("隧道不可用: %1").arg(short_reason(backend_text(h.tunnel_reason), Zt::tr("未知原因")));
  }
  return Zt::tr("隧道  --");
}

TrayLook tray_look(VpnState state, const SessionHealth& health) {
  switch (state) {
    case VpnState::CONNECTED:
      // No capture problem is passed in, so one does not change the icon.
      return connected_status(health, std::nullopt).colour == kGreen ? TrayLook::accelerated : TrayLook::direct;
    case VpnState::CONNECTING:
    case VpnState::RECONNECTING:
    case VpnState::DISCONNECTING:
      return TrayLook::connecting;
    default:
      return TrayLook::off;
  }
}

TrayAction tray_connection_action(VpnState state) {
  switch (state) {
    case VpnState::CONNECTED:
      return {Zt::tr("关闭游戏加速"), true};
    case VpnState::DISCONNECT_ERROR:
      return {Zt::tr("重试断开"), true};
    case VpnState::CONNECTING:
    case VpnState::RECONNECTING:
      // The entry stays enabled while connecting, since it then serves to cancel.
      return {Zt::tr("取消连接"), true};
    case VpnState::DISCONNECTING:
      return {Zt::tr("正在断开…"), false};
    case VpnState::UNAUTHORIZED:
    case VpnState::UNKNOWN:
      // Same wording as the default case, but greyed out.
      return {Zt::tr("开启游戏加速"), false};
    default:
      return {Zt::tr("开启游戏加速"), true};
  }
}

QString format_rate(double v) {
  if (!std::isfinite(v) || v < 0) v = 0;
  static const char* const units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  char buf[64] = {};
  for (int i = 0; i < 4; ++i) {
    // 1536 fails at B/s, is divided once and prints "1.5 KB/s". The last unit takes whatever is
    // left, so 5120 GB/s stays in GB/s.
    if (v < 1024 || i == 3) {
      std::snprintf(buf, sizeof buf, i == 0 ? "%.0f %s" : "%.1f %s", v, units[i]);
      break;
    }
    v /= 1024;
  }
  return QString::fromLatin1(buf);
}

// A number sent as a string, such as "1536", also counts as 0.
QString format_rate_json(const QJsonValue& value) { return format_rate(value.isDouble() ? value.toDouble() : 0.0); }

QString capture_problem_text(const QString& why) {
  return Zt::tr(
             "系统代理未能设置: %1\n流量未被接管，当前没有加速。需要加速的程序可手动填写代理 "
             "127.0.0.1:2080（HTTP 或 SOCKS5）。")
      .arg(why);
}

QString mode_hint_text(const QString& mode, const QString& channel) {
  // The channel is used only in full mode; any other mode gets the split text.
  if (mode == "full")
    return Zt::tr("全局模式: 游戏走%1，其余直连").arg(channel.isEmpty() ? Zt::tr("隧道加速") : channel);
  return Zt::tr("分流模式 · 游戏走隧道加速，普通流量保持直连");
}

QString games_text(VpnState state, const SessionHealth& h) {
  if (state != VpnState::CONNECTED) return {};
  if (h.games_running.isEmpty()) return Zt::tr("未检测到运行中的游戏");
  QStringList names;
  // g is a copy, so stripping ".exe" leaves the health record intact; "Game.EXE" becomes "Game".
  for (QString g : h.games_running) names << g.remove(QStringLiteral(".exe"), Qt::CaseInsensitive);
  names.sort(Qt::CaseInsensitive);
  const bool tunnel = connected_status(h, std::nullopt).colour == kGreen;
  // Both values go into one arg call, so a "%1" inside a game's name is not substituted again.
  return QStringLiteral("%1: %2").arg(tunnel ? Zt::tr("正在加速") : Zt::tr("运行中（直连，未加速）"),
                                      names.join(Zt::tr("、")));
}

QString delay_text(std::optional<qint64> delay_ms) {
  // Zero and negative delays read as not measured.
  if (!delay_ms || *delay_ms <= 0) return Zt::tr("延迟  --");
  return Zt::tr("延迟  %1ms").arg(*delay_ms);
}

}  // namespace zdesk
