// The main window with real widgets against a scripted backend on loopback.
#include "main_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>

#include "app_icon.h"
#include "settings.h"
#include "testing/ui_env.h"
#include "toggle_button.h"
#include "tray_notify.h"

namespace zdesk {
namespace {

using uitest::ui;
using uitest::wait_until;

// One tray notification as the sink receives it, kept in order so that a test can check the latest
// one or the total number.
struct Shown {
  QString title, text;
  bool warn;
};

// Gives each test a window whose status timer is stopped, and collects tray notifications in
// `shown` instead of displaying them.
class MainWindowTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    tray_notify_set_sink([this](const QString& t, const QString& x, bool w) { shown.push_back({t, x, w}); });
  }
  // The sign-in fields are set after construction without refreshing the labels; a test that needs
  // the subscription shown calls update_subscription_ui() itself.
  std::unique_ptr<Zintrail> make_window(bool signed_in = true) {
    auto w = std::make_unique<Zintrail>();
    ui(*w).poller->stop();  // tests drive the poll themselves
    if (signed_in) {
      w->subscription_type = QStringLiteral("pro");
      w->saved_token = "tok-123";
    }
    return w;
  }
  // Counts matches in the whole log, so a test that repeats an action has to expect the running
  // total.
  int log_count(const QString& needle) const { return static_cast<int>(log_text().count(needle)); }
  std::vector<Shown> shown;
};

