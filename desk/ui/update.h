// Release check for the window. The installer download and its verification live in desk/core (release.h):
// an installer is only ever handed over after its size and SHA-256 digest matched what the service
// published, from a path on the service's own origin, of its platform's installer type, and signed by the
// publisher when the build names a release key.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "release.h"

namespace zdesk {

// GET API_ONLINE (desk::service_base()) + "/api/client-version" (no token): the record, or nothing (logged)
// when the answer fails, is no object, has an empty "version", or lacks a usable installer "url". A record
// that desk::release_refusal refuses under `public_key` also gives nothing; its reason goes to `refusal`.
std::optional<QJsonObject> fetch_latest_release(double timeout_s = 10, QString* refusal = nullptr,
                                                const QByteArray& public_key = desk::release_public_key());

}  // namespace zdesk
