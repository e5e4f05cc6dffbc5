// The real window through the real tunnel: sign in with the service stand-in's demo token in the token
// dialog, connect from the main button, see the relay's node highlighted and live rates while curl (a game
// in the service's list) fetches a page that only the relay serves, then disconnect. The window talks to
// a real ZintrailServer, whose engine carries the game traffic over WireGuard to tools/relay in a network
// namespace of this test. Screenshots land in ZDESK_SHOTS when that names a directory.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <memory>

#include "files.h"
#include "main_window.h"
#include "service.h"
#include "settings.h"
#include "stack.h"
#include "startup.h"
#include "testing/ui_env.h"
#include "toggle_button.h"
#include "token_dialog.h"

namespace zdesk {
namespace {

using uitest::ui;
using uitest::wait_until;

// The stand-in's demo token (tools/devservice/demo.json): a public demo-only value.
const QString kDemoToken = QStringLiteral("zt-demo-token");
constexpr int kMixedPort = 2080;

void shoot(QWidget& w, const QString& shots_dir, const QString& name) {
  QApplication::processEvents();
  const QPixmap pm = w.grab();
  ASSERT_FALSE(pm.isNull()) << name.toStdString();
  EXPECT_TRUE(pm.save(QDir(shots_dir).filePath(name + ".png"))) << name.toStdString();
}

QString text_of(const QLabel* l) { return l ? l->text() : QString(); }

class WindowTunnelTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    if (!QFile::exists(e2e::server_bin()) || !QFile::exists(e2e::devservice_bin()))
      GTEST_SKIP() << "ZintrailServer or zt-devservice is not built in this tree";
    if (!zt::relay::NamespacesAllowed())
      GTEST_SKIP() << "network namespaces cannot be created here (ip netns add refused)";
    relay_ = std::make_unique<zt::relay::Relay>("dk");
    ASSERT_TRUE(relay_->ok()) << "relay did not come up";
    // curl is the game: its traffic to the relay page's port takes the tunnel.
    const QString port = QString::fromStdString(relay_->Env("RELAY_HTTP_PORT"));
    const QJsonArray games{
        QJsonObject{{"process", "curl"}, {"tier", "free"}, {"transport", ""}, {"ports", "tcp:" + port}}};
    service_ = std::make_unique<e2e::ServiceStandIn>(*relay_, games);
    ASSERT_TRUE(service_->ok()) << "zt-devservice did not come up: " << service_->output().toStdString();
    answer_probes();
    backend_ = std::make_unique<e2e::Backend>(service_->base());
    ASSERT_TRUE(backend_->ok()) << "ZintrailServer did not serve its control API";
    point_backend_at_service();
    point_window_at_stack();
    shots_ = qEnvironmentVariable("ZDESK_SHOTS");
    if (shots_.isEmpty()) shots_ = tmp_.filePath("shots");
    QDir().mkpath(shots_);
  }

  void TearDown() override {
    if (backend_) backend_->call("POST", "/api/stop", {}, 30);
    backend_.reset();
    service_.reset();
    relay_.reset();
    probes_.clear();
    UiTest::TearDown();
  }

  // The build points the backend's connectivity checks at 127.0.0.1:8788 and :8789. Answering them keeps
  // the dead-tunnel watchdog from judging the network lost (it would then reset every WireGuard interface it
  // can see, the relay's included). Best effort: a port already taken is answered by whoever holds it.
  void answer_probes() {
    for (int port : {8788, 8789}) {
      probes_.push_back(std::make_unique<testing_http::Server>(
          [](const testing_http::Request&) {
            return testing_http::Reply{204, ""};
          },
          port));
    }
  }

  // The backend is started pointed at the stand-in's ephemeral port (a start call's own base serves only
  // that call, and the window never sends one); a start without a token is refused and starts nothing.
  void point_backend_at_service() {
    const QJsonObject a = backend_->call("POST", "/api/start", {});
    ASSERT_FALSE(a.value("success").toBool()) << "a start without a token must be refused";
    EXPECT_FALSE(e2e::listening(kMixedPort)) << "a refused start must not start the engine";
  }

  void point_window_at_stack() {
    env_.set("ZDESK_API", backend_->base());
    env_.set("ZDESK_CLASH_API", QStringLiteral("http://127.0.0.1:9090"));
    // The delay is measured to the relay's connectivity page, reachable only through the tunnel.
    env_.set("ZDESK_DELAY_URL", QString::fromStdString(relay_->HttpBase()) + "/generate_204");
    desk::reload_settings();
    desk::FixedAddresses fixed;
    fixed.backend_status_url = backend_->base() + "/api/status";
    fixed.inbound_port = kMixedPort;
    fixed.service_base = service_->base();
    desk::set_fixed_addresses_for_tests(fixed);
  }

