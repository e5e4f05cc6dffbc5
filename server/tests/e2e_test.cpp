// One connect end to end: a WireGuard relay in its own network namespace, the local service stand-in
// that hands the relay to new devices, and the real ZintrailServer. A request through the engine's mixed
// inbound reaches the relay's test page through the tunnel. The engine listens on the template's fixed
// ports (2080, 9090), so these tests hold the "engine_ports" resource lock under ctest.
#include <gtest/gtest.h>

#include "devservice_fixture.h"
#include "relay_fixture.h"
#include "server_process.h"

namespace {

using nlohmann::json;
using namespace zt::testing;
using zt::relay::CommandResult;
using zt::relay::Relay;
using zt::relay::RunCommand;

constexpr std::uint16_t kMixedPort = 2080;
constexpr std::uint16_t kClashPort = 9090;

// The service's game list names curl with the relay page's port, so the request below is game traffic.
json serviceConfig() {
  json cfg = baseServiceConfig();
  cfg["games"].push_back({{"process", "curl"}, {"ports", "tcp:80"}});
  return cfg;
}

// curl through the engine's mixed inbound; the page text, or "" after a few tries.
std::string fetchThroughProxy(const std::string& url) {
  for (int i = 0; i < 5; i++) {
    CommandResult r = RunCommand("curl -s -m 5 -x http://127.0.0.1:" + std::to_string(kMixedPort) + " " + url);
    if (r.status == 0 && !r.output.empty()) return r.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return "";
}

TEST(EndToEndTest, GameTrafficReachesTheRelayThroughTheTunnel) {
  if (!zt::relay::NamespacesAllowed())
    GTEST_SKIP() << "network namespaces cannot be created here (ip netns add refused)";
  Relay relay("e2e");
  ASSERT_TRUE(relay.ok()) << "relay did not come up";
  DevService svc(serviceConfig(), relay.DevServiceFlags());
  ServerProcess server;

  json a = server.call("POST", "/api/start", {{"token", "tok-a"}, {"worker_url", svc.base()}});
  ASSERT_EQ(a["success"], true) << a.dump() << "\n" << server.log();
  EXPECT_EQ(a["message"], "内核已启动");
  EXPECT_EQ(a["node"]["name"], "Tokyo-1");

  json st = server.call("GET", "/api/status");
  EXPECT_EQ(st["mode"], "split");
  EXPECT_EQ(st["chan_mode"], "wg");
  EXPECT_EQ(st["wg_ready"], true);
  EXPECT_EQ(st["corvex"], true);

  std::string page = fetchThroughProxy(relay.HttpBase() + "/");
  EXPECT_NE(page.find("relay test page"), std::string::npos) << page << "\n" << server.log();

  json stop = server.call("POST", "/api/stop");
  EXPECT_EQ(stop["success"], true) << stop.dump();
  EXPECT_FALSE(listening(kMixedPort));
  EXPECT_FALSE(listening(kClashPort));
  st = server.call("GET", "/api/status");
  EXPECT_EQ(st["chan_mode"], "");
  EXPECT_EQ(st["tunnel_state"], "down");
  EXPECT_EQ(server.log().find("tok-a"), std::string::npos) << "the token never reaches the log";
}

// The relay refuses the device (it is not there): the start still succeeds and games go direct.
TEST(EndToEndTest, RelayDownStartsWithGamesDirect) {
  DevService svc(serviceConfig(),
                 {"--relay-cmd", zt::relay::Script() + " add-peer --name e2e-absent-" + std::to_string(::getpid())});
  ServerProcess server;
  json a = server.call("POST", "/api/start", {{"token", "tok-a"}, {"worker_url", svc.base()}});
  ASSERT_EQ(a["success"], true) << a.dump() << "\n" << server.log();
  EXPECT_EQ(a["node"]["name"], "Tokyo-1");
  json st = server.call("GET", "/api/status");
  EXPECT_EQ(st["chan_mode"], "direct");
  EXPECT_EQ(st["wg_ready"], false);
  EXPECT_NE(st["wg_error"].get<std::string>().find("502"), std::string::npos) << st.dump();
  std::string log = server.log();
  EXPECT_NE(log.find("[CHAN] WireGuard 不可用 -> 游戏规则全部直连 (不加速)"), std::string::npos) << log;
  // Direct traffic still flows through the engine: the service's own public page through the proxy.
  EXPECT_NE(fetchThroughProxy(svc.base() + "/api/client-version"), "");
  EXPECT_EQ(server.call("POST", "/api/stop")["success"], true);
  EXPECT_FALSE(listening(kMixedPort));
}

}  // namespace
