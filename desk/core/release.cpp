#include "release.h"

#include <openssl/evp.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "files.h"
#include "http.h"
#include "installer_file.h"
#include "settings.h"

#ifndef ZT_RELEASE_PUBKEY
#define ZT_RELEASE_PUBKEY ""
#endif

namespace desk {

namespace {

// The file types the operating system treats as installers, per installer entry of the record.
const char* const kWindowsInstallerTypes[] = {".exe", ".msi"};

bool has_control_chars(const QString& s) {
  for (QChar c : s)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
  return false;
}

QString setup_digest(const QJsonObject& setup) { return setup.value("sha256").toString().trimmed().toLower(); }
qint64 setup_size(const QJsonObject& setup) { return static_cast<qint64>(setup.value("size").toDouble(0)); }

// Strict decoding: a stray character fails instead of being skipped, and the result must have
// exactly the wanted size. A 32-byte key is 44 characters of Base64, a 64-byte signature 88.
std::optional<QByteArray> base64_exact(const QByteArray& text, qsizetype size) {
  auto decoded = QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != size) return std::nullopt;
  return decoded.decoded;
}

// Whether `signature` is the Ed25519 signature of `text` under the raw public key `key` (32 bytes).
bool ed25519_valid(const QByteArray& key, const QByteArray& signature, const QByteArray& text) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Key pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                                  static_cast<size_t>(key.size())),
      EVP_PKEY_free);
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest argument must be null and the text has to be verified
  // in one call rather than in pieces.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means valid; 0 and negative results both count as a refusal.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(text.constData()),
                          static_cast<size_t>(text.size())) == 1;
}

QString signature_refusal(const QJsonObject& record, const QByteArray& public_key) {
  const auto key = base64_exact(public_key, 32);
  // The key is checked first, so a malformed key refuses every record instead of letting it
  // through.
  if (!key) return QStringLiteral("内置的发布公钥无效, 已拒绝更新");
  const QString sig_text = release_setup(record).value("signature").toString();
  if (sig_text.isEmpty()) return QStringLiteral("发布信息没有签名, 已拒绝更新");
  const auto sig = base64_exact(sig_text.toLatin1(), 64);
  if (!sig || !ed25519_valid(*key, *sig, release_signed_text(record)))
    return QStringLiteral("发布信息签名无效, 已拒绝更新");
  return {};
}

constexpr qint64 kChunkBytes = 262144;

// The directory made and its owner's alone; the error text, empty on success.
QString prepare_dir(const QString& directory) {
  std::string why = "cannot create";
  if (QDir().mkpath(directory) && os::restrict_dir_to_owner(std::filesystem::path(directory.toStdU16String()), why))
    return {};
  return QStringLiteral("无法创建目录: %1 (%2)").arg(directory, QString::fromStdString(why));
}

// Size and digest of the held file, read to its end (at most `limit` + 1 bytes); false on a read error.
bool hash_held(os::HeldFile& held, qint64 limit, qint64& size, QString& digest) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray buffer(kChunkBytes, Qt::Uninitialized);
  size = 0;
  while (size <= limit) {
    const std::int64_t got = held.read(buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) break;
    hash.addData(QByteArrayView(buffer.constData(), static_cast<qsizetype>(got)));
    size += got;
  }
  digest = QString::fromLatin1(hash.result().toHex());
  return true;
}

// Common exit once the part file may exist. The file must be closed by then, because Windows does
// not delete an open one.
DownloadOutcome fail(const QString& part, const QString& error) {
  QFile::remove(part);
  return {QString(), error};
}

// Streams the installer into `file`; the error text, empty on success.
struct Fetch {
  QFile* file;
  QCryptographicHash digest{QCryptographicHash::Sha256};
  // 0 means that the size is unknown; on_head may then fill it in from the length the server
  // announces.
  qint64 expected = 0;
  qint64 received = 0;
  QString error;
};

