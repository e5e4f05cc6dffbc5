#include "files.h"

#include <openssl/evp.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <filesystem>
#include <mutex>

#include "credstore.h"
#include "log.h"
#include "platform.h"

namespace desk {

namespace {

QString path_of(const char* name) { return AUTH_DIR() + "/" + name; }

std::optional<QByteArray> read_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

// Writes the whole file; the error text on failure.
std::optional<QString> write_file(const QString& path, const QByteArray& data) {
  if (!ensure_auth_dir()) return QString("cannot create %1").arg(AUTH_DIR());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return f.errorString();
  // The cache holds the token's hash and the e-mail address: for the owner's eyes only.
  f.setPermissions(kOwnerOnlyFile);
  if (f.write(data) != data.size()) return f.errorString();
  if (!f.flush()) return f.errorString();
  return std::nullopt;
}

QJsonObject read_object(const QString& path) {
  auto data = read_file(path);
  if (!data) return {};
  QJsonDocument doc = QJsonDocument::fromJson(*data);
  return doc.isObject() ? doc.object() : QJsonObject{};
}

void write_auth_file(const QString& email) {
  QByteArray doc = QJsonDocument(QJsonObject{{"email", email}}).toJson(QJsonDocument::Compact);
  if (auto err = write_file(path_of("auth.json"), doc)) log_msg(QString("无法保存认证信息: %1").arg(*err));
}

double now_s() { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

}  // namespace

QString AUTH_DIR() {
  QString appdata = qEnvironmentVariable("APPDATA");
  QString parent = appdata.isEmpty() ? QDir::homePath() : appdata;
  return QDir::cleanPath(parent + "/Zintrail");
}

bool ensure_auth_dir() {
  if (!QDir().mkpath(AUTH_DIR())) return false;
  // Also a folder an earlier version made with the default mode.
  QFile::setPermissions(AUTH_DIR(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return true;
}

std::optional<AuthRecord> load_auth() {
  QJsonObject obj = read_object(path_of("auth.json"));
  QString email = obj.value("email").toString();
  QString token;
  QString old_token = obj.value("token").toString();
  if (!old_token.isEmpty()) {
    // An earlier version kept the token in the file: move it to the store and drop it from the file,
    // even when the store fails, so that it never stays on disk in the clear.
    log_register_secret(old_token);
    cred_write_token(old_token);
    write_auth_file(email);
    token = old_token;
  } else if (auto stored = cred_read_token()) {
    token = *stored;
  }
  if (token.isEmpty()) return std::nullopt;
  log_register_secret(token);
  return AuthRecord{token, email};
}

void save_auth(const QString& token, const QJsonObject& user) {
  log_register_secret(token);
  cred_write_token(token);
  write_auth_file(user.value("email").toString());
}

void clear_auth() {
  QFile::remove(path_of("auth.json"));
  cred_delete_token();
}

std::optional<QString> load_mode() {
  auto data = read_file(path_of("mode.txt"));
  if (!data) return std::nullopt;
  QString word = QString::fromUtf8(*data).trimmed().toLower();
  if (word == "split" || word == "full") return word;
  return std::nullopt;
}

void save_mode(const QString& mode) {
  if (mode != "split" && mode != "full") return;
  write_file(path_of("mode.txt"), mode.toUtf8());
}

QString token_fingerprint(const QString& token) {
  QByteArray data = token.toUtf8();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), digest, &len, EVP_sha256(), nullptr) != 1)
    return {};
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(len)).toHex());
}

std::optional<QJsonValue> _read_local_cache(const QString& key, double ttl_s) {
  QJsonObject items = read_object(path_of("cache.json")).value("items").toObject();
  QJsonValue entry = items.value(key);
  if (!entry.isObject() || entry.toObject().isEmpty()) return std::nullopt;
  QJsonObject e = entry.toObject();
  if (!e.value("ts").isDouble() || !e.contains("v")) return std::nullopt;
  if (now_s() - e.value("ts").toDouble() > ttl_s) return std::nullopt;
  return e.value("v");
}

void _write_local_cache(const QString& key, const QJsonValue& value) {
  // One writer at a time: the temporary file has a fixed name.
  static std::mutex mu;
  std::lock_guard lock(mu);
  QJsonObject doc = read_object(path_of("cache.json"));
  if (!doc.value("items").isObject()) doc = QJsonObject{{"items", QJsonObject{}}};
  QJsonObject items = doc.value("items").toObject();
  items.insert(key, QJsonObject{{"ts", now_s()}, {"v", value}});
  doc.insert("items", items);
  QString tmp = path_of("cache.json.tmp");
  if (write_file(tmp, QJsonDocument(doc).toJson(QJsonDocument::Compact))) return;
  std::error_code ec;
  std::filesystem::rename(tmp.toStdU16String(), path_of("cache.json").toStdU16String(), ec);
}

QString client_lock_path() { return path_of("zintrail-desk.lock"); }

bool _claim_client_instance() {
  if (os::is_windows()) return os::claim_single_instance();
  // Elsewhere a lock file in the data directory, held for the life of the process. A lock left by a client that
  // died is taken over: QLockFile checks that its process still runs.
  static std::mutex mu;
  static QLockFile* held = nullptr;
  std::lock_guard lock(mu);
  if (held) return true;
  if (!ensure_auth_dir()) return true;  // no data directory: nothing to claim with, run anyway
  auto* file = new QLockFile(client_lock_path());
  file->setStaleLockTime(0);
  if (!file->tryLock(0)) {
    const bool refused = file->error() == QLockFile::LockFailedError;
    delete file;
    return !refused;
  }
  held = file;  // never released by hand: the lock ends with the process
  return true;
}

}  // namespace desk
