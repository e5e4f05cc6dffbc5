// The connection's flows without a widget: the controller against a scripted backend on loopback and a desktop
// proxy setting in memory.
#include "connection_controller.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <atomic>
#include <memory>

#include "settings.h"
#include "sysproxy.h"
#include "testing/ui_env.h"

namespace zdesk {
namespace {

using uitest::wait_until;

// What the controller's notice signal carried; its int and bool arguments are dropped.
struct Notice {
  QString title, text;
};

// Each test gets a fresh controller whose token, sign-in state and reviver are supplied here
// instead of by a window. Its signals are recorded in the fields below, so a test drives the
// controller, waits for a state or message, then compares the proxy in memory with the user's
// value or with desk::PROXY_SERVER.
class ControllerTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    c = std::make_unique<ConnectionController>();
    c->set_token_source([] { return QStringLiteral("tok-123"); });
    c->set_signed_in_source([] { return true; });
    // Does nothing by default, so a test with a silent backend starts no process; the test about
    // reviving installs its own counter.
    c->set_backend_reviver([] {});
    QObject::connect(c.get(), &ConnectionController::detail, [this](const QString& t) { last_detail = t; });
    QObject::connect(c.get(), &ConnectionController::notice, [this](const QString& t, const QString& x, int, bool) {
      notices.push_back({t, x});
    });
    QObject::connect(c.get(), &ConnectionController::connected, [this](const QString& m) { connected_msg = m; });
    c->set_state(VpnState::DISCONNECTED);
    // Differs from desk::PROXY_SERVER, so a test can tell a restored setting from one the
    // controller switched on.
    proxy_->server = "corp-proxy:3128";  // the user's own setting
    backend_->set_start({{"success", true}, {"message", "内核已启动"}, {"node", QJsonObject{{"name", "Tokyo-1"}}}});
    backend_->set_stop({{"success", true}});
  }
  void connect_now() {
    // The state changes later, once the backend's answer has been handled, hence the wait; the
    // last detail text explains a failure.
    c->start_connect();
    ASSERT_TRUE(wait_until([&] { return c->state() == VpnState::CONNECTED; })) << last_detail.toStdString();
  }
  // The engine's inbound: a listener stands in for a live engine; without one nothing serves.
  void engine_serves(bool on) {
    // Starts from the current addresses so that only the inbound port changes and the fixture's
    // other addresses survive.
    desk::FixedAddresses fixed = desk::fixed_addresses();
    if (on) {
      inbound_ = std::make_unique<QTcpServer>();
      // With no port given the system picks a free one, which is then published as the inbound
      // port.
      ASSERT_TRUE(inbound_->listen(QHostAddress::LocalHost));
      fixed.inbound_port = inbound_->serverPort();
    } else {
      // Nothing is expected to listen on port 1. An earlier listener may stay open: what makes the
      // engine look gone is that the address no longer points at it.
      fixed.inbound_port = 1;
    }
    desk::set_fixed_addresses_for_tests(fixed);
  }

  std::unique_ptr<ConnectionController> c;
  std::unique_ptr<QTcpServer> inbound_;
  // Only the latest text is kept, so tests compare it right after the step that should have
  // produced it or wait for it to appear.
  QString last_detail, connected_msg;
  std::vector<Notice> notices;
};

TEST_F(ControllerTest, ConnectAndDisconnectSwitchTheProxyAndKeepTheNode) {
  connect_now();
  EXPECT_EQ(proxy_->server, desk::PROXY_SERVER);
  EXPECT_TRUE(c->is_running());
  EXPECT_EQ(connected_msg, "内核已启动");
  EXPECT_EQ(c->connected_node_record().value("name"), "Tokyo-1");
  EXPECT_FALSE(c->capture_problem());

  // While connected, toggle starts the disconnect and enters DISCONNECTING before it returns; the
  // rest follows when the stop is answered.
  c->toggle();
  EXPECT_EQ(c->state(), VpnState::DISCONNECTING);
  ASSERT_TRUE(wait_until([&] { return c->state() == VpnState::DISCONNECTED; }));
  EXPECT_EQ(proxy_->server, "corp-proxy:3128");
  EXPECT_FALSE(c->is_running());
  EXPECT_TRUE(c->connected_node_record().isEmpty());
  EXPECT_EQ(last_detail, "已断开");
}

// A stop that fails leaves the engine in doubt: a dead inbound gets the user's proxy back, a live one keeps ours.
TEST_F(ControllerTest, FailedDisconnectRestoresTheProxyOnlyWhenNothingServes) {
  for (bool serving : {false, true}) {
    SCOPED_TRACE(serving ? "engine serving" : "engine gone");
    engine_serves(serving);
    // The previous pass left the stop failing; each connect starts from the normal answer, and the
    // failure is set only once the session is up.
    backend_->set_stop({{"success", true}});
    connect_now();
    backend_->set_stop({{"success", false}});
    c->start_disconnect();
    ASSERT_TRUE(wait_until([&] { return c->state() == VpnState::DISCONNECT_ERROR; }));
    if (serving) {
      EXPECT_EQ(proxy_->server, desk::PROXY_SERVER);
      EXPECT_EQ(last_detail, "断开失败");
    } else {
      EXPECT_EQ(proxy_->server, "corp-proxy:3128");
      EXPECT_EQ(last_detail, "断开失败\n系统代理已恢复，网络保持直连。");
    }
    // In the serving pass the proxy is still ours here. Putting back the user's value, dropping
    // the remembered one and returning to DISCONNECTED lets the next pass begin like the first.
    proxy_->server = "corp-proxy:3128";
    desk::drop_proxy_memory();
    c->set_state(VpnState::DISCONNECTED, true);
  }
}

