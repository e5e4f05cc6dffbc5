// Self-update of the client: the silent and manual release checks, the non-modal download dialog
// ("downloadDialog", with its bar "downloadProgress" and button "downloadCancel") and the hand-over to the
// installer. The check and the download run on background tasks that report through the signals below; the
// rest runs on the UI thread. The installer download and its verification live in desk/core (release.h): an
// installer is only ever handed over after its size and SHA-256 digest matched what the service published, from
// a path on the service's own origin, of its platform's installer type, and signed by the publisher when the
// build names a release key.
#pragma once

#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "release_check.h"

class QAction;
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

  void _apply_update_ready(const QJsonObject& record, bool manual);
  void _apply_update_error(const QString& text);
  void _apply_update_progress(qint64 done, qint64 total);
  void _begin_update(const QJsonObject& record);
  void _launch_installer(const QString& path, const QJsonObject& record);
  void _detach_download_dialog();
  void _set_update_enabled(bool on);

  QWidget* _window;
  QPointer<QSystemTrayIcon> _tray;
  QPointer<QAction> _action;
  std::shared_ptr<Shared> _shared;
  QPointer<QProgressBar> _download_progress;
  QMetaObject::Connection _download_conn;
  bool _package_managed = desk::updates_through_package_manager();
};

}  // namespace zdesk
