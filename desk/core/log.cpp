#include "log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <mutex>
#include <set>

#include "files.h"

namespace desk {

namespace {

std::mutex g_secrets_mu;
std::set<QString> g_secrets;
// Appending is atomic per write on POSIX only: on Windows two handles opened for appending both write at the
// end they saw, and one line overwrites the other. One writer at a time keeps every line whole.
std::mutex g_write_mu;

QString masked(QString text) {
  std::lock_guard lock(g_secrets_mu);
  for (const auto& s : g_secrets) text.replace(s, "***");
  return text;
}

}  // namespace

void rotate_log_if_oversize(const QString& path, qint64 limit) {
  if (QFileInfo(path).size() <= limit) return;
  const QString first = path + ".1", second = path + ".2";
  if (QFile::exists(first)) {
    QFile::remove(second);
    QFile::rename(first, second);
  }
  QFile::rename(path, first);
}

void log_register_secret(const QString& secret) {
  if (secret.size() < 4) return;  // too short to mask without mangling ordinary text
  std::lock_guard lock(g_secrets_mu);
  g_secrets.insert(secret);
}

void log_msg(const QString& message) {
  try {
    QString line = QString("[%1] %2\n").arg(QTime::currentTime().toString("HH:mm:ss"), masked(message));
    if (!ensure_auth_dir()) return;
    std::lock_guard lock(g_write_mu);
    const QString path = AUTH_DIR() + "/zintrail-desk.log";
    static std::once_flag rotated;
    std::call_once(rotated, [&] { rotate_log_if_oversize(path); });
    QFile f(path);
    if (!f.open(QIODevice::Append | QIODevice::WriteOnly)) return;
    f.setPermissions(kOwnerOnlyFile);
    f.write(line.toUtf8());
  } catch (...) {
    // The log never fails towards its caller.
  }
}

}  // namespace desk
