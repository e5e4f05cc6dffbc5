#include "ui_text.h"

#include <QHash>
#include <QJsonArray>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zdesk {

const char* const kNodeStyleConnected =
    "QPushButton{background:#123f3a;color:#00df91;border:2px solid #00df91;border-radius:10px;font-size:12px;"
    "padding:8px;}";
const char* const kNodeStyleNormal =
    "QPushButton{background:#202733;color:#aab4c5;border:1px solid #303b4b;border-radius:10px;font-size:12px;"
    "padding:8px;}";

QString format_rate(double v) {
  if (!std::isfinite(v) || v < 0) v = 0;
  static const char* const units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  char buf[64] = {};
  // Divides by 1024 until the value fits its unit. GB/s is the last unit and takes whatever is
  // left, so a rate of 5 * 1024^4 shows as "5120.0 GB/s".
  for (int i = 0; i < 4; ++i) {
    if (v < 1024 || i == 3) {
      std::snprintf(buf, sizeof buf, i == 0 ? "%.0f %s" : "%.1f %s", v, units[i]);
      break;
    }
    v /= 1024;
  }
  return QString::fromLatin1(buf);
}

QString capture_problem_text(const QString& why) {
  return QStringLiteral(
             "系统代理未能设置: %1\n流量未被接管，当前没有加速。需要加速的程序可手动填写代理 "
             "127.0.0.1:2080（HTTP 或 SOCKS5）。")
      .arg(why);
}

// Strings are judged by emptiness alone, so "0" and "false" count as true. Null and missing
// members reach the default case.
bool json_truthy(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Bool:
      return v.toBool();
    case QJsonValue::Double:
      return v.toDouble() != 0;
    case QJsonValue::String:
      return !v.toString().isEmpty();
    case QJsonValue::Array:
      return !v.toArray().isEmpty();
    case QJsonValue::Object:
      return !v.toObject().isEmpty();
    default:
      return false;
  }
}

bool reports_active_session(const QJsonObject& status) {
  const QString mode = status.value("mode").toString();
  const QString chan = status.value("chan_mode").toString();
  return (mode == "split" || mode == "full") && (chan == "wg" || chan == "direct");
}

// A rate sent as a string is not parsed: "1536" in quotes gives "0 B/s".
QString format_rate_json(const QJsonValue& value) { return format_rate(value.isDouble() ? value.toDouble() : 0.0); }

// Reads the leading digits of each part between '.', '-' and '+', and stops at the first part that
// does not begin with a digit. "1.2rc3.4" gives {1, 2, 4}, because the rest of a part after its
// digits is skipped, while "v1.2" stops at once and gives {0}.
std::vector<std::int64_t> version_tuple(const QString& text) {
  std::vector<std::int64_t> out;
  const QString s = text.trimmed();
  int pos = 0;
  // The position may equal the size after a trailing separator: for "1." the second pass finds an
  // empty part and ends the loop.
  while (pos <= s.size()) {
    int end = pos;
    while (end < s.size() && s[end] != '.' && s[end] != '-' && s[end] != '+') ++end;
    int digits = pos;
    std::int64_t n = 0;
    while (digits < end && s[digits] >= '0' && s[digits] <= '9') {
      // Below this bound, n * 10 + 9 still fits in 64 bits. Once n reaches it, further digits are
      // dropped, since signed overflow would be undefined.
      if (n < (INT64_MAX - 9) / 10) n = n * 10 + (s[digits].unicode() - '0');
      ++digits;
    }
    if (digits == pos) break;
    out.push_back(n);
    pos = end + 1;
  }
  if (out.empty()) out.push_back(0);
  return out;
}

