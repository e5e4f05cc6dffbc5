// What a connected session looks like, from what the backend reports: the status line, the badge and the tunnel
// line. Pure functions over the controller's records, so every case is a row of a table test.
#pragma once

#include <QJsonValue>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "app_icon.h"
#include "connection_controller.h"
#include "vpn_state.h"

namespace zdesk {

// Status texts of the looks outside the state table.
inline constexpr const char* kStatusStarting = QT_TRANSLATE_NOOP("Zt", "正在启动…");
inline constexpr const char* kStatusNotCapturing = QT_TRANSLATE_NOOP("Zt", "已连接 · 未接管流量");
inline constexpr const char* kStatusDirect = QT_TRANSLATE_NOOP("Zt", "已连接 · 直连（未加速）");
inline constexpr const char* kStatusTunnelDown = QT_TRANSLATE_NOOP("Zt", "已连接 · 隧道不可用");

struct StatusLine {
  QString text;
  QString colour;
};
// "已连接" in green only while the games go through a tunnel that is not known to be down; a direct channel,
// a dead tunnel and a session that captures nothing are told in amber.
StatusLine connected_status(const SessionHealth& health, const std::optional<QString>& capture_problem);
// The badge of a connected session: "●  在线" through the tunnel, "●  直连" without.
BadgeLook connected_badge(const SessionHealth& health);
// The tunnel line under the status: its health with the reason and the delay; "--" where nothing was reported.
QString health_text(VpnState state, const SessionHealth& health);
// The tray icon's look for a state and what the backend reports.
TrayLook tray_look(VpnState state, const SessionHealth& health);
// The tray menu's connection entry: its text, and whether it can be used in this state.
struct TrayAction {
  QString text;
  bool enabled;
};
TrayAction tray_connection_action(VpnState state);

// "1.5 KB/s": B/s without decimals, larger units with one; negative or non-numeric values count as 0.
QString format_rate(double bytes_per_sec);
QString format_rate_json(const QJsonValue& value);

// The detail text of a connected session that captures no traffic: why, and the address to enter by hand.
QString capture_problem_text(const QString& why);

// The mode hint under the selector: full names the channel (the tunnel when none is given, or the status's wording).
QString mode_hint_text(const QString& mode, const QString& channel = {});
// What is accelerated now: the running games the backend reports and whether their traffic takes the tunnel;
// "" when not connected.
QString games_text(VpnState state, const SessionHealth& health);

// The delay figure: "延迟  --" when nothing was measured.
QString delay_text(std::optional<qint64> delay_ms);

}  // namespace zdesk
