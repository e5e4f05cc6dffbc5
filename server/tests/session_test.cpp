// The start, stop, repair and quit sequences in this process with the real engine host and the local
// service stand-in. The engine listens on the template's fixed ports (2080, 9090), so these tests hold
// the "engine_ports" resource lock under ctest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "api/api.h"
#include "devservice_fixture.h"
#include "document/config.h"
#include "engine_host/hash.h"
#include "engine_host/host.h"
#include "log.h"
#include "monitor/health.h"
#include "monitor/learner.h"
#include "platform/runner.h"
#include "server_process.h"
#include "service/worker.h"
#include "session/engine.h"
#include "session/hooks.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace {

using nlohmann::json;
using namespace zt::testing;

// Log lines written after construction.
class LogMark {
 public:
  LogMark() {
    // The counter makes each mark unique in the process, so a second LogMark in one test starts at
    // its own line and not at an earlier one.
    static int n = 0;
    mark_ = "[TEST] mark " + std::to_string(++n);
    zt::logMsg("{}", mark_);
  }
  // Reads the whole log again on each call, so lines written since the last call are included.
  // Empty when the mark is not among the lines logged.
  std::string text() const {
    std::string out;
    bool seen = false;
    for (const auto& l : zt::logLines()) {
      // Appending comes before the mark is recognised, which keeps the mark's own line out of the
      // result. The comparison looks at the line's end, so the logger may put a prefix before the
      // mark.
      if (seen) out += l + "\n";
      if (l.ends_with(mark_)) seen = true;
    }
    return out;
  }
  // Matches any part of the text, so a caller can leave out pieces that vary, such as the last
  // number of a tunnel address.
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  std::string mark_;
};

// Game rules of a document: rules that name a process or a port range.
json gameRules(const json& doc) {
  json out = json::array();
  for (const auto& r : doc["route"]["rules"])
    if (r.contains("process_name") || r.contains("process_path_regex") || r.contains("port_range")) out.push_back(r);
  return out;
}

// Runs the session code inside the test process, where settings, hooks, tunnel state and engine
// are shared by all tests. SetUp brings them to a known state and puts recording hooks in place; a
// test may then replace hooks for its own case, and TearDown stops the engine and restores the
// defaults. The engine's fixed ports mean that two such tests cannot run side by side.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copyTemplate(run_.path);
    zt::settings().runDir = run_.path;
    zt::settings().simulateMode = false;
    zt::settings().localCfgPath.clear();
    zt::logInit();
    // This has to come before the assignments below, which it would otherwise wipe out.
    zt::resetSessionHooks();
    // These tests run on the host's network: an engine here must never add routes (the tests run as
    // root, where full mode would), and the route clean-up must not go near the host's tables.
    zt::hooks().tunSupported = [] { return false; };
    // This slot belongs to the platform layer and not to the session hooks, so TearDown restores
    // it separately.
    zt::tunRouteCleanupSlot() = [] { return std::pair<int, std::string>{0, ""}; };
    // The learner hook receives the document the engine was started with.
    zt::hooks().startPortLearner = [this](const json& doc, const std::set<std::string>& names) {
      // The document is copied, so a test can inspect it after the start has returned. A later
      // start overwrites it.
      started_ = doc;
      learnerNames_ = names;
    };
    zt::hooks().stopPortLearner = [this] { learnerStops_++; };
    zt::hooks().probeHealthNow = [this] { healthProbes_++; };
    resetTunnel();
  }
  void TearDown() override {
    // Stopping comes first, while the fixture's hooks still stand in for the real learner. The
    // hooks hold a pointer to this fixture, so they must be reset before it is destroyed.
    zt::stopServices();
    zt::resetSessionHooks();
    zt::tunRouteCleanupSlot() = zt::defaultTunRouteCleanup;
  }

  static void resetTunnel() {
    // Going from a test's token to the empty one is a token change, which drops the cached service
    // answers. Without it, the next start could succeed on cached data and not call the service.
    zt::setToken("");
    std::lock_guard lk(zt::tunnel().mu);
    zt::setWG(false, "");
    zt::tunnel().wgError.clear();
    zt::tunnel().chanMode.clear();
    zt::tunnel().runMode.clear();
  }

  // Starts with a default token against the given service. The base gets two extra slashes, so
  // these starts also exercise their removal. Keys in `extra` replace the defaults: {"token",
  // "tok-b"} starts as another user.
  json start(const DevService& svc, const json& extra = json::object()) {
    json req = {{"token", "tok-a"}, {"worker_url", svc.base() + "//"}};
    req.update(extra);
    return zt::handleStart(req);
  }

  // The running engine's fingerprint is the one of the document the start handed on.
  void expectRunning(const json& doc) {
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(zt::coreRunning.load());
    auto bytes = zt::marshalCfg(doc);
    ASSERT_TRUE(bytes.ok());
    // Both sides are fingerprints of serialised documents, so a change made to the document after
    // the learner hook received it would show up here.
    EXPECT_EQ(zt::engine_host::FingerprintNow(), zt::engine_host::Fingerprint(bytes.value()));
    EXPECT_TRUE(listening(zt::mixedProxyPort));
  }

  TempDir run_;
  // Null until a start reaches the learner hook; the offline test relies on this to show that the
  // hook was not called.
  json started_;
  std::set<std::string> learnerNames_;
  // gtest builds a new fixture object for each test, so both counters begin at zero.
  int learnerStops_ = 0;
  int healthProbes_ = 0;
};

