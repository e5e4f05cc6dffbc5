// The user's own proxy setting, remembered in the data directory while ours is in force, so that a crash of the
// client does not lose it. Written whole through a temporary file; read whole or not at all.
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include "files.h"
#include "log.h"
#include "sysproxy.h"

namespace desk {

namespace {

constexpr const char* kFile = "proxy-saved.json";

QString memory_path() { return AUTH_DIR() + "/" + kFile; }

void ignore(const QString& why) {
  log_msg(QString("系统代理: 忽略无效的原设置记录 (%1)").arg(why));
  QFile::remove(memory_path());
}

}  // namespace

bool save_proxy_memory(const QString& switch_name, const QJsonObject& snapshot) {
  if (!ensure_auth_dir()) return false;
  QSaveFile f(memory_path());
  if (!f.open(QIODevice::WriteOnly)) return false;
  // The user's proxy may name an internal host: readable by the owner only.
  f.setPermissions(kOwnerOnlyFile);
  const QJsonObject doc{{"switch", switch_name}, {"saved", snapshot}};
  f.write(QJsonDocument(doc).toJson(QJsonDocument::Indented));
  return f.commit();
}

std::optional<QJsonObject> load_proxy_memory(const ProxySwitch& sw) {
  QFile f(memory_path());
  if (!f.exists()) return std::nullopt;
  if (!f.open(QIODevice::ReadOnly)) {
    ignore(f.errorString());
    return std::nullopt;
  }
  const QByteArray text = f.readAll();
  // Windows cannot remove a file that is still open, and a record found bad is removed below.
  f.close();
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    ignore(err.error != QJsonParseError::NoError ? err.errorString() : QString("not an object"));
    return std::nullopt;
  }
  const QJsonObject root = doc.object();
  if (root.value("switch").toString() != sw.name()) {
    ignore(QString("switch %1, expected %2").arg(root.value("switch").toString(), sw.name()));
    return std::nullopt;
  }
  const QJsonObject saved = root.value("saved").toObject();
  if (!sw.valid_snapshot(saved)) {
    ignore("incomplete or malformed values");
    return std::nullopt;
  }
  return saved;
}

bool proxy_memory_exists() { return QFile::exists(memory_path()); }

void drop_proxy_memory() { QFile::remove(memory_path()); }

}  // namespace desk