// Checks a fresh window before sign-in is evaluated. The state is still disconnected, because it
// is update_subscription_ui() that turns a missing subscription into unauthorized.
TEST_F(MainWindowTest, LayoutTextsSizesAndStyles) {
  auto w = make_window(false);
  EXPECT_EQ(w->windowTitle(), "Zintrail 正式版 2.5");
  EXPECT_EQ(w->width(), 430);
  // An upper bound rather than an exact value, since the height is reduced on a screen with less
  // free space.
  EXPECT_LE(w->height(), 760);
  EXPECT_EQ(ui(*w).sub_label->text(), "订阅: 未认证");
  EXPECT_EQ(ui(*w).online_badge->text(), "●  离线");
  EXPECT_EQ(ui(*w).up_label->text(), "↑  0 B/s");
  EXPECT_EQ(ui(*w).down_label->text(), "↓  0 B/s");
  EXPECT_EQ(ui(*w).delay_label->text(), "延迟  --");
  EXPECT_TRUE(ui(*w).up_label->styleSheet().contains("background:#1b202a"));
  EXPECT_EQ(ui(*w).status_label->text(), "未连接");
  EXPECT_EQ(ui(*w).main_button->text(), "开启");
  // The button draws a short word but keeps the full action as its logical text; the two must not
  // be mixed up when comparing.
  EXPECT_EQ(ui(*w).main_button->logical_text(), "开启游戏加速");
  EXPECT_EQ(ui(*w).main_button->size(), QSize(394, 62));
  EXPECT_EQ(ui(*w).main_button->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(ui(*w).detail->isReadOnly());
  EXPECT_GE(ui(*w).detail->minimumHeight(), 64);
  // The window has not been shown, so isVisible() would be false for each child. isVisibleTo()
  // tells whether the button would appear if the window did.
  EXPECT_FALSE(ui(*w).repair_button->isVisibleTo(w.get()));
  EXPECT_EQ(ui(*w).repair_button->text(), "重置连接");
  // The backend here is not elevated, so the default-mode step picks split with its hint.
  EXPECT_EQ(ui(*w).mode_hint->text(), "分流模式 · 游戏走隧道加速，普通流量保持直连");
  EXPECT_EQ(ui(*w).version_label->text(), "正式版 v2.5");
  EXPECT_TRUE(ui(*w).version_label->styleSheet().contains("#8a94a6"));
  // The box holds both modes even while it is hidden, and the item data, not the translated text,
  // carries the mode name.
  ASSERT_EQ(ui(*w).mode_combo->count(), 2);
  EXPECT_EQ(ui(*w).mode_combo->itemText(0), "分流模式（游戏走隧道）");
  EXPECT_EQ(ui(*w).mode_combo->itemData(1).toString(), "full");
  EXPECT_FALSE(ui(*w).mode_combo->isVisibleTo(w.get()));
  // The hint follows the mode the user picks.
  ui(*w).mode_combo->setCurrentIndex(1);
  EXPECT_EQ(ui(*w).mode_hint->text(), "全局模式: 游戏走隧道加速，其余直连");
  ui(*w).mode_combo->setCurrentIndex(0);
  EXPECT_EQ(ui(*w).mode_hint->text(), "分流模式 · 游戏走隧道加速，普通流量保持直连");
  EXPECT_EQ(w->selected_mode(), "split");
  EXPECT_EQ(ui(*w).poller->interval_ms(), 2000);
  EXPECT_EQ(w->state(), VpnState::DISCONNECTED);
  EXPECT_TRUE(w->styleSheet().contains("background:#0b0e14"));
  ASSERT_NE(ui(*w).tray, nullptr);
  EXPECT_EQ(ui(*w).tray->toolTip(), "Zintrail - 未连接");
  const auto actions = ui(*w).tray->contextMenu()->actions();
  // Later checks index this list, so the count is asserted first; a new menu entry has to be added
  // here in its place.
  ASSERT_EQ(actions.size(), 7);
  EXPECT_EQ(actions[0]->text(), "打开主界面");
  EXPECT_EQ(actions[1]->text(), "开启游戏加速");
  EXPECT_EQ(actions[2]->text(), "检查更新");
  EXPECT_EQ(actions[3]->text(), "开机自动启动");
  EXPECT_EQ(actions[4]->text(), "语言");
  ASSERT_NE(actions[4]->menu(), nullptr);
  EXPECT_EQ(actions[4]->menu()->actions().size(), 3);
  EXPECT_EQ(actions[5]->text(), "打开日志文件夹");
  EXPECT_EQ(actions[6]->text(), "退出");
  // The menu is no child of the window: the window's style sheet does not reach it.
  EXPECT_EQ(ui(*w).tray->contextMenu()->parent(), nullptr);
  EXPECT_TRUE(ui(*w).tray->contextMenu()->styleSheet().isEmpty());
}

// The tray connects and disconnects, and its icon tells off, connecting, accelerated and direct apart.
TEST_F(MainWindowTest, TrayFollowsTheConnection) {
  auto w = make_window();
  w->update_subscription_ui();
  // The 200 ms delay leaves time to check the connecting look before the answer turns it into
  // accelerated.
  backend_->set_start({{"success", true}, {"message", "内核已启动"}}, 200);
  backend_->set_stop({{"success", true}});
  QAction* action = ui(*w).connection_action;
  // The tray icon stores its look as an int property, which is compared here because the drawn
  // icon itself is hard to compare.
  auto look = [&] { return static_cast<TrayLook>(ui(*w).tray->property("trayLook").toInt()); };
  EXPECT_EQ(look(), TrayLook::off);
  action->trigger();
  EXPECT_EQ(w->state(), VpnState::CONNECTING);
  EXPECT_EQ(look(), TrayLook::connecting);
  EXPECT_EQ(action->text(), "取消连接");
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTED; }));
  EXPECT_EQ(look(), TrayLook::accelerated);
  EXPECT_EQ(action->text(), "关闭游戏加速");
  // The session stays connected, but the channel is reported as direct, so the icon and the status
  // text must stop claiming acceleration.
  emit ui(*w).poller->status_done({{"success", true}, {"corvex", true}, {"mode", "split"}, {"chan_mode", "direct"}});
  EXPECT_EQ(look(), TrayLook::direct);
  EXPECT_EQ(ui(*w).status_label->text(), "已连接 · 直连（未加速）");
  action->trigger();
  // A disconnect in progress cannot be cancelled, so the entry stays disabled until the backend
  // has answered.
  EXPECT_FALSE(action->isEnabled()) << "disconnecting";
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECTED; }));
  EXPECT_EQ(look(), TrayLook::off);

  // Clicking a notification brings the window back.
  w->hide();
  emit ui(*w).tray->messageClicked();
  EXPECT_TRUE(w->isVisible());
}

