// Recovery end to end: the real ZintrailServer in a desktop namespace whose uplinks lead to a wireguard-go
// relay, in full mode (as root, TUN capture of plain programs) and in split mode (through the engine's
// mixed inbound). The relay goes away and comes back, the desktop moves to another uplink with a new
// source address, the uplink flaps: game traffic (TCP, and UDP in full mode, through the tunnel) and
// direct traffic come back by themselves within 30 s of the network's return, a relay outage leaves direct
// traffic untouched, and the backend keeps answering and keeps running throughout.
//
// The relay's namespace refuses tunnel-bound packets from the uplinks, so a game probe that answers went
// through the tunnel. Every wait polls up to a bound; nothing depends on how fast the machine is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "desktop_fixture.h"
#include "devservice_fixture.h"
#include "relay_fixture.h"
#include "server_process.h"

namespace {

using nlohmann::json;
using namespace zt::testing;
using namespace std::chrono_literals;
using zt::relay::Desktop;
using zt::relay::Relay;
using zt::relay::RunCommand;
using Clock = std::chrono::steady_clock;

constexpr auto kRecoveryBound = 30s;
constexpr int kRelayUdpEcho = 7;

// The game's ports: the relay page's TCP port and the relay echo's UDP port. Its process is none of the
// probes', since a process rule would send every connection of curl through the tunnel, the direct
// destination's (port 8880) included.
json serviceConfig() {
  json cfg = baseServiceConfig();
  cfg["games"].push_back({{"process", "relay-game.exe"}, {"ports", "tcp:80,udp:" + std::to_string(kRelayUdpEcho)}});
  return cfg;
}

// One datagram exchange with an echo, a few tries of a second each.
bool udpEchoes(const std::string& ip, int port) {
  const std::string script =
      "import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(1)\n"
      "for i in range(3):\n"
      "  s.sendto(b'zt-probe',('" +
      ip + "'," + std::to_string(port) +
      "))\n"
      "  try:\n"
      "    if s.recv(64)==b'zt-probe': print('ok');break\n"
      "  except OSError: pass\n";
  return RunCommand("/usr/bin/python3 -c \"" + script + "\" 2>&1").output == "ok\n";
}

// Seconds from `since` until `ok()` held, polled every 500 ms; nothing when `bound` passed first.
std::optional<double> within(Clock::time_point since, std::chrono::seconds bound, const std::function<bool()>& ok) {
  const auto deadline = since + bound;
  for (int i = 0; i < 1000; ++i) {
    if (ok()) return std::chrono::duration<double>(Clock::now() - since).count();
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

class RecoveryEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  bool full() const { return GetParam() == "full"; }

  void SetUp() override {
    ZT_REQUIRE_NAMESPACES();
    if (full() && (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0))
      GTEST_SKIP() << "full mode needs root and /dev/net/tun";
    relay_ = std::make_unique<Relay>("rc");
    ASSERT_TRUE(relay_->ok()) << relay_->error();
    desk_ = std::make_unique<Desktop>(*relay_, "rc");
    ASSERT_TRUE(desk_->ok()) << "the desktop namespace could not be set up";
    ASSERT_TRUE(desk_->Enter());
    svc_ = std::make_unique<DevService>(serviceConfig(), relay_->DevServiceFlags());
    server_ = std::make_unique<ServerProcess>();
    json a =
        server_->call("POST", "/api/start", {{"token", "tok-a"}, {"worker_url", svc_->base()}, {"mode", GetParam()}});
    ASSERT_EQ(a["success"], true) << a.dump() << "\n" << server_->log();
    json st = server_->call("GET", "/api/status");
    ASSERT_EQ(st["chan_mode"], "wg") << st.dump();
    ASSERT_TRUE(within(Clock::now(), kRecoveryBound, [&] { return gameOk() && directOk(); }))
        << "traffic never flowed before the disruption\n"
        << server_->log();
  }

  void TearDown() override {
    if (server_) server_->call("POST", "/api/stop");
    server_.reset();
    svc_.reset();
    if (desk_) desk_->Leave();
    desk_.reset();
    relay_.reset();
  }

  std::string curl(const std::string& url) const {
    const std::string how = full() ? "--noproxy '*'" : "-x http://127.0.0.1:2080";
    return RunCommand("curl -s -m 3 " + how + " " + url).output;
  }
  // Game traffic through the tunnel: the relay's page and, in full mode, its UDP echo.
  bool gameOk() const {
    if (curl(relay_->HttpBase() + "/").find("relay test page") == std::string::npos) return false;
    return !full() || udpEchoes(relay_->TunnelIp(), kRelayUdpEcho);
  }
  // Direct traffic: the direct destination's page and, in full mode, its UDP echo; one retry, so that a
  // single slow moment of a loaded machine is not taken for a broken path.
  //
  // Split mode sends everything through its inbound into the tunnel except private networks, so there its
  // direct traffic is a LAN address's: the first uplink's gateway.
  bool directOk() const {
    const std::string ip = full() ? Desktop::kDirectIp : desk_->GatewayIp(1);
    const std::string url = "http://" + ip + ":" + std::to_string(Desktop::kDirectPort) + "/";
    auto once = [&] {
      if (curl(url).find("relay test page") == std::string::npos) return false;
      return !full() || udpEchoes(ip, Desktop::kDirectPort);
    };
    return once() || once();
  }
  // The backend answers its status call and still runs.
  void expectBackendAlive(const char* when) {
    json st = server_->call("GET", "/api/status");
    EXPECT_TRUE(st.is_object() && st.contains("chan_mode")) << when << ": " << st.dump();
    EXPECT_EQ(server_->waitExit(0ms), -1) << when << ": the backend ended";
  }
  // Game and direct traffic back within the bound from `since`, each polled on its own until it answers;
  // the times go to the test's record.
  void expectRecovery(Clock::time_point since) {
    std::optional<double> game, direct;
    within(since, kRecoveryBound, [&] {
      double now = std::chrono::duration<double>(Clock::now() - since).count();
      if (!game && gameOk()) game = now;
      if (!direct && directOk()) direct = now;
      return game && direct;
    });
    EXPECT_TRUE(game) << "game traffic did not come back within 30 s\n" << server_->log();
    EXPECT_TRUE(direct) << "direct traffic did not come back within 30 s\n" << server_->log();
    if (game) RecordProperty("game_back_s", std::to_string(*game));
    if (direct) RecordProperty("direct_back_s", std::to_string(*direct));
    std::printf("recovered: game after %.1f s, direct after %.1f s\n", game.value_or(-1), direct.value_or(-1));
    expectBackendAlive("after the recovery");
  }
  // While `away()` holds (bounded by `bound`): game traffic fails at least once, every direct probe answers
  // and so does the backend.
  void duringRelayOutage(std::chrono::seconds bound, const std::function<bool()>& away) {
    bool gameFailed = false;
    int directFailed = 0, probes = 0;
    for (auto end = Clock::now() + bound; Clock::now() < end && away(); ++probes) {
      if (!gameFailed) gameFailed = !gameOk();
      if (!directOk()) ++directFailed;
      expectBackendAlive("during the outage");
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(gameFailed) << "the outage never stopped game traffic: the test did not test";
    EXPECT_GT(probes, 0);
    EXPECT_EQ(directFailed, 0) << "direct traffic failed " << directFailed << " of " << probes
                               << " probes while only the relay was away\n"
                               << server_->log();
  }

  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Desktop> desk_;
  std::unique_ptr<DevService> svc_;
  std::unique_ptr<ServerProcess> server_;
};

// The relay's link goes: its endpoint unreachable, its sessions kept.
TEST_P(RecoveryEndToEnd, RelayLinkOutageAndReturn) {
  ASSERT_TRUE(relay_->Run("link down"));
  duringRelayOutage(10s, [] { return true; });
  ASSERT_TRUE(relay_->Run("link up"));
  expectRecovery(Clock::now());
}

// wireguard-go goes away and comes back without the sessions it had: the tunnel must handshake anew.
TEST_P(RecoveryEndToEnd, RelayRestartAfterAnOutage) {
  std::atomic<bool> away{true};
  std::thread outage([&] {
    relay_->Run("outage 10");
    away = false;
  });
  duringRelayOutage(20s, [&] { return away.load(); });
  outage.join();
  expectRecovery(Clock::now());
}

// The default route moves to a second uplink and the first one's address goes.
TEST_P(RecoveryEndToEnd, UplinkChangeWithANewSourceAddress) {
  ASSERT_TRUE(desk_->AddUplink(2));
  auto moved = Clock::now();
  ASSERT_TRUE(desk_->UseUplink(2));
  ASSERT_TRUE(desk_->DropAddress(1));
  expectRecovery(moved);
  EXPECT_NE(relay_->Wg("show all endpoints").find(desk_->UplinkIp(2) + ":"), std::string::npos)
      << "the relay did not see the tunnel come from the new address: " << relay_->Wg("show all endpoints");
}

// The uplink goes down for longer than the tunnel's keepalive interval and comes back; its default route
// is set again, as a network manager would.
TEST_P(RecoveryEndToEnd, UplinkFlap) {
  ASSERT_TRUE(desk_->SetUplink(1, false));
  for (int i = 0; i < 24; ++i) {
    expectBackendAlive("while the uplink is down");
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(desk_->SetUplink(1, true));
  auto back = Clock::now();
  // The gateway is a valid next hop again once the link's own route is back.
  ASSERT_TRUE(within(back, 10s, [&] { return desk_->UseUplink(1); }));
  expectRecovery(back);
}

INSTANTIATE_TEST_SUITE_P(Modes, RecoveryEndToEnd, ::testing::Values("full", "split"),
                         [](const auto& info) { return info.param; });

}  // namespace