  // Start-up's sign-in with no saved record: the token dialog comes up modally; type the demo token into
  // it and press the verify button, as a user would.
  SignIn sign_in_through_dialog() {
    bool shot = false;
    QTimer driver;
    driver.setInterval(50);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      auto* d = qobject_cast<SubscriptionDialog*>(QApplication::activeModalWidget());
      if (!d || shot) return;
      shot = true;
      d->token_input->setText(kDemoToken);
      shoot(*d, shots_, "e2e-token-dialog");
      d->verify_button->click();
    });
    driver.start();
    // A dialog that never accepts would block here: close it after a bound so the test fails instead.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    });
    bound.start(30000);
    SignIn s = sign_in(false);
    driver.stop();
    EXPECT_TRUE(shot) << "the token dialog was not shown";
    return s;
  }

  QString shots_;
  std::unique_ptr<zt::relay::Relay> relay_;
  std::unique_ptr<e2e::ServiceStandIn> service_;
  std::unique_ptr<e2e::Backend> backend_;
  std::vector<std::unique_ptr<testing_http::Server>> probes_;
};

TEST_F(WindowTunnelTest, SignInConnectCarryTrafficAndDisconnect) {
  const SignIn signin = sign_in_through_dialog();
  ASSERT_TRUE(signin.proceed);
  EXPECT_EQ(signin.subscription.value_or(""), "演示版");
  ASSERT_EQ(signin.token, kDemoToken);
  ASSERT_TRUE(desk::load_auth().has_value()) << "the dialog stores the token";

  // The window as start-up builds it for a signed-in user.
  Zintrail w;
  w.subscription_type = signin.subscription;
  w.saved_token = signin.token;
  w.set_games_cache(0, QJsonArray());
  w.set_nodes(desk::fetch_nodes(w.saved_token));
  w.update_subscription_ui();
  w.show();
  EXPECT_EQ(w.state(), VpnState::DISCONNECTED);
  EXPECT_EQ(ui(w).sub_label->text(), "订阅: 演示版");
  ASSERT_EQ(ui(w).node_buttons().size(), 3) << "the stand-in lists three nodes";
  shoot(w, shots_, "e2e-disconnected");

  ui(w).main_button->click();
  EXPECT_EQ(w.state(), VpnState::CONNECTING);
  shoot(w, shots_, "e2e-connecting");
  ASSERT_TRUE(wait_until([&] { return w.state() != VpnState::CONNECTING; }, 60000));
  ASSERT_EQ(w.state(), VpnState::CONNECTED) << ui(w).detail->toPlainText().toStdString() << "\n"
                                            << backend_->log().toStdString();
  const QJsonObject st = backend_->call("GET", "/api/status");
  EXPECT_EQ(st.value("chan_mode").toString(), "wg") << backend_->log().toStdString();
  EXPECT_TRUE(st.value("wg_ready").toBool());
  EXPECT_EQ(ui(w).online_badge->text(), "●  在线");

  // The start answer names the relay's node ("本地中继", region "local"): only its button is highlighted.
  const auto highlighted = [](const QPushButton* b) { return b->styleSheet().contains("#00df91"); };
  EXPECT_TRUE(highlighted(ui(w).node_buttons()[0])) << ui(w).node_buttons()[0]->styleSheet().toStdString();
  EXPECT_FALSE(highlighted(ui(w).node_buttons()[1]));
  EXPECT_FALSE(highlighted(ui(w).node_buttons()[2]));

  {
    e2e::TrafficLoop traffic(QStringLiteral("http://127.0.0.1:%1").arg(kMixedPort),
                             QString::fromStdString(relay_->HttpBase()) + "/large?bytes=262144");
    const bool moving = wait_until(
        [&] {
          return traffic.completed() > 0 && ui(w).up_label->text() != "↑  0 B/s" &&
                 ui(w).down_label->text() != "↓  0 B/s";
        },
        40000);
    EXPECT_TRUE(moving) << "through the tunnel: " << traffic.completed() << " downloads; window shows "
                        << text_of(ui(w).up_label).toStdString() << " / " << text_of(ui(w).down_label).toStdString();
    EXPECT_TRUE(wait_until([&] { return ui(w).delay_label->text() != "延迟  --"; }, 20000))
        << "no delay measured through the tunnel";
    EXPECT_TRUE(highlighted(ui(w).node_buttons()[0]));
    shoot(w, shots_, "e2e-connected");
  }

  ui(w).main_button->click();
  EXPECT_EQ(w.state(), VpnState::DISCONNECTING);
  ASSERT_TRUE(wait_until([&] { return w.state() != VpnState::DISCONNECTING; }, 40000));
  EXPECT_EQ(w.state(), VpnState::DISCONNECTED) << ui(w).detail->toPlainText().toStdString();
  EXPECT_EQ(ui(w).up_label->text(), "↑  0 B/s");
  EXPECT_FALSE(highlighted(ui(w).node_buttons()[0]));
  EXPECT_FALSE(backend_->call("GET", "/api/status").value("corvex").toBool(true));
  EXPECT_FALSE(e2e::listening(kMixedPort));
  shoot(w, shots_, "e2e-disconnected-after");

  EXPECT_FALSE(log_text().contains(kDemoToken)) << "the token never reaches the client log";
  EXPECT_FALSE(backend_->log().contains(kDemoToken)) << "the token never reaches the backend log";
}

}  // namespace
}  // namespace zdesk