// The tray's autostart item writes and removes the session's autostart entry; it starts unchecked.
TEST_F(MainWindowTest, TrayAutostartItemFollowsTheSessionEntry) {
  // Points the configuration directory at the temporary one, so the test does not touch the
  // autostart entry of the user who runs it.
  env_.set("XDG_CONFIG_HOME", tmp_.path() + "/config");
  const QString entry = tmp_.path() + "/config/autostart/zintrail-desk.desktop";
  auto w = make_window();
  QAction* item = nullptr;
  // Finds the entry by object name, which does not change with the language or the order of the
  // menu.
  for (QAction* a : ui(*w).tray->contextMenu()->actions())
    if (a->objectName() == "autostart_action") item = a;
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isCheckable());
  EXPECT_FALSE(item->isChecked());

  item->trigger();
  EXPECT_TRUE(item->isChecked());
  EXPECT_TRUE(QFile::exists(entry));

  QFile::remove(entry);  // removed behind the client's back: the menu shows it when it next opens
  // Emitting the signal runs the refresh that happens when the menu opens, without displaying a
  // menu.
  emit ui(*w).tray->contextMenu()->aboutToShow();
  EXPECT_FALSE(item->isChecked());
  EXPECT_FALSE(QFile::exists(entry)) << "refreshing the mark does not write";

  QFile blocker(tmp_.path() + "/config/autostart");
  // With a plain file in place of the directory, the entry cannot be created whatever the
  // permissions are, so the failure also occurs for a root user.
  QDir(tmp_.path() + "/config/autostart").removeRecursively();
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the directory should be
  blocker.close();
  // Triggering a checkable action checks it first; after the failed write the client has to take
  // the mark back.
  item->trigger();
  EXPECT_FALSE(item->isChecked()) << "a refused write leaves it off";
  EXPECT_TRUE(log_text().contains("开机自动启动设置失败: "));
}

TEST_F(MainWindowTest, TestEditionLabels) {
  env_.set("ZDESK_SIMULATE", "yes");
  // The edition is read from the settings when the window is built, so the reload comes before
  // make_window().
  desk::reload_settings();
  auto w = make_window();
  EXPECT_EQ(w->windowTitle(), "Zintrail 测试版 2.5");
  EXPECT_EQ(ui(*w).version_label->text(), "测试版 v2.5");
  EXPECT_TRUE(ui(*w).version_label->styleSheet().contains("#c47a20"));
}

// Goes through the states by force, each row giving the texts and whether the main and repair
// buttons can be used. Forcing skips the transition rules, so the rows can stand in any order.
TEST_F(MainWindowTest, EveryStateShowsItsLook) {
  auto w = make_window();
  struct Case {
    VpnState s;
    const char *status, *shown, *badge;
    bool enabled, repair;
  };
  // Connecting and reconnecting share the cancel button and the badge. Disconnecting and
  // unauthorized disable the main button, and disconnect error is the one row that offers the
  // repair.
  const Case cases[] = {
      {VpnState::CONNECTING, "连接中", "取消", "●  连接中", true, false},
      {VpnState::CONNECTED, "已连接", "关闭", "●  在线", true, false},
      {VpnState::DISCONNECTING, "断开中", "正在断开…", "●  断开中", false, false},
      {VpnState::RECONNECTING, "重连中", "取消", "●  连接中", true, false},
      {VpnState::CONNECTION_FAILED, "连接失败", "重试", "●  离线", true, false},
      {VpnState::DISCONNECT_ERROR, "断开失败", "重试", "●  离线", true, true},
      {VpnState::UNAUTHORIZED, "未认证", "开启", "●  离线", false, false},
      {VpnState::DISCONNECTED, "未连接", "开启", "●  离线", true, false},
  };
  for (const Case& c : cases) {
    w->set_vpn_state(c.s, true);
    EXPECT_EQ(ui(*w).status_label->text(), c.status);
    // Colours are compared with state_look(), so this checks that the window applies the look of
    // the state and not which colour it is.
    EXPECT_EQ(ui(*w).status_label->styleSheet(), QStringLiteral("color:%1;").arg(state_look(c.s).status_colour));
    EXPECT_EQ(ui(*w).main_button->text(), c.shown);
    EXPECT_EQ(ui(*w).main_button->isEnabled(), c.enabled);
    EXPECT_EQ(ui(*w).main_button->styleSheet(), QString::fromStdString(button_style(state_look(c.s))));
    EXPECT_EQ(ui(*w).repair_button->isVisibleTo(w.get()), c.repair);
    EXPECT_EQ(ui(*w).online_badge->text(), c.badge);
    EXPECT_EQ(ui(*w).tray->toolTip(), QStringLiteral("Zintrail - %1").arg(c.status));
  }
}

