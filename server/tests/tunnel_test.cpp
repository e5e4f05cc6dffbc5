/*
 * Checks how the tunnel state, its two caches and the engine's WireGuard endpoint behave, the
 * caches against a local DevService. Tests set a token, ask for parameters or games at a chosen
 * time, then compare the answer, the shared state and the number of requests the service saw. Time
 * is passed in as an argument, so a 600-second expiry is tested without waiting. The state behind
 * tunnel() outlives a test, so it has to be reset before each test that uses it. The endpoint
 * tests need no service: they build a document from parameters held in memory.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "devservice_fixture.h"
#include "log.h"
#include "service/worker.h"
#include "settings.h"
#include "tunnel/key.h"

namespace zt {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::DevService;

// Plain substring search, so an empty text matches as soon as the log holds one line.
bool logHas(const std::string& text) {
  for (const auto& line : logLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Takes the state's mutex itself, so call it before locking tunnel().mu, as the TunnelState tests
// do. A field added to the state needs a line here, or its value leaks from one test into the
// next.
void resetTunnelState() {
  tunnelState& t = tunnel();
  std::lock_guard lock(t.mu);
  t.wgReady = false;
  t.wgError.clear();
  t.chanMode.clear();
  t.runMode.clear();
  t.readyAt.reset();
  t.cachedParams.reset();
  t.cachedParamsAt = {};
  t.cachedGamesHeld = false;
  t.cachedGames.clear();
  t.cachedNode = {};
  t.cachedGamesAt = {};
  t.token.clear();
}

// Gives each test its own service and run directory. The constructor takes the service's
// configuration so that a derived fixture can change it before the service is created. Tests add
// seconds to t0_ instead of reading the clock again, which makes the cache ages exact.
class Tunnel : public ::testing::Test {
 protected:
  explicit Tunnel(const json& cfg = testing::baseServiceConfig()) : svc_(cfg) {}
  void SetUp() override {
    setenv("APPDATA", dir_.path.c_str(), 1);  // the key's first use purges a retired file there
    settings().runDir = dir_.path;
    settings().localCfgPath.clear();
    logInit();
    resetTunnelState();
    // The base must point at this test's service before any request. A fatal failure in SetUp
    // makes gtest skip the test body, so no test talks to a base left by another.
    ASSERT_TRUE(setWorkerBase(svc_.base()));
  }
  // The settings are shared by the whole process; a path left here would name a file in a
  // temporary directory that is gone.
  void TearDown() override { settings().localCfgPath.clear(); }
  testing::TempDir dir_;
  DevService svc_;
  const TunnelClock::time_point t0_ = TunnelClock::now();
};

// setWG runs with the state's mutex held by the caller. An empty error text keeps the stored one,
// and going ready clears it whatever text is passed. A second ready call at t0+9 s leaves readyAt
// at t0+5 s, so the elapsed time counts from the first.
TEST(TunnelState, SetWGKeepsReadySinceAndLastError) {
  resetTunnelState();
  const auto t0 = TunnelClock::now();
  std::lock_guard lock(tunnel().mu);
  setWG(false, "first failure", t0);
  EXPECT_EQ(tunnel().wgError, "first failure");
  setWG(false, "", t0);
  EXPECT_EQ(tunnel().wgError, "first failure");
  EXPECT_FALSE(tunnel().readyAt);
  setWG(true, "ignored", t0 + seconds(5));
  EXPECT_TRUE(tunnel().wgReady);
  EXPECT_EQ(tunnel().wgError, "");
  setWG(true, "", t0 + seconds(9));
  EXPECT_EQ(*tunnel().readyAt, t0 + seconds(5));
}

// The lock sits in inner blocks so that it is released before readyElapsed() and snapshot() are
// called. Elapsed time is in fractional seconds, 2500 ms giving 2.5, and -1 means the tunnel is
// not ready.
TEST(TunnelState, ReadyElapsedAndSnapshot) {
  resetTunnelState();
  const auto t0 = TunnelClock::now();
  {
    std::lock_guard lock(tunnel().mu);
    setWG(true, "", t0);
    tunnel().chanMode = "wg";
    tunnel().runMode = "split";
  }
  EXPECT_DOUBLE_EQ(readyElapsed(t0 + std::chrono::milliseconds(2500)), 2.5);
  const tunnelSnapshot s = snapshot();
  EXPECT_TRUE(s.wgReady);
  EXPECT_EQ(s.chanMode, "wg");
  EXPECT_EQ(s.runMode, "split");
  {
    std::lock_guard lock(tunnel().mu);
    setWG(false, "gone", t0);
  }
  EXPECT_EQ(readyElapsed(t0 + seconds(1)), -1);
}

// A missing token is not reported as a tunnel error: the result is null, the error text stays
// empty and no registration is sent.
TEST_F(Tunnel, NoTokenChangesNothing) {
  EXPECT_EQ(wgTunnelParams(t0_), nullptr);
  EXPECT_EQ(snapshot().wgError, "");
  EXPECT_EQ(svc_.count("/api/wg/register"), 0);
}

TEST_F(Tunnel, ParametersAreCachedFor600Seconds) {
  setToken("tok-a");
  const wgConfigPtr first = wgTunnelParams(t0_);
  ASSERT_TRUE(first) << snapshot().wgError;
  EXPECT_EQ(first->WGIP, "10.77.0.2");
  EXPECT_TRUE(snapshot().wgReady);

  // Compares pointers, not contents: at 599 s the very same object must come back, and the request
  // count stays at 1.
  EXPECT_EQ(wgTunnelParams(t0_ + seconds(599)), first);
  EXPECT_EQ(svc_.count("/api/wg/register"), 1);
  EXPECT_DOUBLE_EQ(readyElapsed(t0_ + seconds(599)), 599.0);  // the second start keeps the first ready time

  // The limit is exclusive, so an age of exactly 600 s registers again. Since first still holds
  // the old object, the new one cannot reuse its address and the inequality below is a real test.
  const wgConfigPtr again = wgTunnelParams(t0_ + seconds(600));
  ASSERT_TRUE(again);
  EXPECT_NE(again, first);
  EXPECT_EQ(svc_.count("/api/wg/register"), 2);
}

// Setting the same token again keeps the cached parameters; a different one drops both caches. The
// call at t0+1 s is well inside 600 s, yet it has to register a second time.
TEST_F(Tunnel, TokenChangeEmptiesTheCaches) {
  setToken("tok-a");
  ASSERT_TRUE(wgTunnelParams(t0_));
  ASSERT_TRUE(fetchGamesCached("tok-a", t0_).ok);
  setToken("tok-a");
  EXPECT_TRUE(tunnel().cachedParams);
  setToken("tok-b");
  EXPECT_FALSE(tunnel().cachedParams);
  EXPECT_FALSE(tunnel().cachedGamesHeld);
  ASSERT_TRUE(wgTunnelParams(t0_ + seconds(1)));
  EXPECT_EQ(svc_.count("/api/wg/register"), 2);
}

class TunnelDisabled : public Tunnel {
 protected:
  // Static because it runs to produce the base class's constructor argument, before the fixture
  // object's base exists.
  static json disabledConfig() {
    json cfg = testing::baseServiceConfig();
    cfg["users"][0]["wg_enabled"] = false;
    return cfg;
  }
  TunnelDisabled() : Tunnel(disabledConfig()) {}
};

// A refusal must be asked again each time, so that a device enabled later is noticed: two calls
// one second apart make two requests.
TEST_F(TunnelDisabled, ServiceRefusalIsNotCached) {
  setToken("tok-a");
  EXPECT_EQ(wgTunnelParams(t0_), nullptr);
  EXPECT_FALSE(snapshot().wgReady);
  EXPECT_EQ(snapshot().wgError, "服务端已停用该设备的隧道 (enabled=false)");
  EXPECT_EQ(wgTunnelParams(t0_ + seconds(1)), nullptr);
  EXPECT_EQ(svc_.count("/api/wg/register"), 2);
}

// Two cuts apply. The body is first shortened to 120 bytes, and then the whole message is: the
// prefix takes 17 bytes, so 103 of the x characters remain.
TEST_F(Tunnel, RegistrationErrorIsCutTo120Bytes) {
  svc_.fault({{"path", "/api/wg/register"}, {"status", 500}, {"body", std::string(300, 'x')}});
  setToken("tok-a");
  EXPECT_EQ(wgTunnelParams(t0_), nullptr);
  const std::string full = "Worker HTTP 500: " + std::string(120, 'x');
  EXPECT_EQ(snapshot().wgError, full.substr(0, 120));
  EXPECT_EQ(readyElapsed(t0_), -1);
}

TEST_F(Tunnel, OfflineModeNeedsOnlyTheLocalFile) {
  // Nothing listens on this port, so a call that tried the service could not succeed.
  ASSERT_TRUE(setWorkerBase("http://127.0.0.1:" + std::to_string(testing::closedPort())));
  setToken("offline");
  const std::string file = (dir_.path / "local.json").string();
  settings().localCfgPath = file;
  EXPECT_EQ(wgTunnelParams(t0_), nullptr);
  EXPECT_EQ(snapshot().wgError, "离线配置文件不存在: " + file);

  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. The next call uses the same t0_ and still succeeds, which shows that the earlier failure
  // was not cached.
  std::ofstream(file) << "{}";
  const wgConfigPtr p = wgTunnelParams(t0_);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Local);
  EXPECT_EQ(p->WGIP, "");
  EXPECT_TRUE(snapshot().wgReady);
  EXPECT_TRUE(logHas("[WG] 离线模式: 使用本地配置 " + file + " (不请求 Worker)"));
}

TEST_F(Tunnel, GameListCacheServesTheSameTokenFor600Seconds) {
  const fetchResult first = fetchGamesCached("tok-a", t0_);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.message, "配置已更新");
  const fetchResult cached = fetchGamesCached("tok-a", t0_ + seconds(10));
  EXPECT_EQ(cached.message, "缓存");
  EXPECT_EQ(cached.node.name, "Tokyo-1");
  EXPECT_EQ(cached.games, first.games);
  EXPECT_EQ(svc_.count("/api/wg-config"), 1);

  // A new token misses the cache although the list is only 11 s old. That fetch restarts the age:
  // 611 - 11 = 600 s, so the last call fetches too, making three requests.
  EXPECT_EQ(fetchGamesCached("tok-b", t0_ + seconds(11)).message, "配置已更新");
  EXPECT_EQ(fetchGamesCached("tok-b", t0_ + seconds(611)).message, "配置已更新");
  EXPECT_EQ(svc_.count("/api/wg-config"), 3);
}

// An error leaves the old list and its time untouched, so the age is not renewed. A 404 counts as
// success but brings no list, and the cache is then marked empty; the call one second later
// therefore goes to the service, the fourth request.
TEST_F(Tunnel, FailedFetchKeepsTheCacheAndLocalAnswersHoldNoList) {
  ASSERT_TRUE(fetchGamesCached("tok-a", t0_).ok);
  svc_.fault({{"path", "/api/wg-config"}, {"status", 500}, {"body", "down"}, {"times", 1}});
  EXPECT_FALSE(fetchGamesCached("tok-a", t0_ + seconds(700)).ok);
  EXPECT_TRUE(tunnel().cachedGamesHeld);
  EXPECT_EQ(tunnel().cachedGamesAt, t0_);

  svc_.fault({{"path", "/api/wg-config"}, {"status", 404}, {"body", ""}, {"times", 1}});
  EXPECT_EQ(fetchGamesCached("tok-a", t0_ + seconds(701)).message, "使用本地配置 (Worker API 未部署)");
  EXPECT_FALSE(tunnel().cachedGamesHeld);
  EXPECT_EQ(fetchGamesCached("tok-a", t0_ + seconds(702)).message, "配置已更新");
  EXPECT_EQ(svc_.count("/api/wg-config"), 4);
}

// ---- the engine's WireGuard endpoint ----

wgConfigPtr params(std::int64_t mtu, std::int64_t keepalive, std::vector<std::string> allowed) {
  // The fixed fields form a set the endpoint builder accepts, so a test varies just the argument
  // it is about.
  auto p = std::make_shared<wgConfig>();
  p->WGIP = "10.77.0.6";
  p->PeerPublicKey = testing::testRelayKey;
  p->Endpoint = {"relay.example", 51820};
  p->MTU = mtu;
  p->Keepalive = keepalive;
  p->AllowedIPs = std::move(allowed);
  p->Enabled = true;
  return p;
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override { setenv("APPDATA", dir_.path.c_str(), 1); }
  testing::TempDir dir_;
};

// The MTU is 1280 whatever the parameters say. A keepalive of 0 or -5 becomes 25 while 10 is kept,
// and an empty allowed list becomes all of IPv4 and IPv6.
TEST_F(Endpoint, ValuesFromParametersWithFixedMTUAndDefaults) {
  struct Case {
    std::int64_t mtu, keepalive;
    std::vector<std::string> allowed;
    std::int64_t wantKeepalive;
    json wantAllowed;
  };
  const Case cases[] = {
      {1420, 0, {}, 25, {"0.0.0.0/0", "::/0"}},
      {576, -5, {"10.0.0.0/8"}, 25, {"10.0.0.0/8"}},
      {1280, 10, {}, 10, {"0.0.0.0/0", "::/0"}},
  };
  auto key = loadOrCreateKey();
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    const endpointResult r = buildWGEndpoint(json::object(), params(c.mtu, c.keepalive, c.allowed));
    ASSERT_FALSE(r.err);
    const json& ep = r.doc["endpoints"][0];
    EXPECT_EQ(ep["mtu"], 1280);
    EXPECT_EQ(ep["type"], "wireguard");
    EXPECT_EQ(ep["tag"], "wg-ep");
    EXPECT_EQ(ep["address"], json({"10.77.0.6/32"}));
    EXPECT_EQ(ep["private_key"], key->priv);
    const json& peer = ep["peers"][0];
    EXPECT_EQ(peer["address"], "relay.example");
    EXPECT_EQ(peer["port"], 51820);
    EXPECT_EQ(peer["public_key"], testing::testRelayKey);
    EXPECT_EQ(peer["persistent_keepalive_interval"], c.wantKeepalive);
    EXPECT_EQ(peer["allowed_ips"], c.wantAllowed);
  }
}

// The old entry with our tag is replaced by a new one at the front, the stray number 7 is dropped
// and the foreign entry x is kept, so three items become two.
TEST_F(Endpoint, ReplacesAnOldEndpointAndLeavesTheInputAlone) {
  const json doc = {{"endpoints", {{{"tag", "wg-ep"}, {"old", true}}, 7, {{"tag", "x"}}}},
                    {"route", {{"final", "direct"}}}};
  const json before = doc;
  const endpointResult r = buildWGEndpoint(doc, params(1420, 0, {}));
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.doc["endpoints"].size(), 2u);
  EXPECT_EQ(r.doc["endpoints"][0]["mtu"], 1280);
  EXPECT_EQ(r.doc["endpoints"][1], json({{"tag", "x"}}));
  EXPECT_EQ(r.doc["route"], before["route"]);
  EXPECT_EQ(doc, before);

  for (const json& odd : {json::object(), json({{"endpoints", "not a list"}})}) {
    const endpointResult o = buildWGEndpoint(odd, params(1420, 0, {}));
    ASSERT_EQ(o.doc["endpoints"].size(), 1u);
    EXPECT_EQ(o.doc["endpoints"][0]["tag"], "wg-ep");
  }
}

// The address must come without a prefix length, because the builder appends /32 itself. On an
// error the document is returned as it was, with no half-built endpoint.
TEST_F(Endpoint, ValuesTheEngineCannotTakeFailTheAssembly) {
  const json doc = {{"endpoints", json::array()}};
  struct Case {
    std::string peerKey, wgIP, want;
  };
  const Case cases[] = {
      {"", "10.77.0.6", "服务端公钥无效"},
      {"bm90IDMyIGJ5dGVz", "10.77.0.6", "服务端公钥无效"},
      {"not base64 at all!", "10.77.0.6", "服务端公钥无效"},
      {testing::testRelayKey, "", "隧道地址无效: "},
      {testing::testRelayKey, "10.77.0.6/32", "隧道地址无效: 10.77.0.6/32"},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<wgConfig>(*params(1420, 0, {}));
    p->PeerPublicKey = c.peerKey;
    p->WGIP = c.wgIP;
    const endpointResult r = buildWGEndpoint(doc, p);
    ASSERT_TRUE(r.err) << c.peerKey << " " << c.wgIP;
    EXPECT_EQ(r.err->message, c.want);
    EXPECT_EQ(r.doc, doc);
  }
}

TEST_F(Endpoint, MissingAndOfflineParameters) {
  const json doc = {{"endpoints", {{{"tag", "wg-ep"}, {"template", true}}}}};
  const endpointResult none = buildWGEndpoint(doc, nullptr);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->message, "无隧道参数");
  EXPECT_EQ(none.doc, doc);

  // This config has no peer key or address, which would fail the checks above. It passes because
  // Local is set, and the template's own endpoint stays in place.
  auto local = std::make_shared<wgConfig>();
  local->Local = true;
  const endpointResult offline = buildWGEndpoint(doc, local);
  EXPECT_FALSE(offline.err);
  EXPECT_EQ(offline.doc, doc);
}

}  // namespace
}  // namespace zt