// Compares part by part as numbers, with 0 for missing parts: "2.10" is newer than "2.9", while
// "2.4" and "2.4.0" are equal. A suffix without leading digits does not count, so "2.4-beta"
// equals "2.4".
bool is_newer(const QString& remote, const QString& local) {
  const auto a = version_tuple(remote);
  const auto b = version_tuple(local);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

QString toggle_short_text(const QString& logical) {
  static const QHash<QString, QString> shorts = {
      {"开启游戏加速", "开启"},   {"关闭游戏加速", "关闭"}, {"连接中… / 取消", "取消"},
      {"重连中… / 取消", "取消"}, {"重试连接", "重试"},     {"重试断开", "重试"},
  };
  return shorts.value(logical, logical);
}

QString clamp_mode(const QString& mode, bool tun_supported) {
  return (mode == "full" && !tun_supported) ? QStringLiteral("split") : mode;
}

QString chan_label(const QJsonObject& status) {
  // A missing or unfamiliar "chan_mode" reads as the tunnel.
  return status.value("chan_mode").toString() == "direct" ? QStringLiteral("直连（无加速）")
                                                          : QStringLiteral("隧道加速");
}

QString json_text(const QJsonObject& obj, const QString& key) {
  const QJsonValue v = obj.value(key);
  if (v.isString()) return v.toString();
  if (v.isDouble()) {
    const double d = v.toDouble();
    // Whole doubles below 9e15 are exact and fit in qint64, so 3.0 gives "3". Fractions and larger
    // values take the general format, which keeps six significant digits.
    if (std::floor(d) == d && std::fabs(d) < 9e15) return QString::number(static_cast<qint64>(d));
    return QString::number(d);
  }
  if (v.isBool()) return v.toBool() ? "True" : "False";
  return {};
}

namespace {

struct Region {
  const char* flag;
  const char* name;
};

const QHash<QString, Region>& regions() {
  static const QHash<QString, Region> table = {
      {"jp", {"\U0001F1EF\U0001F1F5", "日本"}},   {"hk", {"\U0001F1ED\U0001F1F0", "香港"}},
      {"sg", {"\U0001F1F8\U0001F1EC", "新加坡"}}, {"us", {"\U0001F1FA\U0001F1F8", "美国"}},
      {"kr", {"\U0001F1F0\U0001F1F7", "韩国"}},   {"tw", {"\U0001F1F9\U0001F1FC", "台湾"}},
      {"uk", {"\U0001F1EC\U0001F1E7", "英国"}},   {"de", {"\U0001F1E9\U0001F1EA", "德国"}},
      {"fr", {"\U0001F1EB\U0001F1F7", "法国"}},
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
  return it == regions().end() ? QString() : QString::fromUtf8(it->name);
}

// A successful delay measurement outranks the reported status. Otherwise the status counts up to
// and including 600 seconds of age: with now at 10000, a check at 9400 is used and one at 9399
// gives "unknown".
QString node_mark(const QJsonObject& node, bool delay_ok, double now_unix) {
  if (delay_ok) return "online";
  const QString status = json_text(node, "status").toLower();
  double last = 0;
  if (!last_check_of(node, last)) return "unknown";
  if (now_unix - last <= kNodeStatusFreshSec && (status == "online" || status == "offline")) return status;
  return "unknown";
}

// Yields the flag, then a line for "offline" or "unknown" only, then the name. A region outside
// the table shows its lower-cased code, and an empty one shows "--".
QStringList node_lines(const QJsonObject& node, const QString& mark) {
  const QString code = json_text(node, "region").toLower();
  QStringList lines{region_flag(code)};
  if (mark == "offline") lines << QStringLiteral("离线");
  if (mark == "unknown") lines << QStringLiteral("未知");
  QString name = region_name(code);
  if (name.isEmpty()) name = code.isEmpty() ? QStringLiteral("--") : code;
  lines << name;
  return lines;
}

// A member that is empty on either side does not rule out a match, but the node needs a region or
// a name of its own. Region "jp" with name "A" matches a connected "JP" without a name, and not
// "jp" with name "B".
bool matches_connected_node(const QJsonObject& node, const QJsonObject& connected) {
  const QString region = json_text(node, "region").toLower();
  const QString name = json_text(node, "name");
  const QString c_region = json_text(connected, "region").toLower();
  const QString c_name = json_text(connected, "name");
  const bool region_ok = region.isEmpty() || c_region.isEmpty() || region == c_region;
  const bool name_ok = name.isEmpty() || c_name.isEmpty() || name == c_name;
  return region_ok && name_ok && (!region.isEmpty() || !name.isEmpty());
}

}  // namespace zdesk