TEST_F(MainWindowTest, IllegalChangeIsLoggedAndDisconnectingIgnoresTheButton) {
  auto w = make_window();
  w->set_vpn_state(VpnState::CONNECTED, true);
  // Without the force flag the transition rules apply: connected to connecting is refused, the
  // call returns false and the state stays.
  EXPECT_FALSE(w->set_vpn_state(VpnState::CONNECTING));
  EXPECT_EQ(log_count("忽略非法状态转换: CONNECTED -> CONNECTING"), 1);
  w->set_vpn_state(VpnState::DISCONNECTING, true);
  ui(*w).main_button->click();
  EXPECT_EQ(w->state(), VpnState::DISCONNECTING);
  // A request would be sent in the background, so the test gives one 100 ms to arrive before it
  // checks that there was none.
  QTest::qWait(100);
  EXPECT_EQ(backend_->stub().count("/api/start") + backend_->stub().count("/api/stop"), 0)
      << "the click started nothing";
}

// Follows a successful connect through the window, the saved mode, the notification and the body
// of the request that was sent.
TEST_F(MainWindowTest, ConnectSucceedsAndSwitchesEverythingOn) {
  backend_->set_start({{"success", true},
                       {"message", "加速已开启 (wg)"},
                       {"node", QJsonObject{{"name", "Tokyo-1"}, {"region", "jp"}, {"endpoint", "1.2.3.4:51820"}}}});
  auto w = make_window();
  // Stamped with the current time, so the cache is fresh and its single game goes along with the
  // start request.
  w->set_games_cache(monotonic_s(), QJsonArray{QJsonObject{{"process", "game.exe"}}});
  ui(*w).main_button->click();
  EXPECT_EQ(w->state(), VpnState::CONNECTING);
  // Checked without waiting: the click itself sets the state and the text, and the request follows
  // in the background.
  EXPECT_EQ(ui(*w).detail->toPlainText(), "正在连接服务器...");
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTED; }));
  EXPECT_TRUE(w->is_running());
  EXPECT_EQ(ui(*w).detail->toPlainText(), "加速已开启 (wg)");
  // The name comes from the start answer; no node list was given to this window.
  EXPECT_EQ(w->connected_node_record().value("name").toString(), "Tokyo-1");
  EXPECT_EQ(ui(*w).online_badge->text(), "●  在线");
  QFile mode(data_dir() + "/mode.txt");
  ASSERT_TRUE(mode.open(QIODevice::ReadOnly));
  EXPECT_EQ(mode.readAll(), "split");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().title, "Zintrail · 加速已开启");
  // The list is kept in a local variable because the iterator found below points into it.
  const auto reqs = backend_->stub().requests();
  auto start = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.target == "/api/start"; });
  ASSERT_NE(start, reqs.end());
  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(start->body)).object();
  EXPECT_EQ(body.value("mode").toString(), "split");
  EXPECT_EQ(body.value("token").toString(), "tok-123");
  EXPECT_EQ(body.value("games").toArray().size(), 1);
}

TEST_F(MainWindowTest, StaleGamesCacheIsNotSent) {
  auto w = make_window();
  // One second past the allowed age, the smallest whole step at which the cache counts as stale.
  w->set_games_cache(monotonic_s() - desk::GAMES_CACHE_TTL - 1, QJsonArray{QJsonObject{{"process", "x.exe"}}});
  ui(*w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTED; }));
  for (const auto& r : backend_->stub().requests()) {
    if (r.target == "/api/start") {
      // The key is left out altogether; an empty list would also fail here, since it could be read
      // as "no games".
      EXPECT_EQ(r.body.find("games"), std::string::npos) << r.body;
    }
  }
}

