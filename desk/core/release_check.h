// The release check against the service: fetching the newest release record and refusing one that may not be
// installed. No widgets; the update controller of the window runs it on a background task.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "release.h"

namespace desk {

// GET API_ONLINE (desk::service_base()) + "/api/client-version" (no token): the record, or nothing (logged)
// when the answer fails, is no object, has an empty "version", or lacks a usable installer "url". A record
// that desk::release_refusal refuses under `public_key` also gives nothing; its reason goes to `refusal`.
// Without a key nothing is fetched.
std::optional<QJsonObject> fetch_latest_release(double timeout_s = 10, QString* refusal = nullptr,
                                                const QByteArray& public_key = desk::release_public_key());

// "2.4-beta" -> {2, 4}; a text yielding no number -> {0}.
std::vector<std::int64_t> version_tuple(const QString& text);
// Whether release `remote` is newer than `local`, comparing their number tuples.
bool is_newer(const QString& remote, const QString& local);

// Whether this platform's client is updated by the system's package manager rather than by installers that the
// client downloads (Linux: the package's repository).
bool updates_through_package_manager();

enum class SelfUpdate {
  offered,          // the client checks for releases and installs signed ones
  package_manager,  // the system's package manager brings new versions
  unsigned_build,   // the build names no release key, so no release record could be trusted
};
// Whether this client updates itself, and if not, why.
SelfUpdate self_update_offer(const QByteArray& public_key = desk::release_public_key(),
                             bool package_managed = updates_through_package_manager());

}  // namespace desk