TEST_F(SessionTest, SplitStartPutsGamesOnTheTunnel) {
  DevService svc;
  LogMark log;
  // Compared again after the start, to show that the request's address was used without replacing
  // the configured one.
  std::string before = zt::workerBase();
  json a = start(svc);
  ASSERT_EQ(a["success"], true) << a.dump();
  EXPECT_EQ(a["message"], "内核已启动");
  // The call's base (trailing slashes removed) served this call and is not kept.
  EXPECT_EQ(a["node"], (json{{"name", "Tokyo-1"}, {"region", "jp"}, {"endpoint", "198.51.100.7:51820"}}));
  EXPECT_EQ(zt::workerBase(), before);
  expectRunning(started_);

  // Split mode: no TUN inbound; the service's games and the final route go through "wg-ep".
  for (const auto& ib : started_["inbounds"]) EXPECT_NE(ib["type"], "tun");
  EXPECT_EQ(started_["endpoints"][0]["tag"], "wg-ep");
  EXPECT_EQ(started_["endpoints"][0]["peers"][0]["address"], "127.0.0.1");
  EXPECT_EQ(started_["route"]["final"], "wg-ep");
  json games = gameRules(started_);
  ASSERT_FALSE(games.empty());
  for (const auto& r : games) EXPECT_EQ(r["outbound"], "wg-ep") << r.dump();
  EXPECT_NE(games.dump().find("hearthstone.exe"), std::string::npos) << games.dump();
  // Sniffing finds out the protocol or domain of a connection, and rules are tried in order, so
  // this rule has to stay first for later rules to use its result.
  EXPECT_EQ(started_["route"]["rules"][0]["action"], "sniff") << "game rules stay behind the sniff rule";
  EXPECT_EQ(learnerNames_, (std::set<std::string>{"diablo iv.exe", "hearthstone.exe"}));
  EXPECT_EQ(healthProbes_, 1) << "the status reports the new tunnel's health without waiting for the beat";

  zt::tunnelSnapshot t = zt::snapshot();
  EXPECT_EQ(t.chanMode, "wg");
  EXPECT_EQ(t.runMode, "split");
  EXPECT_TRUE(t.wgReady);
  EXPECT_TRUE(log.has("[TOKEN] Worker 节点: jp/Tokyo-1")) << log.text();
  // The last number of the address is left open, so the check does not depend on which address the
  // service hands out.
  EXPECT_TRUE(log.has("[WG] 隧道就绪: 10.77.0.")) << log.text();
  EXPECT_TRUE(log.has(" -> 127.0.0.1:51820")) << log.text();
  EXPECT_EQ(log.text().find("tok-a"), std::string::npos) << "the token never reaches the log";
}

