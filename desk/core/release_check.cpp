#include "release_check.h"

#include <QJsonDocument>

#include "http.h"
#include "log.h"
#include "settings.h"

namespace desk {

std::optional<QJsonObject> fetch_latest_release(double timeout_s, QString* refusal, const QByteArray& public_key) {
  HttpRequest req;
  req.url = service_base() + "/api/client-version";
  req.headers = {{"User-Agent", QByteArray(APP_NAME) + "/" + APP_VERSION}};
  req.timeout_s = timeout_s;
  const HttpResult res = http_request(req);
  QString error = res.ok ? QString() : res.error;
  if (res.ok && (res.status < 200 || res.status > 299)) error = QStringLiteral("HTTP %1").arg(res.status);
  QJsonParseError perr{};
  const QJsonDocument doc = error.isEmpty() ? QJsonDocument::fromJson(res.body, &perr) : QJsonDocument();
  if (error.isEmpty() && perr.error != QJsonParseError::NoError) error = perr.errorString();
  if (!error.isEmpty()) {
    log_msg(QStringLiteral("[UPDATE] 版本检查失败 (忽略): %1").arg(error));
    return std::nullopt;
  }
  const QJsonObject record = doc.object();
  const QString url = release_setup(record).value("url").toString();
  if (!doc.isObject() || record.value("version").toString().trimmed().isEmpty() || url.isEmpty()) {
    return std::nullopt;
  }
  if (const QString why = release_refusal(record, public_key); !why.isEmpty()) {
    log_msg(QStringLiteral("[UPDATE] %1").arg(why));
    if (refusal) *refusal = why;
    return std::nullopt;
  }
  return record;
}

}  // namespace desk
