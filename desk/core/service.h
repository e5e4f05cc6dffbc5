// The client's own calls to the remote service: token check, plan, node list, game list prefetch.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

#include "http.h"

namespace desk {

// GET /api/me: {"ok": true, "user"} | {"ok": false, "code", "error": "HTTP n"} | {"ok": false, "error"}.
QJsonObject verify_token(const QString& token, double timeout_s = 15);
// verify_token with the 24 h cache and up to `attempts` tries (1.5 s x n pauses); 401/403/429 end at once.
QJsonObject verify_token_retry(const QString& token, int attempts = 3);
// The same with an injected pause (tests).
QJsonObject verify_token_retry(const QString& token, int attempts, const std::function<void(double)>& sleep_s);

// Plan text: trimmed "plan_name", else "free" for plan_id 1, "paid" for any other plan_id, else nothing.
std::optional<QString> subscription_from_user(const QJsonObject& user);
// Node objects from the 1 h cache or GET /api/nodes; empty on failure.
QJsonArray fetch_nodes(const QString& token);
// Game entries from the 10 min cache or signed GET /api/wg-config; empty on failure.
QJsonArray fetch_games(const QString& token);

// "X-ZT-TS", "X-ZT-SIGN" (HMAC-SHA256 of ts + "\n" + path keyed with the token), "X-ZT-VER".
HeaderList _zt_sign_headers(const QString& token, const QString& path);
// The same at a given Unix time (tests).
HeaderList zt_sign_headers_at(const QString& token, const QString& path, qint64 unix_s);

}  // namespace desk
