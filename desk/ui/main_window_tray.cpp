// The tray icon with its menu, hiding on close and on minimise, and quitting.
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWindowStateChangeEvent>

#include "app_icon.h"
#include "autostart.h"
#include "files.h"
#include "i18n.h"
#include "log.h"
#include "main_window.h"
#include "session_look.h"
#include "settings.h"
#include "status_poller.h"
#include "sysproxy.h"
#include "update_controller.h"

namespace zdesk {

void Zintrail::_build_tray() {
  if (_tray) return;
  _tray = new QSystemTrayIcon(create_app_icon(), this);
  _tray->setObjectName("trayIcon");
  _tray->setToolTip(desk::APP_NAME);
  // Without a parent the menu keeps the system's look: the window's style sheet would reach a child menu and
  // take its hover and keyboard highlight away.
  _tray_menu = std::make_unique<QMenu>();
  QMenu* menu = _tray_menu.get();
  menu->setObjectName("trayMenu");
  QAction* open = menu->addAction(Zt::tr("打开主界面"));
  _connection_action = menu->addAction(Zt::tr("开启游戏加速"));
  _connection_action->setObjectName("connection_action");
  connect(_connection_action, &QAction::triggered, this, &Zintrail::toggle_connection);
  _update_action = menu->addAction(Zt::tr("检查更新"));
  _update_action->setObjectName("update_action");
  _add_autostart_action(menu);
  _add_language_menu(menu);
  QAction* logs = menu->addAction(Zt::tr("打开日志文件夹"));
  logs->setObjectName("log_folder_action");
  connect(logs, &QAction::triggered, this, &Zintrail::_open_log_folder);
  QAction* quit = menu->addAction(Zt::tr("退出"));
  connect(open, &QAction::triggered, this, &Zintrail::show_from_tray);
  connect(_tray, &QSystemTrayIcon::messageClicked, this, &Zintrail::show_from_tray);
  _updates = new UpdateController(this, _tray, _update_action);
  connect(_update_action, &QAction::triggered, this, [this] { start_update_check(true); });
  connect(_updates, &UpdateController::message, this, &Zintrail::_set_detail);
  connect(_updates, &UpdateController::installer_launched, this, &Zintrail::exit_app);
  connect(quit, &QAction::triggered, this, &Zintrail::exit_app);
  _tray->setContextMenu(menu);
  connect(_tray, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason r) { _on_tray_activated(static_cast<int>(r)); });
  _tray->show();
}

// The session's own autostart entry is the setting: the check mark shows it afresh each time the menu opens.
void Zintrail::_add_autostart_action(QMenu* menu) {
  QAction* autostart = menu->addAction(Zt::tr("开机自动启动"));
  autostart->setObjectName("autostart_action");
  autostart->setCheckable(true);
  autostart->setChecked(desk::platform_autostart().enabled());
  connect(menu, &QMenu::aboutToShow, autostart, [autostart] {
    QSignalBlocker quiet(autostart);
    autostart->setChecked(desk::platform_autostart().enabled());
  });
  connect(autostart, &QAction::toggled, this, [autostart](bool on) {
    QString error;
    if (desk::platform_autostart().set_enabled(on, error)) return;
    desk::log_msg(QStringLiteral("开机自动启动设置失败: %1").arg(error));
    QSignalBlocker quiet(autostart);
    autostart->setChecked(!on);
  });
}

// The language is remembered and takes effect at the client's next start; each language is named in itself.
void Zintrail::_add_language_menu(QMenu* menu) {
  QMenu* languages = menu->addMenu(Zt::tr("语言"));
  languages->setObjectName("languageMenu");
  auto* group = new QActionGroup(languages);
  const std::pair<QString, QString> choices[] = {{QString(), Zt::tr("跟随系统")},
                                                 {QStringLiteral("zh"), QStringLiteral("中文")},
                                                 {QStringLiteral("en"), "English"}};
  const QString saved = saved_language_choice();
  for (const auto& [code, label] : choices) {
    QAction* a = languages->addAction(label);
    a->setObjectName(QStringLiteral("language_%1").arg(code.isEmpty() ? QStringLiteral("system") : code));
    a->setCheckable(true);
    a->setChecked(code == saved);
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this, code = code] {
      save_language_choice(code);
      _set_detail(Zt::tr("界面语言将在下次启动客户端时生效。"));
    });
  }
}

// The client's log and, for the packaged backend, its run directory ("backend") live in the data directory.
void Zintrail::_open_log_folder() {
  desk::ensure_auth_dir();
  const QUrl folder = QUrl::fromLocalFile(desk::AUTH_DIR());
  desk::log_msg(QStringLiteral("打开日志文件夹: %1").arg(folder.toLocalFile()));
  QDesktopServices::openUrl(folder);
}

void Zintrail::_sync_tray() {
  if (!_tray) return;
  const TrayLook look = tray_look(state(), _controller->health());
  if (look != _tray_look || _tray->property("trayLook").isNull()) {
    _tray_look = look;
    _tray->setIcon(tray_icon(create_app_icon(), look));
    _tray->setProperty("trayLook", static_cast<int>(look));
  }
  const TrayAction action = tray_connection_action(state());
  _connection_action->setText(action.text);
  _connection_action->setEnabled(action.enabled && !_starting);
}

void Zintrail::start_update_check(bool manual) { _updates->start_update_check(manual); }

void Zintrail::_on_tray_activated(int reason) {
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_from_tray();
}

void Zintrail::show_from_tray() {
  show();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

// With a tray the window only hides; without one (plain GNOME) a hidden window could never come back, so closing
// quits and minimising minimises.
void Zintrail::closeEvent(QCloseEvent* event) {
  if (_quitting) {
    event->accept();
    return;
  }
  event->ignore();
  if (!tray_available()) {
    exit_app();
    return;
  }
  hide();
}

void Zintrail::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_available()) {
    event->ignore();
    // Hiding inside the state change confuses some window managers; do it once the event is done.
    QTimer::singleShot(0, this, &QWidget::hide);
    return;
  }
  QMainWindow::changeEvent(event);
}

void Zintrail::exit_app() {
  _poller->stop();
  desk::set_system_proxy(false);
  if (_tray) _tray->hide();
  // exit() rather than quit(): a quit request asks every window to close, and this one only ever hides.
  _quitting = true;
  QApplication::exit(0);
}

}  // namespace zdesk
