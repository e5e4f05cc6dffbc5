// Self-update of the client: the silent and manual release checks, the non-modal download dialog
// ("downloadDialog", with its bar "downloadProgress" and button "downloadCancel") and the hand-over to the
// installer. The check and the download run on background tasks that report through the signals below; the
// rest runs on the UI thread. The download, its verification and the hand-over live in desk/core (release.h):
// an installer is only ever handed over from a record signed by the publisher's key that the build names, from
// a path on the service's own origin, of its platform's installer type, and after its size and SHA-256 digest
// matched the record both when it arrived and once more, held against change, just before it runs. A build that
// names no key offers no self-update.
//
// One attempt (a check, and the download and hand-over it may lead to) keeps the tray entry disabled from its
// start to its end, and _settle is the one place that ends it.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "release_check.h"

class QAction;
class QDialog;
class QProgressBar;
class QSystemTrayIcon;
class QWidget;

namespace zdesk {

class UpdateController : public QObject {
  Q_OBJECT

 public:
  // `window`: parent of the boxes and the download dialog. `tray`: carries the news of a silent check.
  // `action`: the tray entry "检查更新", disabled while a check or a download is under way.
  UpdateController(QWidget* window, QSystemTrayIcon* tray, QAction* action);
  ~UpdateController() override;

 public slots:
  // A release check: silent (news as a tray notice) or manual (a box offering the download, or a message).
  // Does nothing while a check is under way.
  void start_update_check(bool manual);

 public:
  // Where the package manager updates the client (Linux), a check only says so; tests turn it off.
  void set_package_managed(bool on) { _package_managed = on; }
  // The release key records must be signed with (the build's by default); tests give none, as a build without.
  void set_release_key(const QByteArray& key) { _release_key = key; }

 signals:
  void update_ready(const QJsonObject& record, bool manual);
  void update_progress(qint64 done, qint64 total);
  void update_error(const QString& text);
  void update_downloaded(const QString& path, const QString& error);
  // What a manual check found instead of a release (no news, no answer, a refused record): for the window's
  // detail text.
  void message(const QString& text);
  // The installer was started: the client is to quit and leave the machine to it.
  void installer_launched();

 private:
  struct Shared;  // flags read by the background tasks

  // Why a check offers nothing on this build, or "" when it runs.
  QString _unavailable_text() const;
  void _finish_check(const std::optional<QJsonObject>& newer, const QString& text, bool manual);
  void _apply_update_ready(const QJsonObject& record, bool manual);
  void _apply_update_error(const QString& text);
  void _apply_update_progress(qint64 done, qint64 total);
  // Opens the download dialog and starts the download, whose report comes to _finish_download.
  void _begin_update(const QJsonObject& record);
  void _show_download_dialog(const QString& version);
  void _start_download(const QJsonObject& record);
  void _finish_download(const QJsonObject& record, const QString& path, const QString& error);
  void _launch_installer(const QString& path, const QJsonObject& record);
  // Drops the dialog's progress bar and outcome handler; returns whether one was attached.
  bool _detach_download_dialog();
  void _set_busy(bool on);
  // Ends the attempt unless a download is still under way.
  void _settle();

  QWidget* _window;
  QPointer<QSystemTrayIcon> _tray;
  QPointer<QAction> _action;
  std::shared_ptr<Shared> _shared;
  QPointer<QDialog> _download_dialog;
  QPointer<QProgressBar> _download_progress;
  bool _busy = false;         // an attempt is under way: the tray entry is disabled
  bool _downloading = false;  // its download task has not reported yet
  bool _package_managed = desk::updates_through_package_manager();
  QByteArray _release_key = desk::release_public_key();
};

}  // namespace zdesk
