// Reading the backend's status answers as the window needs them: a member's truth and text, whether a session
// runs, the channel's wording and the mode the platform allows. Pure functions, tested as tables.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace zdesk {

// A member's truth as a loosely typed answer means it: false for null, 0, "" and empty containers.
bool json_truthy(const QJsonValue& v);

// Whether a status answer reports an active connection: "mode" split or full, "chan_mode" wg or direct.
bool reports_active_session(const QJsonObject& status);

// A member as the text a user would read ("" for null or missing; numbers without a fraction as integers).
QString json_text(const QJsonObject& obj, const QString& key);

// "full" becomes "split" where no TUN device can be built; anything else passes through.
QString clamp_mode(const QString& mode, bool tun_supported);

// "隧道加速" / "直连（无加速）" from a status answer's "chan_mode".
QString chan_label(const QJsonObject& status);

}  // namespace zdesk
