// Pure helpers of the window layer: rate and version texts, mode clamping, channel wording and the node list's
// marks, lines and connected-node test. No widgets, no I/O, so every rule here is tested as a table.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace zdesk {

// "1.5 KB/s": B/s without decimals, larger units with one; negative or non-numeric values count as 0.
QString format_rate(double bytes_per_sec);
QString format_rate_json(const QJsonValue& value);

// "2.4-beta" -> {2, 4}; a text yielding no number -> {0}.
std::vector<std::int64_t> version_tuple(const QString& text);
bool is_newer(const QString& remote, const QString& local);

// The short text the main button shows for a logical text.
QString toggle_short_text(const QString& logical);

// "full" becomes "split" where no TUN device can be built; anything else passes through.
QString clamp_mode(const QString& mode, bool tun_supported);

// "隧道加速" / "直连（无加速）" from a status answer's "chan_mode".
QString chan_label(const QJsonObject& status);

// The detail text of a connected session that captures no traffic: why, and the address to enter by hand.
QString capture_problem_text(const QString& why);
// Status texts of the two looks outside the state table.
inline constexpr const char* kStatusStarting = "正在启动…";
inline constexpr const char* kStatusNotCapturing = "已连接 · 未接管流量";

// A member's truth as a loosely typed answer means it: false for null, 0, "" and empty containers.
bool json_truthy(const QJsonValue& v);

// Whether a status answer reports an active connection: "mode" split or full, "chan_mode" wg or direct.
bool reports_active_session(const QJsonObject& status);

// A member as the text a user would read ("" for null or missing; numbers without a fraction as integers).
QString json_text(const QJsonObject& obj, const QString& key);

// Node list.
inline constexpr double kNodeStatusFreshSec = 600;
QString region_flag(const QString& code);  // "☁" when unknown
QString region_name(const QString& code);  // "" when unknown
QString node_mark(const QJsonObject& node, bool delay_ok, double now_unix);
QStringList node_lines(const QJsonObject& node, const QString& mark);
// Whether `node` is the connected one, given that the window is connected and the engine runs.
bool matches_connected_node(const QJsonObject& node, const QJsonObject& connected);

extern const char* const kNodeStyleConnected;
extern const char* const kNodeStyleNormal;

}  // namespace zdesk