TEST_F(SessionTest, RequestGamesReplaceTheServiceList) {
  DevService svc;
  // The process name is trimmed and put in lower case, and the single port 7777 becomes the range
  // 7777:7777. The entries 42 and "x" are not objects; they are skipped and do not fail the start.
  json a = start(svc, {{"games", json::array({{{"process", " MyGame.EXE "}, {"ports", "tcp:7777"}}, 42, "x"})}});
  ASSERT_EQ(a["success"], true) << a.dump();
  std::string rules = gameRules(started_).dump();
  EXPECT_NE(rules.find("mygame.exe"), std::string::npos) << rules;
  EXPECT_NE(rules.find("7777:7777"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("hearthstone"), std::string::npos) << "the fetched list is not injected";
  EXPECT_EQ(learnerNames_, (std::set<std::string>{"mygame.exe"}));
}

TEST_F(SessionTest, CachesHoldForTwoStartsAndATokenChangeClearsThem) {
  DevService svc;
  ASSERT_EQ(start(svc)["success"], true);
  // There is no stop in between, so this also shows that a start over a running engine succeeds.
  ASSERT_EQ(start(svc)["success"], true);
  EXPECT_EQ(svc.count("/api/wg-config"), 1);
  EXPECT_EQ(svc.count("/api/wg/register"), 1);
  // The new token makes the service be asked again for both configuration and registration, so
  // each count goes from 1 to 2.
  ASSERT_EQ(start(svc, {{"token", "tok-b"}})["success"], true);
  EXPECT_EQ(svc.count("/api/wg-config"), 2);
  EXPECT_EQ(svc.count("/api/wg/register"), 2);
}

TEST_F(SessionTest, DisabledDeviceStartsWithGamesDirect) {
  json cfg = baseServiceConfig();
  // The device is switched off in the service's own data, so the refusal arrives as a regular
  // answer and not as a transport fault.
  cfg["users"][0]["wg_enabled"] = false;
  DevService svc(cfg);
  LogMark log;
  json a = start(svc);
  ASSERT_EQ(a["success"], true) << a.dump();
  EXPECT_EQ(a["node"]["name"], "Tokyo-1");
  expectRunning(started_);
  EXPECT_EQ(zt::snapshot().chanMode, "direct");
  EXPECT_FALSE(zt::snapshot().wgReady);
  EXPECT_EQ(started_["route"]["final"], "direct");
  // The game rules stay in the document and only their outbound changes, so the games are still
  // matched but not carried by the tunnel.
  for (const auto& r : gameRules(started_)) EXPECT_EQ(r["outbound"], "direct") << r.dump();
  EXPECT_TRUE(log.has("[WG] 隧道不可用(服务端已停用该设备的隧道 (enabled=false)) -> 改走直连")) << log.text();
  EXPECT_TRUE(log.has("[CHAN] WireGuard 不可用 -> 游戏规则全部直连 (不加速)")) << log.text();
}

// Whatever goes wrong on the service side, a start fails only when the game list cannot be had.
TEST_F(SessionTest, ServiceTroubleFailsOnlyWithoutGameList) {
  struct Case {
    const char* name;
    json fault;  // null: the service is not reachable at all
    bool success;
    const char* error;  // prefix of the failure text
    const char* chan;
  };
  // Trouble with registration costs the tunnel but not the start, which goes on with the "direct"
  // channel. A bad answer to the configuration call ends the start, and then no channel is
  // expected.
  const Case cases[] = {
      {"service down", nullptr, true, "", "direct"},
      {"register garbage", {{"path", "/api/wg/register"}, {"status", 200}, {"body", "<html>"}}, true, "", "direct"},
      {"register 500", {{"path", "/api/wg/register"}, {"status", 500}, {"body", "boom"}}, true, "", "direct"},
      {"register dropped", {{"path", "/api/wg/register"}, {"drop", true}}, true, "", "direct"},
      {"config 500",
       {{"path", "/api/wg-config"}, {"status", 500}, {"body", "boom"}},
       false,
       "Worker 配置拉取失败: Worker HTTP 500: boom",
       ""},
      {"config garbage",
       {{"path", "/api/wg-config"}, {"status", 200}, {"body", "{"}},
       false,
       "Worker 配置拉取失败: 响应解析失败",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine and the cached answers of the case before would carry over: a cached
    // configuration, for one, would hide the fault of the "config 500" case.
    zt::stopServices();
    resetTunnel();
    DevService svc;
    json req = {{"token", "tok-a"}, {"worker_url", svc.base()}};
    if (c.fault.is_null())
      req["worker_url"] = "http://127.0.0.1:" + std::to_string(closedPort());
    else
      svc.fault(c.fault);
    json a = zt::handleStart(req);
    EXPECT_EQ(a["success"], c.success) << a.dump();
    if (!c.success) {
      // Just the beginning is compared, as details of the failure may follow it.
      EXPECT_TRUE(a["error"].get<std::string>().starts_with(c.error)) << a.dump();
      EXPECT_EQ(a["node"], json::object());
      continue;
    }
    EXPECT_EQ(zt::snapshot().chanMode, c.chan);
    EXPECT_TRUE(zt::coreRunning.load());
  }
}

TEST_F(SessionTest, SlowServiceRegistrationStillStarts) {
  DevService svc;
  // A late but good answer would still give a tunnel. The "direct" channel below therefore shows
  // that the start gave up on the registration before the 17 seconds were over.
  svc.fault({{"path", "/api/wg/register"}, {"delay_ms", 17000}});
  json a = start(svc);
  EXPECT_EQ(a["success"], true) << a.dump();
  EXPECT_EQ(zt::snapshot().chanMode, "direct");
  EXPECT_FALSE(zt::snapshot().wgError.empty());
}

TEST_F(SessionTest, RefusedStartsAndTheirAnswers) {
  DevService svc;
  LogMark log;
  EXPECT_EQ(zt::handleStart({{"worker_url", svc.base()}}),
            (json{{"success", false}, {"error", "未登录: 请先在客户端完成 Token 认证"}, {"node", json::object()}}));
  // A worker URL without scheme, or naming a foreign service (which would receive the token), is
  // refused; the previous base stays.
  std::string before = zt::workerBase();
  // These requests carry no token and are refused in the end, yet the log line shows that the
  // address is judged before that.
  for (const std::string url : {"127.0.0.1:1", "https://attacker.example"}) {
    zt::handleStart({{"worker_url", url}});
    EXPECT_EQ(zt::workerBase(), before);
    EXPECT_TRUE(log.has("[TOKEN] 面板地址无效, 沿用 " + before + ": 面板地址无效: " + url)) << log.text();
  }
  // A valid one serves its own call and is not kept for the next.
  zt::handleStart({{"worker_url", svc.base()}});
  EXPECT_EQ(zt::workerBase(), before);
  // Where a start needs administrator rights, a backend without them starts nothing.
  zt::hooks().adminRequired = [] { return true; };
  // This answer matters only while adminRequired says yes. It stays false for the rest of the
  // test, so the last start also shows that it is then ignored.
  zt::hooks().isAdmin = [] { return false; };
  EXPECT_EQ(
      start(svc),
      (json{{"success", false}, {"error", "需要管理员权限，请以管理员身份运行此服务"}, {"node", json::object()}}));
  EXPECT_FALSE(zt::coreRunning.load());
  // Lifted again so that the next start gets past the rights check and fails on the template
  // instead.
  zt::hooks().adminRequired = [] { return false; };
  // A template that is not there fails the start after the node is known.
  std::filesystem::remove(run_.path / "zt-core-tun.json");
  json a = start(svc);
  EXPECT_EQ(a["success"], false);
  EXPECT_TRUE(a["error"].get<std::string>().starts_with("模板缺失: ")) << a.dump();
  // The node is part of the answer even though the start failed, unlike the refusals above, which
  // leave it empty.
  EXPECT_EQ(a["node"]["name"], "Tokyo-1");
}

TEST_F(SessionTest, FullModeIsDowngradedWhereTunIsUnsupported) {
  DevService svc;
  LogMark log;
  // Upper case is accepted as full mode. SetUp's tunSupported hook answers no, which forces the
  // downgrade to split mode.
  json a = start(svc, {{"mode", "FULL"}});
  ASSERT_EQ(a["success"], true) << a.dump();
  EXPECT_TRUE(log.has("[TUN] 本平台不支持 TUN(需要 root 权限创建 utun) -> 降级为分流模式(系统代理)")) << log.text();
  for (const auto& ib : started_["inbounds"]) EXPECT_NE(ib["type"], "tun");
  // Two things are kept apart here: the document follows the mode that really runs, while the
  // snapshot repeats the request's text.
  EXPECT_EQ(zt::snapshot().runMode, "FULL") << "the mode string is recorded as sent";
}

TEST_F(SessionTest, SimulateModeChangesNothing) {
  // Needs no undoing at the end, since SetUp sets it to false before each test.
  zt::settings().simulateMode = true;
  json a = zt::handleStart({{"token", "tok-sim"}});
  EXPECT_EQ(a, (json{{"success", true}, {"message", "模拟模式: 内核已启动"}, {"node", json::object()}}));
  EXPECT_EQ(zt::stopServices(), (json{{"success", true}, {"message", "模拟模式: 服务已停止"}}));
  EXPECT_FALSE(zt::coreRunning.load());
  std::lock_guard lk(zt::tunnel().mu);
  // The request carried "tok-sim"; the empty value shows that a simulated start does not even
  // store the token.
  EXPECT_EQ(zt::tunnel().token, "");
}

TEST_F(SessionTest, OfflineModeStartsWithoutToken) {
  // The offline template carries its own tunnel endpoint.
  auto tpl = zt::loadTemplateFrom(run_.path);
  ASSERT_TRUE(tpl.ok());
  auto params = std::make_shared<zt::wgConfig>();
  params->WGIP = "10.77.0.9";
  params->PeerPublicKey = testRelayKey;
  // Nothing listens on this port. The channel still ends up as "wg", because offline mode goes by
  // the endpoint present in the template and does not wait for a peer to answer.
  params->Endpoint = {"127.0.0.1", closedPort()};
  params->Enabled = true;
  zt::endpointResult withEp = zt::buildWGEndpoint(tpl.value(), params);
  ASSERT_FALSE(withEp.err);
  // The result replaces the template in the run directory. The temporary stream is closed at the
  // end of the statement, so the file is complete before the start reads it.
  std::ofstream(run_.path / "zt-core-tun.json") << withEp.doc.dump();
  std::ofstream(run_.path / "local.json") << "{}";
  // A non-empty path is what selects offline mode; SetUp clears it for the other tests.
  zt::settings().localCfgPath = (run_.path / "local.json").string();

  LogMark log;
  // The request has neither token nor service address. Outside offline mode the missing token
  // alone would refuse it.
  json a = zt::handleStart({{"games", json::array({{{"process", "game.exe"}}})}});
  ASSERT_EQ(a["success"], true) << a.dump();
  EXPECT_EQ(a["node"], (json{{"name", "进程名游戏测试"}, {"region", "local"}, {"endpoint", ""}}));
  EXPECT_TRUE(log.has("[OFFLINE] 本地进程名测试模式, 跳过 Worker (games=1)")) << log.text();
  EXPECT_TRUE(log.has("[WG] 离线模式: 沿用配置内已带的 tunnel endpoint")) << log.text();
  EXPECT_TRUE(log.has("[OFFLINE] 本地测试按进程名匹配当前选中游戏, 跳过端口学习/上报")) << log.text();
  EXPECT_TRUE(started_.is_null()) << "no port learner in offline mode";
  EXPECT_EQ(zt::snapshot().chanMode, "wg");
  std::lock_guard lk(zt::tunnel().mu);
  // A fixed word takes the place of a user's token.
  EXPECT_EQ(zt::tunnel().token, "offline");
}

TEST_F(SessionTest, StopKeepsTunnelStateAndRecordsHealthDown) {
  DevService svc;
  ASSERT_EQ(start(svc)["success"], true);
  {
    // The inner block frees the learner's mutex before the next start, which has to clear this
    // very set. The two ports put here are the "2" in the log line expected below.
    std::lock_guard lk(zt::learner().mu);
    zt::learner().reportedPorts = {9000, 6667};
  }
  LogMark log;
  ASSERT_EQ(start(svc, {{"mode", "split"}})["success"], true);
  EXPECT_TRUE(log.has("[LEARN] 已重建配置并清空上报提示: 2 个")) << log.text();
  EXPECT_EQ(zt::reportedCount(), 0u);

  json s = zt::stopServices();
  EXPECT_EQ(s, (json{{"success", true}, {"results", {{"corvex", {{"success", true}, {"message", "内核已停止"}}}}}}));
  EXPECT_FALSE(zt::coreRunning.load());
  EXPECT_FALSE(listening(zt::mixedProxyPort));
  zt::tunnelSnapshot t = zt::snapshot();
  // A stop clears the channel and the mode, which describe a running engine, but not the tunnel
  // parameters, which a later start can use again.
  EXPECT_EQ(t.chanMode, "");
  EXPECT_EQ(t.runMode, "");
  EXPECT_TRUE(t.wgReady) << "a stop keeps the tunnel parameters for the next start";
  // Two starts and one stop have run by now, so starting over a running engine does not call the
  // learner's stop hook.
  EXPECT_EQ(learnerStops_, 1);
  zt::healthSnapshot h = zt::currentHealth();
  EXPECT_EQ(h.State, "down");
  EXPECT_EQ(h.Reason, "服务已停止, 游戏流量当前直连。");
  EXPECT_FALSE(h.OK);
  // A second stop while nothing runs answers the same.
  EXPECT_EQ(zt::stopServices(), s);
  // The next start reuses the cached parameters and game list.
  ASSERT_EQ(start(svc)["success"], true);
  // Still one registration after three starts and two stops.
  EXPECT_EQ(svc.count("/api/wg/register"), 1);
}

TEST_F(SessionTest, RepairCleansStopsAndMarksTheTunnelDown) {
  // Fixed answers stand in for the real clean-up, so the host's interfaces are left alone and the
  // number 2 can be followed into the answer and the log line.
  zt::hooks().wgCleanupAll = [] { return json{{"wg_installed", true}, {"interfaces_removed", 2}}; };
  zt::hooks().cleanupStaleTun = [] { return true; };
  DevService svc;
  ASSERT_EQ(start(svc)["success"], true);
  LogMark log;
  // The start has already asked for a probe; from zero, the next check counts the repair's own
  // request alone.
  healthProbes_ = 0;
  json r = zt::handleRepair({});
  EXPECT_EQ(healthProbes_, 1);
  EXPECT_EQ(
      r, (json{{"success", true},
               {"message", "网络已修复"},
               {"details",
                {{"wg_installed", true}, {"interfaces_removed", 2}, {"tun_cleaned", true}, {"core_stopped", true}}}}));
  EXPECT_TRUE(log.has("[REPAIR] 清理完成: 接口 2 个, TUN 已停用=true, 内核已停=true")) << log.text();
  EXPECT_TRUE(log.has("[CX] 内核已停止")) << log.text();
  zt::tunnelSnapshot t = zt::snapshot();
  // Unlike a stop, a repair gives up the tunnel parameters and records the reason as the tunnel's
  // error.
  EXPECT_FALSE(t.wgReady);
  EXPECT_EQ(t.wgError, "已手动修复网络");
  EXPECT_EQ(t.chanMode, "");
  EXPECT_EQ(zt::currentHealth().Reason, "已执行网络修复, 隧道未运行, 游戏流量当前直连。");
  EXPECT_EQ(learnerStops_, 1);
  // Again with nothing running: the engine host is left alone.
  EXPECT_EQ(zt::handleRepair({})["details"]["core_stopped"], false);
  // Simulate mode still cleans up.
  zt::settings().simulateMode = true;
  // Start and stop only pretend in this mode, whereas a repair gives its regular answer.
  EXPECT_EQ(zt::handleRepair({})["message"], "网络已修复");
}

// Start, stop, repair and status calls are not serialised against each other: from several threads at
// once they must never deadlock, every answer is a whole result object, and a final stop leaves nothing
// running. (Run this binary under -DZT_SANITIZE=thread for the race check.)
TEST_F(SessionTest, ConcurrentCallsNeverDeadlock) {
  zt::hooks().wgCleanupAll = [] { return json{{"wg_installed", false}, {"interfaces_removed", 0}}; };
  zt::hooks().cleanupStaleTun = [] { return false; };
  // SetUp's learner hooks write fixture members without a lock, so empty ones take their place
  // while several threads start and stop.
  zt::hooks().startPortLearner = [](const json&, const std::set<std::string>&) {};
  zt::hooks().stopPortLearner = [] {};
  DevService svc;
  // Looked at between calls, so a slow machine does fewer rounds. A call that never returned would
  // hold the test at the join below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Counted from all four threads, hence atomic; the value is asserted once they have ended.
  std::atomic<int> malformed{0};
  auto check = [&](const json& a) {
    if (!a.is_object() || !a.contains("success") || !a["success"].is_boolean()) malformed++;
  };
  std::vector<std::function<json()>> calls = {
      [&] { return start(svc); },
      [] { return zt::stopServices(); },
      [] { return zt::handleRepair({}); },
      [] { return zt::handleStatus(); },
  };
  std::vector<std::thread> threads;
  for (const auto& call : calls)
    threads.emplace_back([&, call] {
      for (int i = 0; i < 12 && std::chrono::steady_clock::now() < deadline; ++i) check(call());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(malformed.load(), 0);
  // The last call to finish may have been a start, so this stop is needed before the engine can be
  // expected to be down.
  EXPECT_EQ(zt::stopServices()["success"], true);
  EXPECT_FALSE(zt::coreRunning.load());
  EXPECT_FALSE(listening(zt::mixedProxyPort));
}

// Kernel mode only exists on Windows; its branch runs here with stand-ins for the installer.
TEST_F(SessionTest, KernelTunnelBranch) {
  struct Case {
    const char* name;
    bool keyOK;
    bool installOK;
    const char* line;
    const char* chan;
    const char* wgError;
  };
  // The last row leaves the installer able to succeed, so its "direct" result can come only from
  // the missing key.
  const Case cases[] = {
      {"installed", true, true, "[WG] 内核态隧道就绪, 游戏流量走 wg-out (bind ztrail0)", "wg", ""},
      {"install fails", true, false, "[WG] 内核态隧道安装失败(找不到 wireguard.exe) -> 改走直连", "direct",
       "找不到 wireguard.exe"},
      {"no key", false, true, "[WG] 取私钥失败(随机源不可用) -> 改走直连", "direct", "随机源不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetTunnel();
    // Cleared so that the document of the case before cannot satisfy the checks of this one.
    started_ = nullptr;
    DevService svc;
    std::string gotKey;
    int uninstalls = 0;
    zt::hooks().useKernelTunnel = [] { return true; };
    zt::hooks().loadKey = [&]() -> zt::Result<zt::wgKey> {
      if (!c.keyOK) return zt::Error::make("随机源不可用");
      return zt::wgKey{"cHJpdg==", "cHVi"};
    };
    zt::hooks().installKernelTunnel = [&](const zt::wgConfig& p, const std::string& priv) {
      // Keeps the private key handed over, which must be the first of the two strings returned by
      // loadKey.
      gotKey = priv;
      EXPECT_EQ(p.Endpoint.host, "127.0.0.1");
      // When the first value is false, the second is the reason, expected again in the log line
      // and in wgError.
      return std::pair<bool, std::string>{c.installOK, c.installOK ? "ok" : "找不到 wireguard.exe"};
    };
    zt::hooks().kernelTunnelIface = [] { return std::string("ztrail0"); };
    zt::hooks().uninstallKernelTunnel = [&] { uninstalls++; };
    // "Not gone" is the answer that a stop must report as temp_leak, checked at the end of the
    // round.
    zt::hooks().ensureTempGone = [] { return false; };
    LogMark log;
    json a = start(svc);
    ASSERT_EQ(a["success"], true) << a.dump();
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_EQ(zt::snapshot().chanMode, c.chan);
    EXPECT_EQ(zt::snapshot().wgError, c.wgError);
    EXPECT_FALSE(started_.contains("endpoints")) << "no userspace endpoint in kernel mode";
    // One side has to be a std::string: comparing two char pointers would compare addresses and
    // not text.
    std::string want = c.chan == std::string("wg") ? "wg-out" : "direct";
    for (const auto& r : gameRules(started_)) EXPECT_EQ(r["outbound"], want) << r.dump();
    if (c.installOK && c.keyOK) {
      EXPECT_EQ(gotKey, "cHJpdg==");
      // Binding the outbound to the tunnel's interface is what sends its traffic into the kernel
      // tunnel, as the document has no endpoint of its own here.
      EXPECT_NE(started_["outbounds"].dump().find(R"("bind_interface":"ztrail0")"), std::string::npos);
      EXPECT_EQ(started_["route"]["final"], "wg-out");
    }
    json s = zt::stopServices();
    // The count is 1 in each case, even where the installation failed or was not reached, so a
    // stop uninstalls without asking whether there was an installation.
    EXPECT_EQ(uninstalls, 1);
    EXPECT_EQ(s["results"]["corvex"]["temp_leak"], true);
  }
}

}  // namespace

namespace {

TEST(SessionProcessTest, QuitStopsTheEngineAndExitsOnceAfter300ms) {
  // Declared before the server so that it outlives it: locals are destroyed in reverse order.
  zt::testing::DevService svc;
  zt::testing::ServerProcess server;
  json a = server.call("POST", "/api/start", {{"token", "tok-a"}, {"worker_url", svc.base()}});
  ASSERT_EQ(a["success"], true) << a.dump();
  ASSERT_TRUE(zt::testing::listening(zt::mixedProxyPort));
  const json bye = {{"success", true}, {"message", "服务器退出中"}};
  // Taken before the first request, so the 300 ms measured below include the time until that
  // request was answered.
  auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(server.call("POST", "/api/quit"), bye);
  // The server has to be still up to answer this, which the delayed exit allows. The second
  // request gets the same answer and must not start a second exit.
  EXPECT_EQ(server.call("POST", "/api/quit"), bye);
  // Zero means a regular exit; death by a signal would give 128 plus its number, such as 137 for
  // SIGKILL.
  EXPECT_EQ(server.waitExit(std::chrono::seconds(10)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(300));
  EXPECT_FALSE(zt::testing::listening(zt::mixedProxyPort));
  // Read after the process has ended, so no more lines can be added to the file.
  std::string file = zt::testing::readText(server.dir() / "zt-server.log");
  auto stopped = file.find("[CX] 内核已停止");
  auto exit = file.find("[EXIT] 收到 /api/quit, 进程退出");
  ASSERT_NE(exit, std::string::npos) << file;
  // A missing stop line fails here too, because npos is greater than any position found.
  EXPECT_LT(stopped, exit) << file;
  // The search begins just after the first match, so an exit line written for the second request
  // would be found.
  EXPECT_EQ(file.find("[EXIT]", exit + 1), std::string::npos) << "one exit only";
  EXPECT_EQ(file.find("tok-a"), std::string::npos);
}

}  // namespace