// "重置连接" with the backend gone: the repair fails, and the proxy still goes back.
TEST_F(ControllerTest, RepairWithoutBackendStillRestoresTheProxy) {
  connect_now();
  backend_->set_stop({{"success", false}});
  // The inbound must serve during the failed stop, or the disconnect itself would restore the
  // proxy and the later check would prove nothing about the repair.
  engine_serves(true);
  c->start_disconnect();
  ASSERT_TRUE(wait_until([&] { return c->state() == VpnState::DISCONNECT_ERROR; }));
  ASSERT_EQ(proxy_->server, desk::PROXY_SERVER);
  engine_serves(false);
  // The repair call gets a 502 with an empty object, so the restored proxy cannot be the result of
  // a successful repair.
  backend_->set_override("/api/repair", [](const testing_http::Request&) { return uitest::json_reply({}, 502); });
  c->repair();
  EXPECT_TRUE(c->repair_busy());
  ASSERT_TRUE(wait_until([&] { return !c->repair_busy(); }));
  EXPECT_EQ(proxy_->server, "corp-proxy:3128");
  // Restoring the proxy does not clear the error: the failed repair leaves the state as it was.
  EXPECT_EQ(c->state(), VpnState::DISCONNECT_ERROR);
}

// While in DISCONNECT_ERROR the polls keep watching: once the engine is gone, the proxy goes back.
TEST_F(ControllerTest, PollsAfterAFailedDisconnectRestoreTheProxyOnceTheEngineIsGone) {
  engine_serves(true);
  connect_now();
  backend_->set_stop({{"success", false}});
  c->start_disconnect();
  ASSERT_TRUE(wait_until([&] { return c->state() == VpnState::DISCONNECT_ERROR; }));
  ASSERT_EQ(proxy_->server, desk::PROXY_SERVER);
  engine_serves(false);
  // Hands the controller a failed status directly instead of waiting for a poll; the restore
  // follows asynchronously, so it is waited for.
  c->apply_status(QJsonObject{{"success", false}, {"error", "后端未响应"}}, 1);
  EXPECT_TRUE(wait_until([&] { return proxy_->server == "corp-proxy:3128"; }));
}

TEST_F(ControllerTest, CancelledConnectNeverSwitchesTheProxyOn) {
  backend_->set_start({{"success", true}, {"message", "内核已启动"}}, 300);
  c->start_connect();
  // Makes sure the start request has reached the backend, so the toggle cancels a call already
  // under way and not one still to be sent.
  ASSERT_TRUE(wait_until([&] { return backend_->stub().count("/api/start") == 1; }));
  c->toggle();  // cancel while the start is on its way
  EXPECT_EQ(c->state(), VpnState::DISCONNECTED);
  EXPECT_EQ(last_detail, "已取消连接");
  EXPECT_FALSE(c->busy());
  // The cancelled start still gets its successful answer. Its message showing up proves that the
  // answer was handled, and only then do the checks that state and proxy stayed untouched mean
  // anything.
  ASSERT_TRUE(wait_until([&] { return last_detail == "内核已启动"; }));
  EXPECT_EQ(c->state(), VpnState::DISCONNECTED);
  EXPECT_EQ(proxy_->server, "corp-proxy:3128");
}

TEST_F(ControllerTest, AutomaticConnectRetriesThenTellsTheUser) {
  backend_->set_start({{"success", false}, {"error", "后端拒绝"}});
  // Three backoffs allow three retries after the first attempt, so 1 + 3 = 4 start requests are
  // expected before the user is told.
  c->set_autoconnect_backoffs({10, 10, 10});
  c->autoconnect_if_idle();
  ASSERT_TRUE(wait_until([&] { return !notices.empty(); }));
  EXPECT_EQ(backend_->stub().count("/api/start"), 4);
  EXPECT_EQ(notices[0].title, "Zintrail · 自动连接");
  EXPECT_EQ(notices[0].text, "自动连接失败，请手动连接 (后端拒绝)");
  EXPECT_EQ(c->state(), VpnState::CONNECTION_FAILED);
}

