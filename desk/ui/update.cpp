/*
 * Asks the service for its latest release record and downloads the installer that record names.
 * download_release streams the body into a ".part" file: fetch_to drives curl, whose callbacks
 * write, hash and count the pieces through one Transfer, and the file gets its final name after
 * the size and SHA-256 checks. A failed release check gives no record, while a failed download
 * comes back as a text in DownloadOutcome. Both calls block until they are done.
 */
#include "update.h"

#include <curl/curl.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include "http.h"
#include "log.h"
#include "settings.h"

namespace zdesk {

namespace {

// 256 KiB (256 * 1024), a size requested for curl's receive buffer; on_body must still accept
// pieces of other lengths.
constexpr qint64 kChunk = 262144;

QByteArray user_agent() { return QByteArray(desk::APP_NAME) + "/" + desk::APP_VERSION; }

// The last path component of the url (query and fragment dropped), or the versioned default name.
QString installer_name(const QString& url, const QString& version) {
  // "/dl/setup.exe?x=1#top" is cut to "/dl/setup.exe" and gives "setup.exe"; "/dl/" leaves an
  // empty name and so takes the default one.
  QString path = url.section('?', 0, 0).section('#', 0, 0);
  QString name = path.section('/', -1);
  if (name.isEmpty() || name == "." || name == "..") name = QStringLiteral("Zintrail-Setup-%1.exe").arg(version);
  return name;
}

// State of one download, shared by fetch_to and the curl callbacks. The pointers are borrowed from
// download_release, whose locals outlive the blocking transfer.
struct Transfer {
  QFile* file = nullptr;
  QCryptographicHash* digest = nullptr;
  // Zero also marks that no body byte was accepted yet, which is when settle_answer has to run.
  qint64 received = 0;
  // 0 means the size is unknown; progress then reports a total of 0 and the final size check is
  // skipped.
  qint64 expected = 0;
  bool expected_known = false;
  QString error;  // set by the callbacks when they abort
  CURL* curl = nullptr;
  const std::function<void(qint64, qint64)>* on_progress = nullptr;
  const std::function<bool()>* should_cancel = nullptr;
};

// Records the error text as well as answering, so an abort that follows is reported as a cancel
// and not as curl's own error. An empty should_cancel counts as no cancel.
bool cancelled(Transfer& t) {
  if (*t.should_cancel && (*t.should_cancel)()) {
    t.error = QStringLiteral("已取消");
    return true;
  }
  return false;
}

// Status and size are settled when the first bytes arrive.
bool settle_answer(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 ends here as "HTTP 302". Running before the first write
  // keeps an error page out of the file.
  if (status < 200 || status > 299) {
    t.error = QStringLiteral("HTTP %1").arg(status);
    return false;
  }
  // A size from the release record wins over Content-Length, so the final comparison is against
  // what was published.
  if (!t.expected_known) {
    curl_off_t len = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    t.expected = len > 0 ? static_cast<qint64>(len) : 0;
    t.expected_known = true;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (cancelled(t)) return 0;
  if (t.received == 0 && !settle_answer(t)) return 0;
  if (t.file->write(data, static_cast<qint64>(n)) != static_cast<qint64>(n)) {
    t.error = t.file->errorString();
    return 0;
  }
  // Hashed piece by piece as it is written, so the finished file need not be read again.
  t.digest->addData(QByteArrayView(data, static_cast<qsizetype>(n)));
  t.received += static_cast<qint64>(n);
  if (*t.on_progress) (*t.on_progress)(t.received, t.expected);
  return n;
}

// Lets a cancel take effect while the body stalls.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelled(*static_cast<Transfer*>(user)) ? 1 : 0;
}

QString fetch_to(const QString& url, Transfer& t) {
  CURL* curl = curl_easy_init();
  if (!curl) return QStringLiteral("无法初始化下载");
  t.curl = curl;
  const QByteArray u = url.toUtf8();
  const QByteArray ua = user_agent();
  curl_easy_setopt(curl, CURLOPT_URL, u.constData());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, ua.constData());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // "*" matches every host, so a proxy set in the environment is not used for this download.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The body must come from the address asked for; settle_answer turns a redirect status into an
  // error.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // curl must not use signals for its time-outs, which is unsuitable in a multi-threaded program.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Limits connecting only. There is no limit on the whole transfer, so a large installer may take
  // long as long as bytes keep coming.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);  // no byte for 60 s: a read time-out
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // curl leaves progress callbacks off by default; without this on_tick would not run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  QString error;
  // A callback's abort also makes rc an error, but a generic one, so the callback's own text goes
  // first.
  if (!t.error.isEmpty()) {
    error = t.error;
  } else if (rc != CURLE_OK) {
    error = QString::fromUtf8(curl_easy_strerror(rc));
  } else if (t.received == 0 && !settle_answer(t)) {
    // An answer without a body may never reach on_body, so its status is settled after the
    // transfer: an empty 404 still gives "HTTP 404". This needs the handle, hence before the
    // cleanup.
    error = t.error;
  }
  curl_easy_cleanup(curl);
  return error;
}

DownloadOutcome fail(const QString& part, const QString& error) {
  QFile::remove(part);
  return {QString(), error};
}

}  // namespace

