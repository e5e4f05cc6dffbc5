// The watchdog and the repair against real WireGuard interfaces: a user's own VPN "wg0" and our
// "ztrail0", both wireguard-go in a network namespace of the test's own, with their control sockets in
// the host's default directory (/run/wireguard), where the backend's "wg" finds every userspace
// interface of the machine. Ours is reset; the user's keeps its key and port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/api.h"
#include "log.h"
#include "monitor/health.h"
#include "monitor/watchdog.h"
#include "platform/runner.h"
#include "relay_fixture.h"
#include "server_process.h"
#include "session/hooks.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zt::relay::RunCommand;

const fs::path kSocketDir = "/run/wireguard";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// "wg show <iface> <field>" from the host, as the backend sees the interface.
std::string wgField(const std::string& iface, const std::string& field) {
  auto r = RunCommand("wg show " + iface + " " + field + " 2>/dev/null");
  return r.status == 0 ? trimmed(r.output) : "";
}

bool hostHasInterface(const std::string& name) {
  std::error_code ec;
  return fs::exists(kSocketDir / (name + ".sock"), ec) ||
         RunCommand("ip link show " + name + " 2>/dev/null").status == 0;
}

// A namespace with two wireguard-go interfaces; everything is removed when destroyed.
class TwoInterfaces {
 public:
  TwoInterfaces() : ns_("zt-wgown-" + std::to_string(::getpid())), dir_(fs::temp_directory_path() / ns_) {
    fs::create_directories(dir_);
    ok_ = RunCommand("ip netns add " + ns_ + " 2>/dev/null").status == 0;
    ok_ = ok_ && start("wg0", "51820") && start("ztrail0", "51821");
    // Our peer never answers (nothing listens there), so no handshake ever completes.
    ok_ = ok_ && RunCommand(nsx() + "wg set ztrail0 peer " + trimmed(RunCommand("wg genkey | wg pubkey").output) +
                            " endpoint 127.0.0.1:9 allowed-ips 0.0.0.0/0 2>&1")
                         .status == 0;
  }
  ~TwoInterfaces() {
    for (const auto& name : {"wg0", "ztrail0"}) {
      std::ifstream in(dir_ / (std::string(name) + ".pid"));
      pid_t pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    for (int i = 0; i < 100 && (fs::exists(kSocketDir / "wg0.sock") || fs::exists(kSocketDir / "ztrail0.sock")); ++i)
      std::this_thread::sleep_for(50ms);
    RunCommand("ip netns del " + ns_ + " 2>/dev/null");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  // Gives our interface a fresh key again, as a new install would.
  bool rekeyOurs() { return setKey("ztrail0"); }

 private:
  std::string nsx() const { return "ip netns exec " + ns_ + " "; }

  bool setKey(const std::string& iface) {
    const fs::path key = dir_ / (iface + ".key");
    RunCommand("umask 077 && wg genkey >" + key.string());
    bool set = RunCommand(nsx() + "wg set " + iface + " private-key " + key.string() + " 2>&1").status == 0;
    fs::remove(key);
    return set;
  }

  bool start(const std::string& iface, const std::string& port) {
    const fs::path pid = dir_ / (iface + ".pid");
    // The shell writes its own pid, which wireguard-go keeps through exec.
    RunCommand("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error " + nsx() +
               "setsid sh -c 'echo $$ >\"$1\" && exec wireguard-go -f \"$2\"' sh " + pid.string() + " " + iface +
               " </dev/null >" + (dir_ / (iface + ".log")).string() + " 2>&1 &");
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = RunCommand("wg show " + iface + " >/dev/null 2>&1").status == 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    return up && setKey(iface) && RunCommand(nsx() + "wg set " + iface + " listen-port " + port).status == 0;
  }

  std::string ns_;
  fs::path dir_;
  bool ok_ = false;
};

TEST(WatchAgainstWireGuard, UsersInterfaceKeepsKeyAndPortThroughWatchdogAndRepair) {
  if (!zt::relay::NamespacesAllowed()) GTEST_SKIP() << "network namespaces cannot be created here";
  if (RunCommand("command -v wireguard-go && command -v wg").status != 0) GTEST_SKIP() << "wireguard-go or wg missing";
  if (hostHasInterface("wg0") || hostHasInterface("ztrail0"))
    GTEST_SKIP() << "this machine already has a wg0 or ztrail0; the test will not touch it";
  zt::testing::TempDir run;
  zt::settings().runDir = run.path;
  zt::logInit();
  zt::resetSessionHooks();
  zt::hooks().stopPortLearner = [] {};
  // The TUN clean-up beside the WireGuard one would look for the engine's routes on this host's table.
  zt::tunRouteCleanupSlot() = [] { return std::pair<int, std::string>{0, ""}; };

  TwoInterfaces ifaces;
  ASSERT_TRUE(ifaces.ok()) << "wireguard-go interfaces did not come up";
  const std::string userKey = wgField("wg0", "private-key");
  ASSERT_EQ(wgField("wg0", "listen-port"), "51820");
  ASSERT_FALSE(userKey.empty());
  ASSERT_NE(wgField("ztrail0", "private-key"), "(none)");

  // A dead tunnel of ours and no internet: the watchdog tears ours down.
  {
    std::lock_guard lk(zt::tunnel().mu);
    zt::setWG(true, "");
  }
  zt::watchCheck([] { return false; });
  EXPECT_FALSE(zt::snapshot().wgReady) << "the watchdog did not act on our dead tunnel";
  EXPECT_EQ(wgField("ztrail0", "private-key"), "(none)");
  EXPECT_EQ(wgField("wg0", "private-key"), userKey);
  EXPECT_EQ(wgField("wg0", "listen-port"), "51820");

  // The repair through the control API's handler.
  ASSERT_TRUE(ifaces.rekeyOurs());
  zt::ApiRequest req{.method = "POST", .target = "/api/repair", .host = "127.0.0.1:8090", .hasHost = true};
  req.caller = zt::PeerAccount{.name = "root", .admin = true};
  zt::ApiResponse res = zt::handleRequest(req, "127.0.0.1:8090");
  ASSERT_EQ(res.status, 200u);
  json answer = json::parse(res.body);
  EXPECT_EQ(answer["details"]["interfaces_removed"], 1) << res.body;
  EXPECT_EQ(answer["details"]["wg_installed"], true) << res.body;
  EXPECT_EQ(wgField("ztrail0", "private-key"), "(none)");
  EXPECT_EQ(wgField("wg0", "private-key"), userKey);
  EXPECT_EQ(wgField("wg0", "listen-port"), "51820");
  zt::resetSessionHooks();
  zt::tunRouteCleanupSlot() = zt::defaultTunRouteCleanup;
}

}  // namespace