QString fetch_installer(const QString& url, Fetch& f, const std::function<void(qint64, qint64)>& on_progress,
                        const std::function<bool()>& should_cancel) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", QByteArray(APP_NAME) + "/" + APP_VERSION}};
  req.timeout_s = -1;  // an installer may take long on a slow line; a stall may not
  req.connect_timeout_s = 60;
  req.idle_timeout_s = 60;
  // A known size is also the limit, so a longer answer is cut off instead of filling the disk. The
  // limit is fixed before the headers arrive, so a length learned from them does not change it.
  req.max_body = f.expected > 0 ? f.expected : kMaxInstallerBytes;
  HttpStreamHandler h;
  // The handlers capture locals and f by reference, which holds because http_stream is given them
  // for this call only. Each one that stops the transfer first stores its reason in f.error.
  h.should_stop = [&] {
    if (!should_cancel || !should_cancel()) return false;
    f.error = QStringLiteral("已取消");
    return true;
  };
  h.on_head = [&](long status, qint64 length) {
    if (status < 200 || status > 299) {
      f.error = QStringLiteral("HTTP %1").arg(status);
      return false;
    }
    if (f.expected == 0 && length > 0) f.expected = length;
    return true;
  };
  h.on_data = [&](const char* data, qint64 n) {
    // A short write, for instance on a full disk, ends the transfer. Hash and count grow only
    // after the write succeeded, so they describe what the file received.
    if (f.file->write(data, n) != n) {
      f.error = f.file->errorString();
      return false;
    }
    f.digest.addData(QByteArrayView(data, static_cast<qsizetype>(n)));
    f.received += n;
    if (on_progress) on_progress(f.received, f.expected);
    return true;
  };
  const HttpResult res = http_stream(req, h);
  // A reason stored by a handler comes first, since the result of a stopped transfer could only
  // say that it was broken off.
  if (!f.error.isEmpty()) return f.error;
  if (res.too_large) return QStringLiteral("安装包超出预期大小 (%1 字节), 已删除, 请重试").arg(req.max_body);
  return res.ok ? QString() : res.error;
}

}  // namespace

bool is_own_origin_path(const QString& url) {
  // The path is later appended to service_base(), so it must start with a single slash:
  // "/dl/a.exe" passes, while "//host/a.exe" would name another host.
  if (!url.startsWith('/') || url.startsWith("//")) return false;
  for (QChar c : url) {
    if (c == '\\' || c.isSpace() || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  }
  return true;
}

QJsonObject release_setup(const QJsonObject& record) {
  return record.value("windows").toObject().value("setup").toObject();
}

QString installer_file_name(const QJsonObject& record) {
  // Query and fragment are cut off first: "/dl/Setup-1.2.exe?x=1#y" gives "Setup-1.2.exe". A path
  // ending in a slash leaves no name, and one is built from the version.
  const QString path = release_setup(record).value("url").toString().section('?', 0, 0).section('#', 0, 0);
  QString name = path.section('/', -1);
  if (name.isEmpty()) name = QStringLiteral("Zintrail-Setup-%1.exe").arg(record.value("version").toString());
  // The name becomes a file in the target directory, so separators, blanks and a leading dot are
  // ruled out. The version used in the fallback name passes the same test.
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_+-][A-Za-z0-9._+-]*$"));
  if (!plain.match(name).hasMatch()) return {};
  for (const char* type : kWindowsInstallerTypes) {
    if (name.size() > qsizetype(strlen(type)) && name.endsWith(QLatin1String(type), Qt::CaseInsensitive)) return name;
  }
  return {};
}

// These bytes must match what the signer signed exactly, down to the order of the fields and the
// final line feed. Size and digest come from the same helpers the download uses, so the values
// that are signed are the values that get enforced.
QByteArray release_signed_text(const QJsonObject& record) {
  const QJsonObject setup = release_setup(record);
  return QStringLiteral("zintrail-release-v1\nversion=%1\nurl=%2\nsize=%3\nsha256=%4\n")
      .arg(record.value("version").toString(), setup.value("url").toString())
      .arg(setup_size(setup))
      .arg(setup_digest(setup))
      .toUtf8();
}

QByteArray release_public_key() { return QByteArray(ZT_RELEASE_PUBKEY); }