bool is_own_origin_path(const QString& url) {
  if (!url.startsWith('/') || url.startsWith("//")) return false;
  for (QChar c : url) {
    if (c == '\\' || c.isSpace() || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  }
  return true;
}

// A missing or mistyped level yields an empty object, so callers see empty fields and need no
// checks per level.
QJsonObject release_setup(const QJsonObject& record) {
  return record.value("windows").toObject().value("setup").toObject();
}

std::optional<QJsonObject> fetch_latest_release(double timeout_s) {
  desk::HttpRequest req;
  req.url = desk::service_base() + "/api/client-version";
  req.headers = {{"User-Agent", user_agent()}};
  req.timeout_s = timeout_s;
  const desk::HttpResult res = desk::http_request(req);
  // The first failure wins: transport, then HTTP status, then JSON. The body is parsed only when
  // the first two passed.
  QString error = res.ok ? QString() : res.error;
  if (res.ok && (res.status < 200 || res.status > 299)) error = QStringLiteral("HTTP %1").arg(res.status);
  QJsonParseError perr{};
  const QJsonDocument doc = error.isEmpty() ? QJsonDocument::fromJson(res.body, &perr) : QJsonDocument();
  if (error.isEmpty() && perr.error != QJsonParseError::NoError) error = perr.errorString();
  if (!error.isEmpty()) {
    desk::log_msg(QStringLiteral("[UPDATE] 版本检查失败 (忽略): %1").arg(error));
    return std::nullopt;
  }
  const QJsonObject record = doc.object();
  const QString url = release_setup(record).value("url").toString();
  if (!doc.isObject() || record.value("version").toString().trimmed().isEmpty() || url.isEmpty()) {
    return std::nullopt;
  }
  if (!is_own_origin_path(url)) {
    desk::log_msg(QStringLiteral("[UPDATE] 安装包地址不在本站, 已忽略: %1").arg(url.left(200)));
    return std::nullopt;
  }
  return record;
}

DownloadOutcome download_release(const QJsonObject& record, const QString& directory,
                                 const std::function<void(qint64, qint64)>& on_progress,
                                 const std::function<bool()>& should_cancel) {
  const QJsonObject setup = release_setup(record);
  const QString url = setup.value("url").toString();
  // Lower case because toHex() below writes lower-case digits and the comparison is exact.
  const QString want = setup.value("sha256").toString().trimmed().toLower();
  if (want.isEmpty()) return {QString(), QStringLiteral("发布信息缺少 SHA-256 校验值, 已拒绝下载")};
  if (!is_own_origin_path(url)) return {QString(), QStringLiteral("安装包地址不在本站, 已拒绝下载")};
  const QString dest = QDir(directory).filePath(installer_name(url, record.value("version").toString()));
  const QString part = dest + ".part";
  if (!QDir().mkpath(directory)) return {QString(), QStringLiteral("无法创建目录: %1").arg(directory)};
  QFile file(part);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return fail(part, file.errorString());
  QCryptographicHash digest(QCryptographicHash::Sha256);
  Transfer t;
  t.file = &file;
  t.digest = &digest;
  // A missing or non-numeric size becomes 0, which leaves expected_known false and lets
  // Content-Length fill it in.
  t.expected = static_cast<qint64>(setup.value("size").toDouble(0));
  t.expected_known = t.expected > 0;
  t.on_progress = &on_progress;
  t.should_cancel = &should_cancel;
  // A cancel raised before the start sends no request; fail() then removes the empty part file.
  const QString error = cancelled(t) ? t.error : fetch_to(desk::service_base() + url, t);
  // Closed before the removal or rename below, as Windows refuses both on an open file.
  file.close();
  if (!error.isEmpty()) return fail(part, error);
  // With 1000 bytes expected and 900 received this fails as 900/1000. An unknown size leaves the
  // decision to the digest.
  if (t.expected != 0 && t.expected != t.received) {
    return fail(part, QStringLiteral("安装包不完整 (%1/%2 字节), 已删除, 请重试").arg(t.received).arg(t.expected));
  }
  if (QString::fromLatin1(digest.result().toHex()) != want) {
    return fail(part, QStringLiteral("安装包校验失败 (sha256 不匹配), 已删除, 请重试"));
  }
  // QFile::rename does not overwrite, so an installer left by an earlier download has to go first.
  QFile::remove(dest);
  if (!QFile::rename(part, dest)) return fail(part, QStringLiteral("无法保存安装包: %1").arg(dest));
  return {dest, QString()};
}

}  // namespace zdesk
