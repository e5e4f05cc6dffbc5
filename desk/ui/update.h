// Release check and installer download. The installer is only ever handed over after its size and SHA-256
// digest matched what the service published, and only from a path on the service's own origin.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

namespace zdesk {

// Whether a release "url" is a plain path on the service's origin: starts with "/", not "//", no backslash,
// no white space or control characters. Anything else could point the client at another host.
bool is_own_origin_path(const QString& url);

// The installer entry ("windows" -> "setup") of a release record; empty when missing.
QJsonObject release_setup(const QJsonObject& record);

// GET API_ONLINE (desk::service_base()) + "/api/client-version" (no token): the record, or nothing (logged) when the
// answer fails, is no object, has an empty "version", or lacks a usable installer "url".
std::optional<QJsonObject> fetch_latest_release(double timeout_s = 10);

struct DownloadOutcome {
  QString path;   // the verified installer, when error is empty
  QString error;  // what went wrong; the ".part" file is gone
};

// Downloads the record's installer into `directory` in 256 KiB reads, checking the cancel test before each and
// reporting (bytes so far, expected size); verifies size and digest, then renames the ".part" file into place.
DownloadOutcome download_release(const QJsonObject& record, const QString& directory,
                                 const std::function<void(qint64, qint64)>& on_progress,
                                 const std::function<bool()>& should_cancel);

}  // namespace zdesk
