// The node row's texts and marks: a node's flag and region name, whether the service's check of it is fresh
// enough to believe, and which node is the connected one. Pure functions, tested as tables.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zdesk {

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
