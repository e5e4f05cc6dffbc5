/*
 * Asks the remote service about a token and fetches its node and game lists, with local caches in
 * front. The cached calls first look for a payload stored for the same token, then send a GET
 * through service_get, which folds transport, status and JSON failures into one ServiceAnswer.
 * Usable results are written back under the key they were looked up by. Requests block the calling
 * thread, and failures come back as an empty list or an object with "ok" false.
 */
#include "service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QDateTime>
#include <QJsonDocument>
#include <thread>

#include "files.h"
#include "log.h"
#include "settings.h"

namespace desk {

namespace {

struct ServiceAnswer {
  bool answered = false;  // an HTTP status arrived
  long status = 0;
  QJsonValue value;  // decoded body on a success status
  QString error;     // network/time-out/bad JSON text
  // Not the opposite of http_error(): status 200 with a body that is not JSON makes both false.
  // Callers therefore test http_error() first and then !success(), which leaves the network and
  // JSON errors whose text is in `error`.
  bool success() const { return answered && status >= 200 && status < 300 && error.isEmpty(); }
  bool http_error() const { return answered && (status < 200 || status >= 300); }
};

HeaderList common_headers(const QString& token) {
  return {{"Authorization", "Bearer " + token.toUtf8()}, {"User-Agent", QByteArray(APP_NAME) + "/" + APP_VERSION}};
}

ServiceAnswer service_get(const QString& path, const QString& token, double timeout_s, const HeaderList& extra = {}) {
  log_register_secret(token);
  HttpRequest req;
  req.url = service_base() + path;
  req.timeout_s = timeout_s;
  req.headers = common_headers(token) + extra;
  HttpResult res = http_request(req);
  ServiceAnswer ans;
  if (!res.ok) {
    ans.error = res.error;
    return ans;
  }
  ans.answered = true;
  ans.status = res.status;
  // Returns before parsing, so an error page that is not JSON is still reported by its status.
  if (ans.http_error()) return ans;
  QJsonParseError perr;
  QJsonDocument doc = QJsonDocument::fromJson(res.body, &perr);
  if (perr.error != QJsonParseError::NoError) {
    ans.error = "invalid JSON answer: " + perr.errorString();
    return ans;
  }
  // A top-level array is kept as an array; verify_token refuses it, and the list fetchers find no
  // member in it and return nothing.
  ans.value = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
  return ans;
}

// The cached payload under `key` when it belongs to this token.
std::optional<QJsonObject> cached_for(const QString& key, double ttl_s, const QString& token) {
  auto v = _read_local_cache(key, ttl_s);
  if (!v || !v->isObject()) return std::nullopt;
  QJsonObject obj = v->toObject();
  // There is one entry per key, not per token: after a change of token the old entry counts as a
  // miss and the next write replaces it.
  if (obj.value("token").toString() != token_fingerprint(token)) return std::nullopt;
  return obj;
}

// Drops list items that are not objects; a value that is not an array gives an empty list.
QJsonArray objects_of(const QJsonValue& list) {
  QJsonArray out;
  for (const auto& item : list.toArray())
    if (item.isObject()) out.append(item);
  return out;
}

void default_sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

// "code" is present only when the service answered with a status outside 200-299.
// verify_token_retry relies on this: a missing code reads as 0 there and is tried again.
QJsonObject verify_token(const QString& token, double timeout_s) {
  ServiceAnswer ans = service_get("/api/me", token, timeout_s);
  if (ans.http_error())
    return {{"ok", false}, {"code", static_cast<int>(ans.status)}, {"error", QString("HTTP %1").arg(ans.status)}};
  if (!ans.success()) return {{"ok", false}, {"error", ans.error}};
  if (!ans.value.isObject()) return {{"ok", false}, {"error", QString("invalid JSON answer: not an object")}};
  return {{"ok", true}, {"user", ans.value}};
}

QJsonObject verify_token_retry(const QString& token, int attempts) {
  return verify_token_retry(token, attempts, default_sleep);
}

QJsonObject verify_token_retry(const QString& token, int attempts, const std::function<void(double)>& sleep_s) {
  if (auto hit = cached_for("token_ok", 86400, token)) {
    log_msg("校验 token 命中本地缓存 (24h 内验过), 不请求 Worker");
    return {{"ok", true}, {"user", hit->value("user")}, {"cached", true}};
  }
  // Returned unchanged when `attempts` is 0 or less.
  QJsonObject result{{"ok", false}, {"error", QString("no attempt made")}};
  for (int n = 1; n <= attempts; ++n) {
    result = verify_token(token);
    if (result.value("ok").toBool()) {
      // Only a success is cached, so a refused token is asked about again on the next call.
      _write_local_cache("token_ok", QJsonObject{{"token", token_fingerprint(token)}, {"user", result.value("user")}});
      return result;
    }
    int code = result.value("code").toInt(0);
    if (code == 401 || code == 403) return result;
    // Another try would only add to the rate limit. The result still has "ok" false with code 429,
    // so going on with the saved token is up to the caller.
    if (code == 429) {
      log_msg("校验 token 遇 429 限流, 跳过校验 (用已保存 token 继续)");
      return result;
    }
    // No pause follows the last try: 3 attempts wait 1.5 s and then 3 s, 4.5 s in all.
    if (n < attempts) {
      QString err = result.value("error").toString();
      log_msg(QString("校验 token 第 %1 次失败(%2), 重试中").arg(n).arg(err.isEmpty() ? "?" : err));
      sleep_s(1.5 * n);
    }
  }
  return result;
}

// A number or boolean in "plan_name" also counts as a name: 3 gives "3" and true gives "True".
// Blank text, null or another type falls through to "plan_id".
std::optional<QString> subscription_from_user(const QJsonObject& user) {
  QJsonValue name = user.value("plan_name");
  QString text;
  if (name.isString())
    text = name.toString().trimmed();
  else if (name.isDouble())
    text = QString::number(name.toDouble());
  else if (name.isBool())
    text = name.toBool() ? "True" : "False";
  if (!text.isEmpty()) return text;
  QJsonValue id = user.value("plan_id");
  if (id.isUndefined() || id.isNull() || (id.isString() && id.toString().isEmpty())) return std::nullopt;
  // The number 1 and the text "1" are free. Whatever else is present is paid, including 0, 1.5 and
  // "01".
  if ((id.isDouble() && id.toDouble() == 1.0 && id.toInteger() == 1) || (id.isString() && id.toString() == "1"))
    return QString("free");
  return QString("paid");
}

QJsonArray fetch_nodes(const QString& token) {
  // An empty cached list counts as a miss, and an empty answer is not stored below, so the service
  // is asked again until it returns nodes.
  if (auto hit = cached_for("nodes", 3600, token); hit && !hit->value("nodes").toArray().isEmpty()) {
    log_msg("节点列表命中本地缓存 (1h), 不请求 Worker");
    return hit->value("nodes").toArray();
  }
  ServiceAnswer ans = service_get("/api/nodes", token, 8);
  if (ans.http_error()) {
    log_msg(QString("节点列表 HTTP %1, 跳过").arg(ans.status));
    return {};
  }
  if (!ans.success()) {
    log_msg(QString("获取节点列表失败: %1").arg(ans.error));
    return {};
  }
  QJsonArray nodes = objects_of(ans.value.toObject().value("nodes"));
  if (!nodes.isEmpty()) _write_local_cache("nodes", QJsonObject{{"token", token_fingerprint(token)}, {"nodes", nodes}});
  return nodes;
}

QJsonArray fetch_games(const QString& token) {
  // Unlike the node list, an empty array is a valid hit here: a token without games is not asked
  // about again until the entry expires.
  if (auto hit = cached_for("games", GAMES_CACHE_TTL, token); hit && hit->value("games").isArray()) {
    QJsonArray games = hit->value("games").toArray();
    log_msg(QString("[GAMES] 命中本地缓存 (%1 个游戏), 不请求 Worker").arg(games.size()));
    return games;
  }
  // The path is part of the signed text, so both literals must change together.
  ServiceAnswer ans = service_get("/api/wg-config", token, 10, _zt_sign_headers(token, "/api/wg-config"));
  if (ans.http_error()) {
    log_msg(QString("[GAMES] 预取 HTTP %1, 跳过 (连接时后端会现拉)").arg(ans.status));
    return {};
  }
  if (!ans.success()) {
    log_msg(QString("启动预取游戏名单失败 (连接时后端会现拉): %1").arg(ans.error));
    return {};
  }
  QJsonArray games;
  // Keeps only entries that name a process in non-empty text.
  for (const auto& item : ans.value.toObject().value("games").toArray()) {
    QJsonValue process = item.toObject().value("process");
    if (item.isObject() && process.isString() && !process.toString().isEmpty()) games.append(item);
  }
  if (!games.isEmpty()) log_msg(QString("[GAMES] 启动时预取 %1 个游戏 (含端口)").arg(games.size()));
  // Errors have returned by now, so this stores real answers only, even empty ones.
  _write_local_cache("games", QJsonObject{{"token", token_fingerprint(token)}, {"games", games}});
  return games;
}

HeaderList _zt_sign_headers(const QString& token, const QString& path) {
  return zt_sign_headers_at(token, path, QDateTime::currentSecsSinceEpoch());
}

// For time 1700000000 and path "/api/me" the signed text is "1700000000\n/api/me". The timestamp
// header carries the same digits, so the receiver can rebuild that text. The 32-byte result is
// sent as 64 lower-case hex digits.
HeaderList zt_sign_headers_at(const QString& token, const QString& path, qint64 unix_s) {
  QByteArray ts = QByteArray::number(unix_s);
  QByteArray key = token.toUtf8();
  QByteArray msg = ts + "\n" + path.toUtf8();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For an empty token the key length is 0 and this byte is not read; it only provides a pointer
  // that is not null.
  static const unsigned char empty_key = 0;
  const void* key_ptr = key.isEmpty() ? static_cast<const void*>(&empty_key) : key.constData();
  HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.constData()),
       static_cast<size_t>(msg.size()), mac, &len);
  QByteArray sign = QByteArray(reinterpret_cast<const char*>(mac), static_cast<qsizetype>(len)).toHex();
  return {{"X-ZT-TS", ts}, {"X-ZT-SIGN", sign}, {"X-ZT-VER", APP_VERSION}};
}

}  // namespace desk
