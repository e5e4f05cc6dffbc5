#include "update_controller.h"

#include <QAction>
#include <QDialog>
#include <QDir>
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

struct UpdateController::Shared {
  std::atomic<bool> update_busy{false};      // set on the UI thread, cleared by the check's task
  std::atomic<bool> download_cancel{false};  // written on the UI thread, read by the download task per chunk
};

namespace {

// The download dialog: closing it by its own close button (or Esc) is the user walking away from it.
class DownloadDialog : public QDialog {
 public:
  std::function<void()> on_user_close;
  using QDialog::QDialog;
  void reject() override {
    if (on_user_close) on_user_close();
    QDialog::reject();
  }
};

QString update_dir() {
  const QByteArray temp = qgetenv("TEMP");
  const QString parent = temp.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(temp);
  return QDir(parent).filePath("Zintrail-update");
}

}  // namespace

UpdateController::UpdateController(QWidget* window, QSystemTrayIcon* tray, QAction* action)
    : QObject(window), _window(window), _tray(tray), _action(action), _shared(std::make_shared<Shared>()) {
  setObjectName("updateController");
  connect(this, &UpdateController::update_ready, this, &UpdateController::_apply_update_ready);
  connect(this, &UpdateController::update_progress, this, &UpdateController::_apply_update_progress);
  connect(this, &UpdateController::update_error, this, &UpdateController::_apply_update_error);
}

UpdateController::~UpdateController() = default;

void UpdateController::_set_update_enabled(bool on) {
  if (_action) _action->setEnabled(on);
}

void UpdateController::start_update_check(bool manual) {
  if (_package_managed) {
    // The package's repository brings new versions; a downloaded installer could not be used here.
    if (manual) emit message(Zt::tr("本平台的 Zintrail 通过系统的软件包管理器更新（如 apt upgrade）。"));
    return;
  }
  if (_shared->update_busy.exchange(true)) return;
  _set_update_enabled(false);
  QPointer<UpdateController> self(this);
  auto flags = _shared;
  run_detached("检查更新", [self, flags, manual] {
    std::optional<QJsonObject> record;
    QString refusal;
    try {
      record = desk::fetch_latest_release(10, &refusal);
    } catch (const std::exception& e) {
      desk::log_msg(QStringLiteral("[UPDATE] 检查异常: %1").arg(QString::fromUtf8(e.what())));
    }
    flags->update_busy = false;
    const QString version = record ? record->value("version").toString() : QString();
    if (record && desk::is_newer(version, desk::APP_VERSION)) {
      ui_post_to(self, [r = *record, manual](UpdateController* c) { emit c->update_ready(r, manual); });
    } else if (manual) {
      QString text =
          record ? Zt::tr("当前已是最新版本 (%1)").arg(desk::APP_VERSION) : Zt::tr("无法获取版本信息, 请稍后再试");
      if (!refusal.isEmpty()) text = refusal;  // a release was found but may not be installed: say why
      ui_post_to(self, [text](UpdateController* c) { emit c->update_error(text); });
    } else {
      ui_post_to(self, [](UpdateController* c) { c->_set_update_enabled(true); });
    }
  });
}

void UpdateController::_apply_update_error(const QString& text) {
  _set_update_enabled(true);
  emit message(text);
  desk::log_msg(QStringLiteral("[UPDATE] %1").arg(text));
}

void UpdateController::_apply_update_ready(const QJsonObject& record, bool manual) {
  _set_update_enabled(true);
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
  if (box.clickedButton() == now) _begin_update(record);
}

void UpdateController::_detach_download_dialog() {
  _download_progress = nullptr;
  if (_download_conn) disconnect(_download_conn);
  _download_conn = {};
}

void UpdateController::_begin_update(const QJsonObject& record) {
  _set_update_enabled(false);
  const QString version = record.value("version").toString();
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
  _download_progress = bar;
  _shared->download_cancel = false;
  auto flags = _shared;
  connect(cancel, &QPushButton::clicked, dialog, [flags, label, cancel] {
    flags->download_cancel = true;
    label->setText(Zt::tr("正在取消 ..."));
    cancel->hide();
    cancel->deleteLater();
  });
  dialog->on_user_close = [this, flags] {
    flags->download_cancel = true;
    _detach_download_dialog();
  };
  _download_conn = connect(this, &UpdateController::update_downloaded, this,
                           [this, dialog, record](const QString& path, const QString& error) {
                             _detach_download_dialog();
                             dialog->on_user_close = nullptr;
                             dialog->close();
                             if (!error.isEmpty()) {
                               QMessageBox::warning(_window, desk::APP_NAME, Zt::tr("更新失败: %1").arg(error));
                               _set_update_enabled(true);
                             } else {
                               _launch_installer(path, record);
                             }
                           });
  dialog->show();

  QPointer<UpdateController> self(this);
  const QString dir = update_dir();
  run_detached("下载更新", [self, flags, record, dir] {
    auto progress = [self](qint64 done, qint64 total) {
      ui_post_to(self, [done, total](UpdateController* c) { emit c->update_progress(done, total); });
    };
    const desk::DownloadOutcome out =
        desk::download_release(record, dir, progress, [flags] { return flags->download_cancel.load(); });
    ui_post_to(self, [out](UpdateController* c) {
      const bool attached = static_cast<bool>(c->_download_conn);
      emit c->update_downloaded(out.path, out.error);
      if (!attached) c->_set_update_enabled(true);
    });
  });
}

void UpdateController::_apply_update_progress(qint64 done, qint64 total) {
  if (!_download_progress) return;
  _download_progress->setValue(total > 0 ? static_cast<int>(done * 100 / total) : 0);
}

void UpdateController::_launch_installer(const QString& path, const QJsonObject& record) {
  QMessageBox box(QMessageBox::Warning, Zt::tr("%1 · 准备升级").arg(desk::APP_NAME),
                  Zt::tr("将升级到 %1").arg(record.value("version").toString()), QMessageBox::Ok | QMessageBox::Cancel,
                  _window);
  box.setInformativeText(
      Zt::tr("升级过程中 Zintrail 会自动关闭, 安装完成后重新打开。\n正在加速的话, 连接会中断一次。"));
  box.setDefaultButton(QMessageBox::Ok);
  if (box.exec() != QMessageBox::Ok) {
    _set_update_enabled(true);
    return;
  }
  std::string error;
  if (!os::open_with_default_program(path.toStdString(), error)) {
    const QString err = QString::fromStdString(error);
    desk::log_msg(QStringLiteral("[UPDATE] 启动安装包失败: %1").arg(err));
    QMessageBox::warning(_window, desk::APP_NAME, Zt::tr("无法启动安装包: %1\n\n请手动运行:\n%2").arg(err, path));
    _set_update_enabled(true);
    return;
  }
  desk::log_msg(QStringLiteral("[UPDATE] 已启动安装包 %1, 本进程将被安装器关闭").arg(path));
  emit installer_launched();
}

}  // namespace zdesk
