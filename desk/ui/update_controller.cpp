/*
 * Takes one update attempt from the check to the start of the installer. start_update_check
 * fetches the record on a background task that posts to _finish_check; a newer release goes
 * through update_ready to a tray notice or a box, and from the box to a download whose task posts
 * to _finish_download and on to _launch_installer. The download task polls the cancel flag in
 * Shared, which the dialog sets. _busy spans the attempt, and _downloading tells _settle that a
 * started download still holds it.
 */
#include "update_controller.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <atomic>
#include <functional>

#include "i18n.h"
#include "installer_launch.h"
#include "log.h"
#include "release_check.h"
#include "settings.h"
#include "tray_notify.h"
#include "ui_dispatch.h"

namespace zdesk {

// Held by shared_ptr, with a copy in the download task, so the flag stays valid even if the
// controller is destroyed first.
struct UpdateController::Shared {
  std::atomic<bool> download_cancel{false};  // written on the UI thread, read by the download task per chunk
};

namespace {

// The download dialog: closing it by its own close button (or Esc) is the user walking away from it.
class DownloadDialog : public QDialog {
 public:
  std::function<void()> on_user_close;
  using QDialog::QDialog;
  // QDialog also comes here from its close event, so a close() made by the program would run the
  // handler too unless it is detached first.
  void reject() override {
    if (on_user_close) on_user_close();
    QDialog::reject();
  }
};

// Fits the std::string based launcher to the callback hand_over_installer takes; `error` is
// written only on failure.
bool run_installer(const QString& path, QString& error) {
  std::string why;
  if (os::open_with_default_program(path.toStdString(), why)) return true;
  error = QString::fromStdString(why);
  return false;
}

}  // namespace

// The window is the QObject parent and so deletes the controller. The signals connect to slots of
// the same object, so an emit on the UI thread returns after the slot has run, its modal boxes
// included; _finish_check relies on that.
UpdateController::UpdateController(QWidget* window, QSystemTrayIcon* tray, QAction* action)
    : QObject(window), _window(window), _tray(tray), _action(action), _shared(std::make_shared<Shared>()) {
  setObjectName("updateController");
  connect(this, &UpdateController::update_ready, this, &UpdateController::_apply_update_ready);
  connect(this, &UpdateController::update_progress, this, &UpdateController::_apply_update_progress);
  connect(this, &UpdateController::update_error, this, &UpdateController::_apply_update_error);
}

UpdateController::~UpdateController() = default;

void UpdateController::_set_busy(bool on) {
  _busy = on;
  if (_action) _action->setEnabled(!on);
}

// After a manual check this runs once the offer box is closed. If the user accepted, _downloading
// is already true and the entry stays disabled until _finish_download calls here again.
void UpdateController::_settle() {
  if (!_downloading) _set_busy(false);
}

QString UpdateController::_unavailable_text() const {
  switch (desk::self_update_offer(_release_key, _package_managed)) {
    case desk::SelfUpdate::package_manager:
      // The package's repository brings new versions; a downloaded installer could not be used here.
      return Zt::tr("本平台的 Zintrail 通过系统的软件包管理器更新（如 apt upgrade）。");
    case desk::SelfUpdate::unsigned_build:
      // Without the publisher's key no record can be trusted, so nothing is fetched or installed.
      return Zt::tr("此版本不提供自动更新 (未内置发布签名公钥), 请从官网下载新版本。");
    case desk::SelfUpdate::offered:
      break;
  }
  return {};
}

// A silent check that finds nothing stays silent, including on a build without self-update.
void UpdateController::start_update_check(bool manual) {
  if (const QString why = _unavailable_text(); !why.isEmpty()) {
    if (manual) emit message(why);
    return;
  }
  if (_busy) return;
  _set_busy(true);
  QPointer<UpdateController> self(this);
  // The key is copied into the task, so a later set_release_key does not touch a running check.
  // The QPointer becomes null when the controller is deleted.
  run_detached("检查更新", [self, manual, key = _release_key] {
    std::optional<QJsonObject> record;
    QString refusal;
    try {
      record = desk::fetch_latest_release(10, &refusal, key);
    } catch (const std::exception& e) {
      // An exception leaves the record empty, so the flow goes on to the general "no version
      // information" text and _finish_check still ends the attempt.
      desk::log_msg(QStringLiteral("[UPDATE] 检查异常: %1").arg(QString::fromUtf8(e.what())));
    }
    // Three outcomes follow: a newer record passes through, one that is not newer is dropped with
    // the "up to date" text, and a missing one keeps the reason the fetch gave or gets a general
    // text.
    if (record && !desk::is_newer(record->value("version").toString(), desk::APP_VERSION)) {
      refusal = Zt::tr("当前已是最新版本 (%1)").arg(desk::APP_VERSION);
      record.reset();
    } else if (!record && refusal.isEmpty()) {
      refusal = Zt::tr("无法获取版本信息, 请稍后再试");
    }
    ui_post_to(self, [record, refusal, manual](UpdateController* c) { c->_finish_check(record, refusal, manual); });
  });
}

void UpdateController::_finish_check(const std::optional<QJsonObject>& newer, const QString& text, bool manual) {
  if (newer) {
    emit update_ready(*newer, manual);
  } else if (manual) {
    emit update_error(text);
  }
  _settle();
}

void UpdateController::_apply_update_error(const QString& text) {
  emit message(text);
  desk::log_msg(QStringLiteral("[UPDATE] %1").arg(text));
}

// A silent check ends with the notice and tooltip and downloads nothing; the user starts a manual
// check to go on. exec() blocks this call while the UI keeps handling events, and _busy keeps a
// second check out meanwhile.
void UpdateController::_apply_update_ready(const QJsonObject& record, bool manual) {
  const QString version = record.value("version").toString();
  if (!manual) {
    tray_notify(_tray, Zt::tr("Zintrail · 有新版本"), Zt::tr("发现 %1, 从托盘菜单点『检查更新』即可升级").arg(version));
    if (_tray) _tray->setToolTip(Zt::tr("%1 - 有新版本 %2").arg(desk::APP_NAME, version));
    return;
  }
  QMessageBox box(QMessageBox::Information, Zt::tr("%1 · 更新").arg(desk::APP_NAME),
                  Zt::tr("发现新版本 %1 (当前 %2)").arg(version, desk::APP_VERSION), QMessageBox::NoButton, _window);
  const QString notes = record.value("notes").toString().trimmed();
  box.setInformativeText(notes.isEmpty() ? Zt::tr("点击『立即升级』下载并安装, 过程中会自动重启界面。") : notes);
  box.addButton(Zt::tr("稍后"), QMessageBox::RejectRole);
  QPushButton* now = box.addButton(Zt::tr("立即升级"), QMessageBox::AcceptRole);
  box.setDefaultButton(now);
  box.exec();
  // Closing the box counts as "later", since only the upgrade button starts the download.
  if (box.clickedButton() == now) _begin_update(record);
}

void UpdateController::_begin_update(const QJsonObject& record) {
  _set_busy(true);
  _show_download_dialog(record.value("version").toString());
  _start_download(record);
}

void UpdateController::_show_download_dialog(const QString& version) {
  auto* dialog = new DownloadDialog(_window);
  dialog->setObjectName("downloadDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(Zt::tr("%1 · 正在下载更新").arg(desk::APP_NAME));
  auto* layout = new QVBoxLayout(dialog);
  auto* label = new QLabel(Zt::tr("正在下载 %1 ...").arg(version));
  auto* bar = new QProgressBar();
  bar->setObjectName("downloadProgress");
  bar->setRange(0, 100);
  bar->setValue(0);
  auto* cancel = new QPushButton(Zt::tr("取消"));
  cancel->setObjectName("downloadCancel");
  layout->addWidget(label);
  layout->addWidget(bar);
  layout->addWidget(cancel);
  auto flags = _shared;
  // Only asks for the cancel: the dialog stays open and attached until the task reports, and the
  // outcome is then shown as a failed update. The dialog is the connection's context, so label and
  // button are still there when this runs.
  connect(cancel, &QPushButton::clicked, dialog, [flags, label, cancel] {
    flags->download_cancel = true;
    label->setText(Zt::tr("正在取消 ..."));
    cancel->hide();
    // Deletion is deferred because the button is still inside its own clicked signal.
    cancel->deleteLater();
  });
  // Unlike the cancel button, this also detaches the dialog, so _finish_download later finds none
  // and shows nothing.
  dialog->on_user_close = [this, flags] {
    flags->download_cancel = true;
    _detach_download_dialog();
  };
  _download_dialog = dialog;
  _download_progress = bar;
  dialog->show();
}

// The cast holds because _show_download_dialog is the one place that sets the pointer, always to a
// DownloadDialog. The answer is taken before the pointers are cleared.
bool UpdateController::_detach_download_dialog() {
  const bool attached = static_cast<bool>(_download_dialog);
  if (auto* dialog = static_cast<DownloadDialog*>(_download_dialog.data())) dialog->on_user_close = nullptr;
  _download_dialog = nullptr;
  _download_progress = nullptr;
  return attached;
}

void UpdateController::_start_download(const QJsonObject& record) {
  // An earlier cancel leaves the flag set. Clearing it cannot revive that download, since _busy
  // admits no new check until its task has reported.
  _shared->download_cancel = false;
  _downloading = true;
  QPointer<UpdateController> self(this);
  // The capture list is evaluated here on the UI thread, so the task works on its own copies of
  // the record, key and directory.
  run_detached("下载更新", [self, flags = _shared, record, key = _release_key, dir = desk::update_dir()] {
    auto progress = [self](qint64 done, qint64 total) {
      ui_post_to(self, [done, total](UpdateController* c) { emit c->update_progress(done, total); });
    };
    const desk::DownloadOutcome out = desk::download_release(
        record, dir, progress, [flags] { return flags->download_cancel.load(); }, key);
    ui_post_to(self, [record, out](UpdateController* c) { c->_finish_download(record, out.path, out.error); });
  });
}

void UpdateController::_finish_download(const QJsonObject& record, const QString& path, const QString& error) {
  // Cleared first so that the _settle at the end can free the tray entry. _busy stays on during
  // the boxes below, which keeps a new check out.
  _downloading = false;
  // Copied because detaching clears the member, and the dialog still has to be closed.
  QPointer<QDialog> dialog = _download_dialog;
  emit update_downloaded(path, error);
  // Detaching must come before close(): the handler would otherwise take the program's close for
  // the user's and set the cancel flag.
  if (_detach_download_dialog()) {
    // Still watched by the user: close the dialog and tell the outcome. A dialog closed by hand asked for
    // neither a message nor an installer.
    dialog->close();
    if (!error.isEmpty()) {
      QMessageBox::warning(_window, desk::APP_NAME, Zt::tr("更新失败: %1").arg(error));
    } else {
      _launch_installer(path, record);
    }
  }
  _settle();
}

void UpdateController::_apply_update_progress(qint64 done, qint64 total) {
  // Progress posted before the dialog went away can still arrive afterwards and is dropped here.
  if (!_download_progress) return;
  // 50 MB of 200 MB gives 25. The product is formed in 64 bits before the cast to int, and an
  // unknown total keeps the bar at 0.
  _download_progress->setValue(total > 0 ? static_cast<int>(done * 100 / total) : 0);
}

// Asks once more before the client gets closed; Cancel ends the attempt without a message. Only a
// started installer reaches installer_launched, while a refusal or failed launch leaves the client
// running.
void UpdateController::_launch_installer(const QString& path, const QJsonObject& record) {
  QMessageBox box(QMessageBox::Warning, Zt::tr("%1 · 准备升级").arg(desk::APP_NAME),
                  Zt::tr("将升级到 %1").arg(record.value("version").toString()), QMessageBox::Ok | QMessageBox::Cancel,
                  _window);
  box.setInformativeText(
      Zt::tr("升级过程中 Zintrail 会自动关闭, 安装完成后重新打开。\n正在加速的话, 连接会中断一次。"));
  box.setDefaultButton(QMessageBox::Ok);
  if (box.exec() != QMessageBox::Ok) return;
  // Reads the installer once more (a local file, bounded by the record's size) right before it runs.
  const desk::HandoverOutcome out = desk::hand_over_installer(path, record, run_installer, _release_key);
  switch (out.result) {
    case desk::HandoverOutcome::refused:
      desk::log_msg(QStringLiteral("[UPDATE] %1").arg(out.error));
      QMessageBox::warning(_window, desk::APP_NAME, Zt::tr("更新失败: %1").arg(out.error));
      return;
    case desk::HandoverOutcome::launch_failed:
      desk::log_msg(QStringLiteral("[UPDATE] 启动安装包失败: %1").arg(out.error));
      QMessageBox::warning(_window, desk::APP_NAME,
                           Zt::tr("无法启动安装包: %1\n\n请手动运行:\n%2").arg(out.error, path));
      return;
    case desk::HandoverOutcome::started:
      break;
  }
  desk::log_msg(QStringLiteral("[UPDATE] 已启动安装包 %1, 本进程将被安装器关闭").arg(path));
  emit installer_launched();
}

}  // namespace zdesk
