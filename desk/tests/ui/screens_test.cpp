// Renders the window in its main states and the token dialog. With ZDESK_SHOTS set to a directory the images
// are written there for a person to look at; otherwise the test only checks that rendering works.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QTextEdit>
#include <QTimer>

#include "main_window.h"
#include "session_look.h"
#include "sysproxy.h"
#include "testing/ui_env.h"
#include "token_dialog.h"

namespace zdesk {
namespace {

using uitest::ui;

void shoot(QWidget& w, const QString& name) {
  w.show();
  QApplication::processEvents();
  const QPixmap pm = w.grab();
  EXPECT_FALSE(pm.isNull());
  EXPECT_EQ(pm.size(), w.size());
  const QByteArray dir = qgetenv("ZDESK_SHOTS");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(pm.save(QDir(QString::fromLocal8Bit(dir)).filePath(name + ".png")));
  }
}

class ScreensTest : public uitest::UiTest {};

TEST_F(ScreensTest, MainWindowStatesAndTokenDialog) {
  Zintrail w;
  ui(w).poller->stop();
  w.subscription_type = QStringLiteral("月度会员");
  w.update_subscription_ui();
  const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  w.set_nodes(QJsonArray{
      QJsonObject{{"id", "1"}, {"name", "Tokyo"}, {"region", "jp"}, {"status", "online"}, {"last_check", now}},
      QJsonObject{{"id", "2"}, {"name", "HK"}, {"region", "hk"}, {"status", "offline"}, {"last_check", now}},
      QJsonObject{{"id", "3"}, {"name", "SG"}, {"region", "sg"}, {"status", "online"}, {"last_check", 0}},
      QJsonObject{{"id", "4"}, {"name", "Rio"}, {"region", "br"}, {"status", "online"}, {"last_check", now}},
  });
  shoot(w, "deskui-disconnected");
  w.set_vpn_state(VpnState::CONNECTING);
  ui(w).detail->setPlainText("正在连接服务器...");
  shoot(w, "deskui-connecting");
  backend_->set_status({{"success", true}, {"corvex", true}, {"mode", "split"}, {"chan_mode", "wg"}});
  // A running session adopted by the poll, with Tokyo (the first node) chosen in the row.
  w.set_vpn_state(VpnState::DISCONNECTED, true);
  emit ui(w).poller->status_done(uitest::tunnel_poll());
  EXPECT_EQ(w.state(), VpnState::CONNECTED);
  // A few minutes of polls for the delay graph, one probe lost.
  for (int i = 0; i < 40; ++i) {
    emit ui(w).poller->status_done(
        uitest::tunnel_poll({{"delay_ms", i == 25 ? QJsonValue() : QJsonValue(34 + (i * 7) % 11)}}));
  }
  EXPECT_EQ(ui(w).status_label->text(), "已连接");
  EXPECT_EQ(w.findChild<QLabel*>("gamesLabel")->text(), "正在加速: Hearthstone");
  ui(w).detail->setPlainText("加速已开启");
  shoot(w, "deskui-connected");
  // Connected without the tunnel: the registration failed and the backend fell back to direct.
  emit ui(w).poller->status_done({{"success", true},
                                  {"corvex", true},
                                  {"mode", "split"},
                                  {"chan_mode", "direct"},
                                  {"wg_error", "设备注册失败: Worker HTTP 403: device disabled"},
                                  {"tunnel_state", "down"},
                                  {"tunnel_reason", "设备注册失败"},
                                  {"up_rate", 0},
                                  {"down_rate", 0},
                                  {"delay_ms", QJsonValue::Null}});
  EXPECT_EQ(ui(w).status_label->text(), "已连接 · 直连（未加速）");
  EXPECT_TRUE(ui(w).detail->toPlainText().startsWith("隧道不可用（设备注册失败"));
  shoot(w, "deskui-direct-only");
  // A stop that failed with the backend gone: the user's proxy is back, the repair is offered.
  backend_->set_stop({{"success", false}});
  proxy_->server = desk::PROXY_SERVER;
  ui(w).main_button->click();
  ASSERT_TRUE(uitest::wait_until([&] { return w.state() == VpnState::DISCONNECT_ERROR; }));
  EXPECT_EQ(ui(w).detail->toPlainText(), "断开失败\n系统代理已恢复，网络保持直连。");
  shoot(w, "deskui-disconnect-error");

  // The session that captures nothing (split mode without a system proxy), at the window's minimum size.
  w.set_vpn_state(VpnState::DISCONNECTED, true);
  proxy_->broken = QStringLiteral("本桌面(Linux XFCE)没有可自动设置的系统代理");
  ui(w).main_button->click();
  ASSERT_TRUE(uitest::wait_until([&] { return w.state() == VpnState::CONNECTED; }));
  EXPECT_EQ(ui(w).detail->toPlainText(), capture_problem_text(*proxy_->broken));
  w.resize(w.minimumSize());
  shoot(w, "deskui-connected-not-capturing-min-size");
  w.resize(430, 760);

  Zintrail starting(nullptr, Zintrail::Startup::deferred);
  ui(starting).poller->stop();
  starting.begin_startup();
  shoot(starting, "deskui-starting");

  SubscriptionDialog d;
  d.token_input->setText("secret-token-value");
  shoot(d, "deskui-token-dialog");
}

}  // namespace
}  // namespace zdesk
