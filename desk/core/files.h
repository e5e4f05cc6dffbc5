// Per-user data directory: sign-in record, last mode, response cache, single-instance claim.
#pragma once

#include <QFileDevice>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace desk {

// Mode of every file the client keeps in AUTH_DIR (which is itself the owner's alone).
inline constexpr QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// "Zintrail" inside $APPDATA when set and not empty, else inside the home directory. Not created here.
QString AUTH_DIR();
// Creates AUTH_DIR with its parents and makes it the owner's alone (0700); false when that fails.
bool ensure_auth_dir();

struct AuthRecord {
  QString token;  // never empty
  QString email;
};
// The sign-in record, or nothing without a token. Moves a token found in an old auth.json into the
// credential store and rewrites the file without it.
std::optional<AuthRecord> load_auth();
// Stores the token in the credential store and writes auth.json with the user's "email"; logs failures.
void save_auth(const QString& token, const QJsonObject& user);
// Deletes auth.json (missing is fine) and the stored token.
void clear_auth();

// "split", "full" or nothing.
std::optional<QString> load_mode();
// Writes "split" or "full"; other values and write errors are ignored.
void save_mode(const QString& mode);

// SHA-256 of the token's UTF-8 bytes, 64 lower-case hex digits.
QString token_fingerprint(const QString& token);
// The cached value of `key` when it is at most `ttl_s` seconds old, else nothing.
std::optional<QJsonValue> _read_local_cache(const QString& key, double ttl_s);
// Stores the value under `key` with the current time, replacing cache.json atomically; errors ignored.
void _write_local_cache(const QString& key, const QJsonValue& value);

// Whether this client may run: the Windows named mutex, elsewhere the lock file "zintrail-desk.lock" in the
// data directory. Refused only when another running client holds it.
bool _claim_client_instance();
QString client_lock_path();

}  // namespace desk