// A refusal from the backend ends in the failed state with the backend's own text, and the main
// button offers a retry.
TEST_F(MainWindowTest, RefusedConnectShowsTheBackendError) {
  backend_->set_start({{"success", false}, {"error", "缺少 token"}});
  auto w = make_window();
  ui(*w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTION_FAILED; }));
  EXPECT_EQ(ui(*w).detail->toPlainText(), "缺少 token");
  EXPECT_EQ(ui(*w).main_button->text(), "重试");
  EXPECT_FALSE(w->is_running());
}

TEST_F(MainWindowTest, CancelWinsOverALateAnswer) {
  backend_->set_start({{"success", true}, {"message", "迟到的成功"}}, 700);
  auto w = make_window();
  w->autoconnect_if_idle();
  ASSERT_EQ(w->state(), VpnState::CONNECTING);
  // Waits until the backend has the request, so the cancel really meets a start that can no longer
  // be withdrawn.
  ASSERT_TRUE(wait_until([&] { return backend_->stub().count("/api/start") == 1; }));
  ui(*w).main_button->click();  // cancel while the start request is on its way
  EXPECT_EQ(w->state(), VpnState::DISCONNECTED);
  EXPECT_EQ(ui(*w).detail->toPlainText(), "已取消连接");
  // The late success still puts its message in the detail box, which shows that the answer was
  // handled; the state and the running flag must nevertheless stay as the cancel left them.
  ASSERT_TRUE(wait_until([&] { return ui(*w).detail->toPlainText() == "迟到的成功"; }));
  EXPECT_EQ(w->state(), VpnState::DISCONNECTED);
  EXPECT_FALSE(w->is_running());
  EXPECT_EQ(log_count("自动连接第"), 0) << "a cancelled automatic connect is not retried";
  ui(*w).poller->poll();
  EXPECT_TRUE(ui(*w).poller->in_flight()) << "after a cancel nothing holds the poll";
  ASSERT_TRUE(wait_until([&] { return !ui(*w).poller->in_flight(); }));
}

TEST_F(MainWindowTest, AutomaticConnectRetriesThreeTimesThenWarns) {
  // Nothing is expected to listen on port 1, so each attempt is refused quickly instead of running
  // into a timeout.
  env_.set("ZDESK_API", "http://127.0.0.1:1");  // no backend at all
  desk::reload_settings();
  auto w = make_window();
  // Short pauses replace the normal ones. Three pauses give three logged failures, and the attempt
  // after the last pause ends in the warning instead of a fourth line.
  w->set_autoconnect_backoffs({30, 60, 120});
  w->autoconnect_if_idle();
  ASSERT_TRUE(wait_until([&] { return !shown.empty(); }, 15000));
  EXPECT_EQ(w->state(), VpnState::CONNECTION_FAILED);
  EXPECT_EQ(log_count("自动连接第 1 次失败("), 1);
  EXPECT_EQ(log_count("自动连接第 2 次失败("), 1);
  EXPECT_EQ(log_count("自动连接第 3 次失败("), 1);
  EXPECT_EQ(log_count("自动连接第 4 次"), 0);
  // One notification for the whole series: the failures in between are just logged.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Zintrail · 自动连接");
  EXPECT_TRUE(shown[0].text.startsWith("自动连接失败，请手动连接 ("));
  EXPECT_TRUE(shown[0].warn);
  // The series is over: a later automatic connect retries from the first pause again.
  w->autoconnect_if_idle();
  // The log still holds the first series, so the third failure of the new series is its second
  // occurrence.
  ASSERT_TRUE(wait_until([&] { return log_count("自动连接第 3 次失败(") == 2; }, 15000));
  EXPECT_EQ(log_count("自动连接第 1 次失败("), 2);
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTION_FAILED; }));
  EXPECT_EQ(log_count("自动连接第 4 次"), 0);
}

// Tries the two obstacles separately: a window without a token, then one that is already
// connected. In both the call must leave the state alone.
TEST_F(MainWindowTest, AutomaticConnectNeedsAnIdleSignedInWindow) {
  auto w = make_window();
  w->saved_token.clear();
  w->autoconnect_if_idle();
  EXPECT_EQ(w->state(), VpnState::DISCONNECTED);
  w->saved_token = "tok";
  w->set_vpn_state(VpnState::CONNECTED, true);
  w->autoconnect_if_idle();
  EXPECT_EQ(w->state(), VpnState::CONNECTED);
  QTest::qWait(100);
  EXPECT_EQ(backend_->stub().count("/api/start"), 0);
}