QString release_refusal(const QJsonObject& record, const QByteArray& public_key) {
  if (public_key.isEmpty()) return QStringLiteral("此版本没有内置发布公钥, 不提供自动更新");
  const QString url = release_setup(record).value("url").toString();
  if (!is_own_origin_path(url)) return QStringLiteral("安装包地址不在本站, 已拒绝下载");
  if (installer_file_name(record).isEmpty())
    return QStringLiteral("安装包类型不受支持 (%1), 已拒绝下载").arg(url.section('/', -1).left(80));
  if (has_control_chars(record.value("version").toString())) return QStringLiteral("发布版本号无效, 已拒绝下载");
  return signature_refusal(record, public_key);
}

QString update_dir() {
  const QString local = qEnvironmentVariable("LOCALAPPDATA");
  return local.isEmpty() ? QDir(AUTH_DIR()).filePath("update") : QDir(local).filePath("Zintrail/update");
}

DownloadOutcome download_release(const QJsonObject& record, const QString& directory,
                                 const std::function<void(qint64, qint64)>& on_progress,
                                 const std::function<bool()>& should_cancel, const QByteArray& public_key) {
  const QJsonObject setup = release_setup(record);
  const QString want = setup_digest(setup);
  if (want.isEmpty()) return {QString(), QStringLiteral("发布信息缺少 SHA-256 校验值, 已拒绝下载")};
  if (const QString refusal = release_refusal(record, public_key); !refusal.isEmpty()) return {QString(), refusal};
  const QString dest = QDir(directory).filePath(installer_file_name(record));
  const QString part = dest + ".part";
  if (const QString error = prepare_dir(directory); !error.isEmpty()) return {QString(), error};
  QFile file(part);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return fail(part, file.errorString());
  file.setPermissions(kOwnerOnlyFile);
  Fetch f{&file};
  f.expected = std::max<qint64>(setup_size(setup), 0);
  QString error;
  if (should_cancel && should_cancel()) {
    error = QStringLiteral("已取消");
  } else {
    error = fetch_installer(service_base() + setup.value("url").toString(), f, on_progress, should_cancel);
  }
  file.close();
  if (!error.isEmpty()) return fail(part, error);
  if (f.expected != 0 && f.expected != f.received) {
    return fail(part, QStringLiteral("安装包不完整 (%1/%2 字节), 已删除, 请重试").arg(f.received).arg(f.expected));
  }
  if (QString::fromLatin1(f.digest.result().toHex()) != want) {
    return fail(part, QStringLiteral("安装包校验失败 (sha256 不匹配), 已删除, 请重试"));
  }
  QFile::remove(dest);
  if (!QFile::rename(part, dest)) return fail(part, QStringLiteral("无法保存安装包: %1").arg(dest));
  return {dest, QString()};
}

HandoverOutcome hand_over_installer(const QString& path, const QJsonObject& record, const InstallerLauncher& launch,
                                    const QByteArray& public_key) {
  if (const QString refusal = release_refusal(record, public_key); !refusal.isEmpty())
    return {HandoverOutcome::refused, refusal};
  const QJsonObject setup = release_setup(record);
  const qint64 want_size = setup_size(setup);
  std::optional<os::HeldFile> held;
  held.emplace();
  std::string why;
  qint64 size = 0;
  QString digest;
  const bool readable = held->open(std::filesystem::path(path.toStdU16String()), why) &&
                        hash_held(*held, want_size > 0 ? want_size : kMaxInstallerBytes, size, digest);
  if (!readable || (want_size > 0 && size != want_size) || digest != setup_digest(setup)) {
    held.reset();         // let go first: Windows deletes no file that is held
    QFile::remove(path);  // no longer what the publisher signed: nobody is to run it
    return {HandoverOutcome::refused, QStringLiteral("安装包在启动前校验失败 (sha256 不匹配), 已删除, 请重试")};
  }
  QString error;
  if (!launch || !launch(path, error)) return {HandoverOutcome::launch_failed, error};
  return {HandoverOutcome::started, QString()};
}

}  // namespace desk
