// The installer of a release record: whether the record may be used (a path on the service's own origin, an
// installer type of the record's platform, the publisher's signature under the key the build names), the
// download, which stops at the announced size and keeps a file only after its size and digest matched, and the
// hand-over, which checks the file once more while it is held and only then runs it. A build without a release
// key uses no record at all.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>

namespace desk {

// The largest installer accepted when neither the record nor the answer states a size.
inline constexpr qint64 kMaxInstallerBytes = qint64(512) << 20;

// Whether a release "url" is a plain path on the service's origin: starts with "/", not "//", no backslash,
// no white space or control characters. Anything else could point the client at another host.
bool is_own_origin_path(const QString& url);

// The installer entry ("windows" -> "setup") of a release record; empty when missing.
QJsonObject release_setup(const QJsonObject& record);

// The name the installer is saved under: the last path component of "url" (query and fragment dropped), or
// "Zintrail-Setup-<version>.exe" when that is empty. Empty when it is not a plain name (letters, digits, ".",
// "_", "+", "-"; no leading ".") ending in an installer type of the record's platform (Windows: ".exe", ".msi"),
// because the shell opens the file by its type and the type must not be the service's choice.
QString installer_file_name(const QJsonObject& record);

// The exact bytes the publisher signs for a record, one "name=value" line each after a fixed first line:
//   "zintrail-release-v1\nversion=<version>\nurl=<url>\nsize=<size, 0 when missing>\nsha256=<lower-case hex>\n"
QByteArray release_signed_text(const QJsonObject& record);

// The release signing key compiled in (build setting ZT_RELEASE_PUBKEY: Base64 of a raw Ed25519 public key);
// empty when the build names none, and then no record is ever used.
QByteArray release_public_key();

// Why the record must not be downloaded or run, as a text for the user; empty when it may. Refused: any record
// when `public_key` is empty, a url off the service's origin, a file name or type that installer_file_name
// rejects, and a record without a valid Ed25519 signature ("windows" -> "setup" -> "signature", Base64, an
// addition of ours to the service's record) over release_signed_text. A version with control characters is
// refused as well: it would blur the signed lines.
QString release_refusal(const QJsonObject& record, const QByteArray& public_key);

// Where installers are downloaded: "Zintrail/update" in LOCALAPPDATA (Windows' per-user local folder) when
// that is set, else "update" in AUTH_DIR. download_release makes it its owner's alone.
QString update_dir();

struct DownloadOutcome {
  QString path;   // the verified installer, when error is empty
  QString error;  // what went wrong; the ".part" file is gone
};

// Downloads the record's installer into `directory` (created and made its owner's alone, see
// os::restrict_dir_to_owner; the file is the owner's alone too), checking the cancel test before each piece and while
// the service is silent, and reporting (bytes so far, expected size). Reading stops at the expected size (the
// record's "size", else the answer's Content-Length, else kMaxInstallerBytes); then size and digest are
// verified and the ".part" file is renamed into place. Fails before any request when the record gives no
// digest or release_refusal refuses it.
DownloadOutcome download_release(const QJsonObject& record, const QString& directory,
                                 const std::function<void(qint64, qint64)>& on_progress,
                                 const std::function<bool()>& should_cancel,
                                 const QByteArray& public_key = release_public_key());

// Runs the installer at `path` (Windows: the shell's default action); false with `error` when it could not.
using InstallerLauncher = std::function<bool(const QString& path, QString& error)>;

struct HandoverOutcome {
  enum Result { started, refused, launch_failed } result = refused;
  QString error;  // why not started; a refused file is gone
};

// The last step of an update, just before the installer runs: holds the file at `path` (os::HeldFile) so that
// it cannot change from here on, checks once more that the record may be used and that the held bytes' size and
// SHA-256 digest are the signed record's, and calls `launch` while the file is still held. A file that no longer
// matches is deleted and never launched.
HandoverOutcome hand_over_installer(const QString& path, const QJsonObject& record, const InstallerLauncher& launch,
                                    const QByteArray& public_key = release_public_key());

}  // namespace desk