// Covers the way out of a failed disconnect: a repair that fails, one that succeeds, and then an
// ordinary disconnect for comparison.
TEST_F(MainWindowTest, DisconnectFailureOffersRepair) {
  auto w = make_window();
  w->set_vpn_state(VpnState::CONNECTED, true);
  w->set_running(true);
  // The answer carries no error text, so the window shows its own general message.
  backend_->set_stop({{"success", false}});
  ui(*w).main_button->click();
  EXPECT_EQ(w->state(), VpnState::DISCONNECTING);
  EXPECT_EQ(ui(*w).detail->toPlainText(), "正在断开服务器...");
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECT_ERROR; }));
  EXPECT_EQ(ui(*w).detail->toPlainText(), "断开失败");
  // A refused stop means that the engine may still be running, so the running flag is kept.
  EXPECT_TRUE(w->is_running());
  EXPECT_TRUE(ui(*w).repair_button->isVisibleTo(w.get()));

  backend_->set_repair({{"success", false}, {"error", "路由表被锁定"}});
  ui(*w).repair_button->click();
  EXPECT_FALSE(ui(*w).repair_button->isEnabled());
  EXPECT_EQ(ui(*w).detail->toPlainText(), "正在修复网络...");
  ASSERT_TRUE(wait_until([&] { return ui(*w).repair_button->isEnabled(); }));
  EXPECT_EQ(ui(*w).detail->toPlainText(), "路由表被锁定");
  // A failed repair leaves the error state in place, so the repair button stays available for
  // another try.
  EXPECT_EQ(w->state(), VpnState::DISCONNECT_ERROR);

  backend_->set_repair({{"success", true}});
  ui(*w).repair_button->click();
  // A successful repair counts as a completed disconnect: the error state ends and the running
  // flag is cleared.
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECTED; }));
  EXPECT_EQ(ui(*w).detail->toPlainText(), "网络已修复");
  EXPECT_FALSE(w->is_running());

  w->set_vpn_state(VpnState::CONNECTED, true);
  backend_->set_stop({{"success", true}});
  ui(*w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECTED; }));
  EXPECT_EQ(ui(*w).detail->toPlainText(), "已断开");
  EXPECT_TRUE(w->connected_node_record().isEmpty());
}

// system_dirty() is static and needs no connection; it must report nothing to clean up in this
// environment, with the simulation switched on or off.
TEST_F(MainWindowTest, DirtyCheckIsCleanHereAndUnderSimulate) {
  auto w = make_window();
  EXPECT_FALSE(ConnectionController::system_dirty());
  env_.set("ZDESK_SIMULATE", "YES");
  EXPECT_FALSE(ConnectionController::system_dirty());
}

// update_subscription_ui() moves the state in both directions: no subscription disables the
// connect button, and a subscription set later returns the window to disconnected.
TEST_F(MainWindowTest, SubscriptionDecidesBetweenUnauthorizedAndDisconnected) {
  auto w = make_window(false);
  w->update_subscription_ui();
  EXPECT_EQ(ui(*w).sub_label->text(), "未认证");
  EXPECT_EQ(w->state(), VpnState::UNAUTHORIZED);
  EXPECT_FALSE(ui(*w).main_button->isEnabled());
  w->subscription_type = QStringLiteral("已保存");
  w->update_subscription_ui();
  EXPECT_EQ(ui(*w).sub_label->text(), "订阅: 已保存");
  EXPECT_EQ(w->state(), VpnState::DISCONNECTED);
}