// One status answer that did not come is confirmed with a second call of the poll's own time-out: a backend
// that answers it keeps the session.
TEST_F(ControllerTest, OneMissedPollIsNotALostBackend) {
  connect_now();
  backend_->set_status({{"success", true}, {"corvex", true}, {"mode", "split"}, {"chan_mode", "wg"}});
  // Taken before the missed poll is applied, so that exactly one further request, the
  // confirmation, can be recognised.
  const int asked = backend_->stub().count("/api/status");
  c->apply_status(QJsonObject{{"success", false}, {"error", "超时"}}, 5);
  ASSERT_TRUE(wait_until([&] { return backend_->stub().count("/api/status") == asked + 1; }));
  // The condition is never true, which makes this a plain pause of 300 ms. Seeing the request
  // arrive is not enough: its answer has to be applied before the state is checked.
  wait_until([] { return false; }, 300);  // the confirmation's answer is applied meanwhile
  EXPECT_EQ(c->state(), VpnState::CONNECTED);
  EXPECT_EQ(proxy_->server, desk::PROXY_SERVER);
}

TEST_F(ControllerTest, ASilentBackendIsStartedAgainAtMostOncePerMinute) {
  // Atomic, so the count holds whichever thread runs the reviver.
  std::atomic<int> revived{0};
  c->set_backend_reviver([&] { revived++; });
  const QJsonObject silent{{"success", false}, {"error", "无法连接后端服务 (ZintrailServer 未运行?)"}};
  // Two silent answers in quick succession, both well inside one minute: the first starts the
  // backend, the second must not.
  c->apply_status(silent, 1);
  c->apply_status(silent, 1);
  EXPECT_TRUE(wait_until([&] { return revived.load() == 1; }));
  // Gives a wrongly scheduled second start 100 ms to show itself before the count is checked
  // again.
  wait_until([] { return false; }, 100);
  EXPECT_EQ(revived.load(), 1);
  EXPECT_TRUE(log_text().contains("后端未响应, 尝试重新启动后端"));
  // An answering backend is never touched.
  c->apply_status(QJsonObject{{"success", true}, {"corvex", false}}, 1);
  EXPECT_EQ(revived.load(), 1);
}

TEST_F(ControllerTest, StatusAdoptsARunningSessionAndKeepsItsHealth) {
  // The status below names no node, so the adopted session takes its node record from this
  // selection.
  c->select_node(QJsonObject{{"name", "Osaka"}});
  // A running engine whose tunnel is down: the session is adopted as CONNECTED all the same, and
  // the trouble shows only in health().
  const QJsonObject direct{{"success", true},       {"corvex", true},           {"mode", "split"},
                           {"chan_mode", "direct"}, {"wg_error", "设备已禁用"}, {"tunnel_state", "down"}};
  c->apply_status(direct, 10);
  EXPECT_EQ(c->state(), VpnState::CONNECTED);
  EXPECT_EQ(c->connected_node_record().value("name"), "Osaka");
  EXPECT_EQ(c->health().chan_mode, "direct");
  EXPECT_EQ(c->health().wg_error, "设备已禁用");
  EXPECT_EQ(proxy_->server, "corp-proxy:3128") << "adopting switches nothing on";

  // The engine stops: DISCONNECTED, and the health is forgotten.
  c->apply_status(QJsonObject{{"success", true}, {"corvex", false}}, 10);
  EXPECT_EQ(c->state(), VpnState::DISCONNECTED);
  EXPECT_TRUE(c->health().chan_mode.isEmpty());
}

// The leftover check over a runner fed the Windows tools' outputs.
TEST(TunnelLeftovers, RoutesAndInterfaces) {
  // Answers by program name: "route" gets the routing table and any other command the interface
  // list. Each run reports a start and exit code 0, so the result of the check depends on the text
  // alone, and an instance left unfilled returns empty output.
  struct Tools final : desk::CommandRunner {
    QString routes, ifaces;
    desk::CommandResult run(const QStringList& argv, double) override {
      desk::CommandResult r;
      r.started = true;
      r.exit_code = 0;
      r.out = argv.value(0) == "route" ? routes : ifaces;
      return r;
    }
  };
  const QString table =
      "Network Destination        Netmask          Gateway       Interface  Metric\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\n";
  const QString tun_routes = table + "       172.19.0.0    255.255.255.252         On-link       172.19.0.1    5\n";
  const QString ifaces =
      "Admin State    State          Type             Interface Name\n"
      "Enabled        Connected      Dedicated        Ethernet\n";
  Tools clean;
  clean.routes = table;
  clean.ifaces = ifaces;
  EXPECT_FALSE(tunnel_leftovers(clean));
  // Each positive case copies the clean one and changes a single output, which shows that a route
  // alone or an adapter alone is enough to be reported.
  Tools routes = clean;
  routes.routes = tun_routes;
  EXPECT_TRUE(tunnel_leftovers(routes));
  Tools adapter = clean;
  adapter.ifaces = ifaces + "Enabled        Connected      Dedicated        ZD-TUN\n";
  EXPECT_TRUE(tunnel_leftovers(adapter));
  Tools silent;  // the tools missing: nothing to see, the system counts as clean
  EXPECT_FALSE(tunnel_leftovers(silent));
}

}  // namespace
}  // namespace zdesk
