/*
 * Turns a node's JSON record into the text of its button and decides whether it is the connected
 * node. node_mark reduces the record and the clock to "online", "offline" or "unknown"; node_lines
 * combines that mark with the region's flag and name. Region codes are looked up in one lower-case
 * table, so callers lower-case them first.
 */
#include "node_text.h"

#include <QHash>
#include <cmath>

#include "i18n.h"
#include "status_answer.h"

namespace zdesk {

const char* const kNodeStyleConnected =
    "QPushButton{background:#123f3a;color:#00df91;border:2px solid #00df91;border-radius:10px;font-size:12px;"
    "padding:8px;}";
const char* const kNodeStyleNormal =
    "QPushButton{background:#202733;color:#aab4c5;border:1px solid #303b4b;border-radius:10px;font-size:12px;"
    "padding:8px;}";

namespace {

// Both point to string literals; name holds the untranslated source text, which region_name
// translates at each lookup.
struct Region {
  const char* flag;
  const char* name;
};

const QHash<QString, Region>& regions() {
  static const QHash<QString, Region> table = {
      {"jp", {"\U0001F1EF\U0001F1F5", QT_TRANSLATE_NOOP("Zt", "日本")}},
      {"hk", {"\U0001F1ED\U0001F1F0", QT_TRANSLATE_NOOP("Zt", "香港")}},
      {"sg", {"\U0001F1F8\U0001F1EC", QT_TRANSLATE_NOOP("Zt", "新加坡")}},
      {"us", {"\U0001F1FA\U0001F1F8", QT_TRANSLATE_NOOP("Zt", "美国")}},
      {"kr", {"\U0001F1F0\U0001F1F7", QT_TRANSLATE_NOOP("Zt", "韩国")}},
      {"tw", {"\U0001F1F9\U0001F1FC", QT_TRANSLATE_NOOP("Zt", "台湾")}},
      {"uk", {"\U0001F1EC\U0001F1E7", QT_TRANSLATE_NOOP("Zt", "英国")}},
      {"de", {"\U0001F1E9\U0001F1EA", QT_TRANSLATE_NOOP("Zt", "德国")}},
      {"fr", {"\U0001F1EB\U0001F1F7", QT_TRANSLATE_NOOP("Zt", "法国")}},
  };
  return table;
}

// "last_check" in seconds: missing, null or zero count as 0 (a very old check); no number gives false.
bool last_check_of(const QJsonObject& node, double& out) {
  out = 0;
  const QJsonValue v = node.value("last_check");
  if (v.isUndefined() || v.isNull()) return true;
  if (v.isDouble()) {
    out = v.toDouble();
    return true;
  }
  if (v.isString()) {
    bool ok = false;
    out = v.toString().trimmed().toDouble(&ok);
    // " 1700000000 " parses after trimming; "abc" fails, and "nan" or "inf" parse but are refused
    // here, so the age computed from it stays finite.
    return ok && std::isfinite(out);
  }
  return false;
}

}  // namespace

QString region_flag(const QString& code) {
  auto it = regions().find(code);
  return it == regions().end() ? QStringLiteral("☁") : QString::fromUtf8(it->flag);
}

QString region_name(const QString& code) {
  auto it = regions().find(code);
  return it == regions().end() ? QString() : Zt::tr(it->name);
}

QString node_mark(const QJsonObject& node, bool delay_ok, double now_unix) {
  // A measured delay outranks whatever the record says, even a fresh "offline".
  if (delay_ok) return "online";
  QString status = json_text(node, "status").toLower();
  double last = 0;
  if (!last_check_of(node, last)) return "unknown";
  // The limit is inclusive: at now 1000 a check at 400 is 600 s old and believed, one at 399 is
  // not. A missing check counts as time 0 and so ends as "unknown" on a present-day clock.
  if (now_unix - last <= kNodeStatusFreshSec && (status == "online" || status == "offline")) return status;
  return "unknown";
}

QStringList node_lines(const QJsonObject& node, const QString& mark) {
  const QString code = json_text(node, "region").toLower();
  QStringList lines{region_flag(code)};
  // "online" adds no line, so such a button has two lines instead of three.
  if (mark == "offline") lines << Zt::tr("离线");
  if (mark == "unknown") lines << Zt::tr("未知");
  QString name = region_name(code);
  // An unlisted code such as "br" is shown as it stands under the cloud; an empty one gives "--".
  if (name.isEmpty()) name = code.isEmpty() ? QStringLiteral("--") : code;
  lines << name;
  return lines;
}

bool matches_connected_node(const QJsonObject& node, const QJsonObject& connected) {
  const QString region = json_text(node, "region").toLower();
  const QString name = json_text(node, "name");
  const QString c_region = json_text(connected, "region").toLower();
  const QString c_name = json_text(connected, "name");
  const bool region_ok = region.isEmpty() || c_region.isEmpty() || region == c_region;
  const bool name_ok = name.isEmpty() || c_name.isEmpty() || name == c_name;
  // A field empty on either side does not count against a match: region "jp" with name "A" matches
  // a connected record holding only "jp". A node with neither field never matches.
  return region_ok && name_ok && (!region.isEmpty() || !name.isEmpty());
}

}  // namespace zdesk