TEST_F(MainWindowTest, CloseAndMinimiseHideTheWindow) {
  auto w = make_window();
  // Replaces the desktop's answer, so the result does not depend on whether the machine running
  // the test has a tray.
  w->tray_available = [] { return true; };
  ui(*w).poller->start();
  w->show();
  ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
  w->close();
  EXPECT_FALSE(w->isVisible());
  // Closing to the tray just hides the window; polling goes on so that the tray icon stays
  // current.
  EXPECT_TRUE(ui(*w).poller->active());
  w->show_from_tray();
  EXPECT_TRUE(w->isVisible());
  w->showMinimized();
  // Minimising reaches the window as a state change event that may be handled later, hence the
  // wait instead of a direct check.
  ASSERT_TRUE(wait_until([&] { return !w->isVisible(); }));
  w->show_from_tray();
  // A quit requested before exec() runs has no effect, so the zero timer delays the exit until the
  // event loop is running.
  QTimer::singleShot(0, w.get(), &Zintrail::exit_app);
  QTimer guard;  // a quit that hangs fails the test
  guard.setSingleShot(true);
  // Exit code 7 differs from the 0 of a normal quit, so a hang shows up as a wrong return value
  // after 5 s.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(5000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(ui(*w).poller->active());
  EXPECT_FALSE(ui(*w).tray->isVisible());
}

TEST_F(MainWindowTest, WithoutATrayCloseQuitsAndMinimiseOnlyMinimises) {
  auto w = make_window();
  w->tray_available = [] { return false; };
  w->show();
  ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
  w->showMinimized();
  // Two rounds, so that a hide posted while the first round handles the minimising would also have
  // run before visibility is checked.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(w->isVisible()) << "a minimised window stays reachable from the task bar";
  w->showNormal();
  proxy_->server = desk::PROXY_SERVER;  // connected: quitting puts the user's proxy back
  // Close has to come from inside the event loop, because without a tray it ends the application
  // and exec() must return.
  QTimer::singleShot(0, w.get(), [&] { w->close(); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(5000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(ui(*w).poller->active());
  // No proxy of the user was saved before, so putting it back means that no proxy is set.
  EXPECT_TRUE(proxy_->server.isEmpty());
}

TEST(WindowFit, NeverTallerThanTheFreeHeight) {
  struct Case {
    int available, minimum, height;
  };
  // The rows agree with taking 40 pixels off the free height and keeping the result between 240
  // and 760: 688 gives 648 and 1040 gives 760. The minimum is 560 or the height, whichever is
  // smaller, so 501 gives 461 for both.
  const Case cases[] = {
      {1040, 560, 760},  // 1920 x 1080 at 100 % with a panel
      {688, 560, 648},   // 1920 x 1080 at 150 %
      {501, 461, 461},   // 1280 x 800 at 150 % (533 logical) with a panel: the content scrolls
      {100, 240, 240},   // nonsense from the platform: still a usable window
  };
  for (const Case& c : cases) {
    const WindowHeights h = fit_window_height(c.available);
    EXPECT_EQ(h.minimum, c.minimum) << c.available;
    EXPECT_EQ(h.height, c.height) << c.available;
  }
}

TEST_F(MainWindowTest, ResizableWithAMinimumThatFitsSmallScreens) {
  auto w = make_window();
  // Equal minimum and maximum heights would make the window fixed, so this shows that it can be
  // resized vertically.
  EXPECT_LT(w->minimumSize().height(), w->maximumSize().height());
  // 1920 x 1080 at 150 % is 1280 x 720 logical, 1366 x 768 at 100 % a little more; a panel (32) and a title bar
  // (40) leave 648 pixels.
  EXPECT_LE(w->minimumSize().height(), 720 - 32 - 40);
  EXPECT_LE(w->minimumSize().width(), 1280);
  // If the content needed more than the window's minimum, the layout would squeeze or cut it at
  // the smallest size.
  EXPECT_LE(w->centralWidget()->minimumSizeHint().height(), w->minimumSize().height());
  w->resize(w->minimumSize());
  w->show();
  // Layouts are applied while events are processed, so positions read before this could be those
  // of the old size.
  QCoreApplication::processEvents();
  const QRect area = w->centralWidget()->rect();
  for (QWidget* part : {static_cast<QWidget*>(ui(*w).main_button), static_cast<QWidget*>(ui(*w).version_label),
                        static_cast<QWidget*>(ui(*w).mode_hint), static_cast<QWidget*>(ui(*w).status_label)}) {
    // A part's own position is relative to its parent, so it is mapped to the central widget
    // before the two rectangles are compared.
    const QRect r(part->mapTo(w->centralWidget(), QPoint(0, 0)), part->size());
    EXPECT_TRUE(area.contains(r)) << part->metaObject()->className();
  }
  EXPECT_EQ(ui(*w).main_button->size(), QSize(394, 62));
  // 900 is above the 760 used as the largest starting height, which limits the first size and not
  // what the user may choose.
  w->resize(600, 900);
  EXPECT_EQ(w->size(), QSize(600, 900));
}

TEST_F(MainWindowTest, SplitModeWithoutASystemProxyDoesNotClaimAcceleration) {
  // The fake proxy refuses to switch and gives this reason. The engine still starts, so the
  // connect succeeds but captures no traffic.
  proxy_->broken = QStringLiteral("gsettings 无法运行 (execvp: No such file or directory)");
  auto w = make_window();
  ui(*w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTED; }));
  EXPECT_EQ(ui(*w).status_label->text(), "已连接 · 未接管流量");
  const QString detail = ui(*w).detail->toPlainText();
  EXPECT_TRUE(detail.contains("gsettings 无法运行")) << detail.toStdString();
  EXPECT_TRUE(detail.contains("127.0.0.1:2080")) << detail.toStdString();
  EXPECT_FALSE(detail.contains("加速已开启"));
  // The warning replaces the usual "accelerated" notification; both together would contradict each
  // other.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Zintrail · 未接管流量");
  EXPECT_TRUE(shown[0].warn);
  EXPECT_EQ(log_count("分流模式未接管流量: gsettings 无法运行"), 1);
  // A disconnect clears the look; a later connect that does capture shows the ordinary one.
  ui(*w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECTED; }));
  // The proxy works again, so the second connect shows that the warning look belonged to the
  // earlier session and does not stick.
  proxy_->broken.reset();
  ui(*w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTED; }));
  EXPECT_EQ(ui(*w).status_label->text(), "已连接");
  EXPECT_EQ(proxy_->server, desk::PROXY_SERVER);
}

