#include "release_check.h"

#include <QJsonDocument>
#include <algorithm>

#include "http.h"
#include "log.h"
#include "settings.h"

namespace desk {

SelfUpdate self_update_offer(const QByteArray& public_key, bool package_managed) {
  if (package_managed) return SelfUpdate::package_manager;
  return public_key.isEmpty() ? SelfUpdate::unsigned_build : SelfUpdate::offered;
}

std::optional<QJsonObject> fetch_latest_release(double timeout_s, QString* refusal, const QByteArray& public_key) {
  if (public_key.isEmpty()) {
    if (refusal) *refusal = release_refusal({}, public_key);
    return std::nullopt;
  }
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

std::vector<std::int64_t> version_tuple(const QString& text) {
  std::vector<std::int64_t> out;
  const QString s = text.trimmed();
  int pos = 0;
  while (pos <= s.size()) {
    int end = pos;
    while (end < s.size() && s[end] != '.' && s[end] != '-' && s[end] != '+') ++end;
    int digits = pos;
    std::int64_t n = 0;
    while (digits < end && s[digits] >= '0' && s[digits] <= '9') {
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

}  // namespace desk
