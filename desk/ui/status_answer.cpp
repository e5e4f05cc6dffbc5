#include "status_answer.h"

#include <QJsonArray>
#include <cmath>

#include "i18n.h"

namespace zdesk {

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

QString json_text(const QJsonObject& obj, const QString& key) {
  const QJsonValue v = obj.value(key);
  if (v.isString()) return v.toString();
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (std::floor(d) == d && std::fabs(d) < 9e15) return QString::number(static_cast<qint64>(d));
    return QString::number(d);
  }
  if (v.isBool()) return v.toBool() ? "True" : "False";
  return {};
}

QString clamp_mode(const QString& mode, bool tun_supported) {
  return (mode == "full" && !tun_supported) ? QStringLiteral("split") : mode;
}

QString chan_label(const QJsonObject& status) {
  return status.value("chan_mode").toString() == "direct" ? Zt::tr("直连（无加速）") : Zt::tr("隧道加速");
}

}  // namespace zdesk