// Follows the user's proxy through a whole session: saved to a file on connect, replaced by the
// client's own, then restored on disconnect.
TEST_F(MainWindowTest, ConnectAndDisconnectPutTheUsersProxyBack) {
  proxy_->server = "corp-proxy:3128";
  auto w = make_window();
  ui(*w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTED; }));
  EXPECT_EQ(proxy_->server, desk::PROXY_SERVER);
  // The saved copy is on disk rather than just in memory, so it is still there if the client ends
  // without a disconnect. It is removed once the proxy has been restored.
  EXPECT_TRUE(QFile::exists(data_dir() + "/proxy-saved.json"));
  ui(*w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECTED; }));
  EXPECT_EQ(proxy_->server, "corp-proxy:3128");
  EXPECT_FALSE(QFile::exists(data_dir() + "/proxy-saved.json"));
}

TEST_F(MainWindowTest, StartingLookUntilTheChecksAreDone) {
  // Deferred start-up leaves out the status request of the constructor, so the window can appear
  // before the backend answers.
  Zintrail w(nullptr, Zintrail::Startup::deferred);
  ui(w).poller->stop();
  EXPECT_EQ(backend_->stub().count("/api/status"), 0) << "a deferred window asks the backend nothing";
  w.begin_startup();
  EXPECT_EQ(ui(w).status_label->text(), "正在启动…");
  EXPECT_FALSE(ui(w).main_button->isEnabled());
  // Calls the action directly because the button is disabled and a click would not reach it; the
  // action has to refuse by itself during start-up.
  w.toggle_connection();
  ui(w).poller->poll();
  EXPECT_FALSE(ui(w).poller->in_flight()) << "the start-up holds the poll";
  QTest::qWait(100);
  EXPECT_EQ(backend_->stub().count("/api/start") + backend_->stub().count("/api/status"), 0);
  // The answer is passed in by hand in place of a backend check. The mode and the subscription are
  // set before end_startup(), so the window goes straight from the starting look to its final one.
  w.apply_privilege_mode(QJsonObject{{"success", true}, {"admin", false}});
  w.subscription_type = QStringLiteral("pro");
  w.end_startup();
  w.update_subscription_ui();
  EXPECT_EQ(ui(w).status_label->text(), "未连接");
  EXPECT_TRUE(ui(w).main_button->isEnabled());
  EXPECT_EQ(ui(w).mode_hint->text(), "分流模式 · 游戏走隧道加速，普通流量保持直连");
}

}  // namespace
}  // namespace zdesk
