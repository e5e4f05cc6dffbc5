// The control API's request handler, without a socket: routing, methods, the guard, request parsing and
// the shape of every answer that does not need a running engine.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "api/api.h"
#include "log.h"
#include "monitor/health.h"
#include "settings.h"
#include "testing/loop_support.h"
#include "tunnel/tunnel.h"

namespace {

using nlohmann::json;

// Serves both as the listen address given to the handler and as the Host that request() sends, so
// an unmodified request matches the guard.
const std::string kListen = "127.0.0.1:8090";

// Builds a request that passes each check: a matching Host, no Origin, no fetch-site mark and the
// backend's own account as caller. Tests for refusals then change just the field they are about.
zt::ApiRequest request(std::string method, std::string target, std::string body = "") {
  zt::ApiRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.host = kListen;
  r.hasHost = true;
  r.body = std::move(body);
  r.caller = zt::PeerAccount{.name = "uid 1000 (self)", .self = true};
  return r;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
// body that is not JSON makes parse throw, which gtest reports as a failure. Plain-text 404
// answers must not be passed in.
json answerOf(const zt::ApiResponse& a) {
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(a.body.ends_with("}\n")) << a.body;
  return json::parse(a.body);
}

// Settings are global, and several tests here turn simulate mode on without turning it off, so
// each test starts from known values. The stored health snapshot is not reset.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::settings().simulateMode = false;
    zt::settings().localCfgPath.clear();
  }
};

// Three outcomes are told apart: a served call, a known path with the wrong method (status 200
// with a JSON error) and an unknown path (404 in plain text). The query string is ignored when
// matching, a trailing slash makes a different path, and HEAD is not treated as GET.
TEST_F(ApiTest, MethodsAndPaths) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* error;  // expected "error" of a 200 failure, "" for success or 404
  };
  const Case cases[] = {
      {"GET", "/api/status", 200, ""},
      {"GET", "/api/status?x=1", 200, ""},
      {"GET", "/api/start", 200, "未知接口: /api/start"},
      {"POST", "/api/status", 200, "未知接口: /api/status"},
      {"HEAD", "/api/log", 200, "未知接口: /api/log"},
      {"PUT", "/api/stop", 200, "未知接口: /api/stop"},
      {"GET", "/api/status/", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/api/unknown", 404, ""},
  };
  zt::settings().simulateMode = true;  // no proxy probe
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto a = zt::handleRequest(request(c.method, c.target), kListen);
    ASSERT_EQ(a.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found");
      continue;
    }
    json j = answerOf(a);
    if (*c.error)
      EXPECT_EQ(j, (json{{"success", false}, {"error", c.error}}));
    else
      EXPECT_EQ(j["success"], true);
  }
}

TEST_F(ApiTest, GuardRefusesBrowserAndForeignHosts) {
  struct Case {
    const char* host;  // nullptr: no Host header
    bool origin;
    std::string listen;
    unsigned status;
    // The default lets the rows without this header leave the field out.
    const char* fetchSite = "";  // Sec-Fetch-Site
  };
  const Case cases[] = {
      {"127.0.0.1:8090", false, kListen, 200},
      {"localhost:8090", false, kListen, 200},
      {"LOCALHOST", false, kListen, 200},
      {"[::1]:8090", false, kListen, 200},
      {"127.0.0.2:8090", false, kListen, 200},
      {nullptr, false, kListen, 200},
      {"127.0.0.1:8090", true, kListen, 403},
      {"evil.example:8090", false, kListen, 403},
      {"127.0.0.1.evil.example", false, kListen, 403},
      {"192.168.1.5:8090", false, kListen, 403},
      {"192.168.1.5:8090", false, "192.168.1.5:8090", 200},
      // An image or link on a web page: no Origin, but the browser marks the request cross-site.
      {"127.0.0.1:8090", false, kListen, 403, "cross-site"},
      {"127.0.0.1:8090", false, kListen, 403, "Cross-Site"},
      {"127.0.0.1:8090", false, kListen, 200, "none"},
  };
  zt::settings().simulateMode = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(none)") + (c.origin ? " +Origin " : " ") + c.fetchSite);
    auto r = request("GET", "/api/status");
    // An absent Host header is kept apart from an empty one; the nullptr row shows that a request
    // without the header is accepted.
    r.hasHost = c.host != nullptr;
    r.host = c.host ? c.host : "";
    r.hasOrigin = c.origin;
    r.fetchSite = c.fetchSite;
    auto a = zt::handleRequest(r, c.listen);
    EXPECT_EQ(a.status, c.status);
    json j = answerOf(a);
    EXPECT_EQ(j["success"], c.status == 200);
    if (c.status == 403) {
      EXPECT_TRUE(j["error"].is_string());
    }
  }
}

// Simulate mode has to be off here, because a simulated start succeeds without a token. The bodies
// cover empty input, JSON that is not an object, a token of the wrong type and broken JSON. The
// one holding token "x" lacks its closing brace, so nothing is taken from it. The last nests
// 200000 arrays and must give the same answer instead of exhausting the stack.
TEST_F(ApiTest, StartWithoutTokenFailsWhateverTheBody) {
  const std::string bodies[] = {"",
                                "[1,2]",
                                "not json",
                                "{\"token\": 5}",
                                "{\"token\": \"\"}",
                                "null",
                                "{\"token\": \"x\"",
                                std::string(200000, '[') + std::string(200000, ']')};
  for (const auto& b : bodies) {
    // Cuts the label short, since the last body is 400000 characters long.
    SCOPED_TRACE(b.substr(0, 20));
    json j = answerOf(zt::handleRequest(request("POST", "/api/start", b), kListen));
    EXPECT_EQ(j,
              (json{{"success", false}, {"error", "未登录: 请先在客户端完成 Token 认证"}, {"node", json::object()}}));
  }
}

// A field of the wrong type falls back to its default instead of failing the request: worker_url 7
// becomes "" and a missing, empty or numeric mode becomes "split". Of the four games, "x" and 3
// are dropped because they are not objects, which leaves two; process 5 becomes "" while its entry
// stays. The case of "FULL" is kept as sent.
TEST_F(ApiTest, StartRequestFields) {
  json req = json::parse(R"({"token":"t","mode":"FULL","worker_url":7,
    "games":["x", 3, {"process":5,"tier":"pro","transport":"wg","ports":"9000"}, {"process":"a.exe","extra":1}]})");
  auto s = zt::parseStartRequest(req);
  EXPECT_EQ(s.token, "t");
  EXPECT_EQ(s.mode, "FULL");
  EXPECT_EQ(s.workerURL, "");
  // Fatal, because the next lines index the vector.
  ASSERT_EQ(s.games.size(), 2u);
  EXPECT_EQ(s.games[0], (zt::gameEntry{"", "pro", "wg", "9000"}));
  EXPECT_EQ(s.games[1], (zt::gameEntry{"a.exe", "", "", ""}));
  for (const char* m : {R"({})", R"({"mode":""})", R"({"mode":3})"})
    EXPECT_EQ(zt::parseStartRequest(json::parse(m)).mode, "split") << m;
  EXPECT_TRUE(zt::parseStartRequest(json::parse(R"({"games":{"process":"a"}})")).games.empty());
}

// start_wg gives the same failure with simulate mode on or off. The simulated /api/start succeeds
// on a body without a token, so simulation is answered ahead of the login check.
TEST_F(ApiTest, FixedAndSimulateAnswers) {
  struct Case {
    bool simulate;
    const char* path;
    json want;
  };
  const Case cases[] = {
      {false, "/api/start_wg", {{"success", false}, {"error", "隧道接口启动尚未实现 (隧道已由 corvex endpoint 承载)"}}},
      {false, "/api/stop_wg", {{"success", false}, {"error", "隧道接口停止尚未实现 (隧道已由 corvex endpoint 承载)"}}},
      {true, "/api/start_wg", {{"success", false}, {"error", "隧道接口启动尚未实现 (隧道已由 corvex endpoint 承载)"}}},
      {true, "/api/start", {{"success", true}, {"message", "模拟模式: 内核已启动"}, {"node", json::object()}}},
      {true, "/api/stop", {{"success", true}, {"message", "模拟模式: 服务已停止"}}},
      {true, "/api/start_cx", {{"success", true}, {"message", "模拟模式: 内核已启动"}}},
      {true, "/api/stop_cx", {{"success", true}, {"message", "模拟模式: 服务已停止"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    zt::settings().simulateMode = c.simulate;
    EXPECT_EQ(answerOf(zt::handleRequest(request("POST", c.path, "{}"), kListen)), c.want);
  }
}

// Needs a process in which no health was stored during the last 45 seconds, so in a shared process
// it has to run before the tests that call setHealth.
TEST_F(ApiTest, StatusBeforeAnyStart) {
  zt::settings().simulateMode = true;
  json j = answerOf(zt::handleRequest(request("GET", "/api/status"), kListen));
  const char* keys[] = {"success",      "version",       "corvex",         "admin",         "cx_pid",
                        "cx_config",    "mode",          "ports_reported", "games_running", "wg_ready",
                        "wg_error",     "chan_mode",     "tunnel_ok",      "tunnel_ms",     "tunnel_stale",
                        "tunnel_state", "tunnel_reason", "tunnel_waited",  "internet_ok",   "full_mode"};
  // The equal size together with the contains checks pins the exact key set, so a field added to
  // the status answer must be added to this list too.
  EXPECT_EQ(j.size(), std::size(keys));
  for (const char* k : keys) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["version"], "2.5");
  EXPECT_EQ(j["cx_config"], "(内存配置, 不落盘)");
  EXPECT_EQ(j["cx_pid"], ::getpid());
  EXPECT_EQ(j["games_running"], json::array());
  EXPECT_TRUE(j["tunnel_ms"].is_null());
  EXPECT_TRUE(j["tunnel_waited"].is_number());
  EXPECT_EQ(j["tunnel_stale"], true);
  EXPECT_EQ(j["tunnel_state"], "");
  // True although no probe ran, since simulate mode does not ask the proxy.
  EXPECT_EQ(j["internet_ok"], true);
  EXPECT_EQ(j["mode"], "");
}

// A failed check reports tunnel_ms as null and not as its stored 0, so a client cannot take it for
// a delay of 0 ms. The snapshots were stored just before the call, hence not stale.
TEST_F(ApiTest, StatusMapsHealthSnapshot) {
  zt::settings().simulateMode = true;
  struct Case {
    zt::healthSnapshot h;
    json ms;
  };
  const Case cases[] = {
      {{.OK = true, .DelayMS = 87, .State = "up", .ElapsedSec = 12.5}, 87},
      {{.OK = false, .DelayMS = 0, .State = "down", .Reason = "隧道参数未就绪"}, nullptr},
  };
  for (const auto& c : cases) {
    zt::setHealth(c.h);
    json j = answerOf(zt::handleRequest(request("GET", "/api/status"), kListen));
    EXPECT_EQ(j["tunnel_ok"], c.h.OK);
    EXPECT_EQ(j["tunnel_ms"], c.ms);
    EXPECT_EQ(j["tunnel_stale"], false);
    EXPECT_EQ(j["tunnel_state"], c.h.State);
    EXPECT_EQ(j["tunnel_reason"], c.h.Reason);
    EXPECT_EQ(j["tunnel_waited"], c.h.ElapsedSec);
  }
}

// Passes the times in explicitly, so no sleeping is needed. The limit is inclusive: at 45 s the
// result still counts, at 46 s it is blanked, with the delay going from 5 to 0 and OK from true to
// false.
TEST(HealthSnapshot, StaleAfter45Seconds) {
  auto t0 = zt::HealthClock::now();
  zt::setHealth({.OK = true, .DelayMS = 5, .State = "up"}, t0);
  EXPECT_FALSE(zt::currentHealth(t0 + std::chrono::seconds(45)).Stale);
  auto stale = zt::currentHealth(t0 + std::chrono::seconds(46));
  EXPECT_TRUE(stale.Stale);
  EXPECT_EQ(stale.State, "");
  EXPECT_EQ(stale.DelayMS, 0);
  EXPECT_FALSE(stale.OK);
}

// The status answer is read from what the background checks stored: with the proxy probe stuck inside
// its exchange and the tunnel state lock held (as across a registration call), it still answers, and the
// probe's answer shows once the probe stored it.
TEST_F(ApiTest, StatusAnswersWhileTheProxyProbeAndTheTunnelLockWait) {
  auto release = std::make_shared<zt::stopSignal>();  // the probe's exchange ends when this closes
  auto probes = std::make_shared<std::atomic<int>>(0);
  zt::startProxyProbe(zt::testing::wakeOnlyClock(), [release, probes] {
    ++*probes;
    // The hour is only an upper bound. Once the signal is closed the wait ends at once, for this
    // probe and for later ones.
    release->waitUntil(zt::HealthClock::now() + std::chrono::hours(1));
    return true;
  });
  // The counter rises before the wait, so a count of 1 means the probe has entered its exchange
  // and has stored no answer yet.
  ASSERT_TRUE(zt::testing::eventually([&] { return probes->load() == 1; }));
  auto status = [] { return answerOf(zt::handleRequest(request("GET", "/api/status"), kListen)); };
  // Declared outside the locked block on purpose: the destructor of a future from std::async waits
  // for its task. Inside the block it would run before the lock is released, and a status call
  // stuck on that lock would hang the test instead of failing it.
  std::future<json> during;
  bool answered = false;
  {
    std::lock_guard held(zt::tunnel().mu);
    during = std::async(std::launch::async, status);
    // The 60 s matter only to a failing run; a working status call ends the wait as soon as it has
    // answered.
    answered = during.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  // Comes before the ASSERT, so that a failure does not leave the probe, or a status call waiting
  // on it, blocked for the hour.
  release->close();
  ASSERT_TRUE(answered) << "the status call waited on the probe or the tunnel state lock";
  // The call finished while the probe was still held, so it could only report that no successful
  // answer had been stored.
  EXPECT_EQ(during.get()["internet_ok"], false);
  EXPECT_TRUE(zt::testing::eventually([&] { return status()["internet_ok"] == true; }));
  zt::stopProxyProbe();
}

// The status call's "internet_ok" probe against a stand-in for the engine's mixed inbound.
TEST(ProxyProbe, NeedsAtLeastOneByteBack) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  struct Case {
    const char* name;
    std::string reply;  // written after the request arrives; "" closes at once
    bool listening;
    bool want;
  };
  const Case cases[] = {
      {"answers", "H", true, true},
      {"closes at once", "", true, false},
      {"nothing listens", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Port 0 lets the system choose a free port. The socket listens from here on, so the probe can
    // connect before the peer thread reaches accept.
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    auto port = acc.local_endpoint().port();
    std::thread peer;
    if (c.listening) {
      // proxyOK blocks this thread, so the other end needs one of its own.
      peer = std::thread([&] {
        tcp::socket s = acc.accept();
        // Returning destroys the socket, so the probe sees the connection end without a byte.
        if (c.reply.empty()) return;
        char buf[256];
        // Takes the request off the socket before replying; closing with unread data can reset the
        // connection and lose the reply.
        s.read_some(asio::buffer(buf));
        asio::write(s, asio::buffer(c.reply));
      });
    } else {
      // The port number was read above, so the probe now aims at a port that nothing listens on.
      acc.close();
    }
    EXPECT_EQ(zt::proxyOK(std::chrono::seconds(3), port), c.want);
    // The thread uses the acceptor and the case by reference, so it has to end before they go out
    // of scope. In the last case no thread was started.
    if (peer.joinable()) peer.join();
  }
}

// The system completes the handshake from the backlog, so connecting succeeds and it is the wait
// for a reply that has to run out after 200 ms.
TEST(ProxyProbe, SilentPeerTimesOut) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});  // never accepts: the backlog does
  EXPECT_FALSE(zt::proxyOK(std::chrono::milliseconds(200), acc.local_endpoint().port()));
}

TEST_F(ApiTest, LogAnswerHolds80LinesAndTheWholeRing) {
  // Set before logInit so that the log is opened in the test's temporary directory.
  zt::settings().runDir = ::testing::TempDir();
  zt::logInit();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; i++) zt::logMsg("entry {}", i);
  ::testing::internal::GetCapturedStderr();
  json j = answerOf(zt::handleRequest(request("GET", "/api/log"), kListen));
  auto lines = j["lines"].get<std::vector<std::string>>();
  // At least, not exactly: the ring may also hold lines logged earlier in the process.
  ASSERT_GE(lines.size(), 100u);
  std::string text = j["log"];
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 79);
  EXPECT_TRUE(text.ends_with(" entry 99"));
  EXPECT_EQ(text.substr(0, text.find('\n')), lines[lines.size() - 80]);
  zt::closeLog();
}

}  // namespace

// Who may drive the backend, with accounts shaped as each platform's lookup reports them: everyone may
// learn that a backend runs, only root/SYSTEM/elevated Administrators, the backend's own account and the
// operator group may do or read anything more, and a refused caller's connection ends.
TEST(CallerIdentity, OnlyPrivilegedOwnAndOperatorAccountsDrive) {
  // One of admin, self or operatorMember is enough to drive the backend. The service mark alone is
  // not, as the row for a service account that is not the backend's own shows. A caller that could
  // not be identified is treated like a stranger.
  struct Case {
    const char* what;
    std::optional<zt::PeerAccount> caller;
    bool drives;
  };
  const Case cases[] = {
      {"linux root", zt::PeerAccount{.name = "uid 0 (root)", .admin = true}, true},
      {"linux operator", zt::PeerAccount{.name = "uid 1000 (alice)", .operatorMember = true}, true},
      {"linux backend's own uid", zt::PeerAccount{.name = "uid 990 (zintrail)", .self = true, .service = true}, true},
      {"linux another uid", zt::PeerAccount{.name = "uid 1001 (mallory)"}, false},
      {"linux the service account, not ours", zt::PeerAccount{.name = "uid 990 (zintrail)", .service = true}, false},
      {"windows SYSTEM", zt::PeerAccount{.name = "NT AUTHORITY\\SYSTEM", .admin = true}, true},
      {"windows same user unelevated", zt::PeerAccount{.name = "PC\\alice", .self = true}, true},
      {"windows another user", zt::PeerAccount{.name = "PC\\bob"}, false},
      {"macos root", zt::PeerAccount{.name = "uid 0 (root)", .admin = true}, true},
      {"macos another user's process (not visible)", std::nullopt, false},
  };
  // Keeps the stop call of the permitted callers from acting on a real engine.
  zt::settings().simulateMode = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = [&](const char* method, const char* target) {
      auto r = request(method, target, "{}");
      r.caller = c.caller;
      r.callerError = c.caller ? "" : "no process visible to this one owns the peer's end of the connection";
      return zt::handleRequest(r, kListen);
    };
    // The status call is answered for every caller, but one who may not drive gets a reduced
    // answer: the version is there and "mode" is missing.
    json status = answerOf(req("GET", "/api/status"));
    EXPECT_EQ(status["version"], "2.5");
    EXPECT_EQ(status.contains("mode"), c.drives) << status;
    // The unknown path shows that the caller is checked before routing: a stranger gets 403 for
    // it, the same as for a real path, and not the 404 that would tell the two apart.
    for (auto [method, target] : {std::pair{"GET", "/api/log"}, {"POST", "/api/stop"}, {"POST", "/api/nothing"}}) {
      auto a = req(method, target);
      EXPECT_EQ(a.status == 403, !c.drives) << method << " " << target;
      EXPECT_EQ(a.close, !c.drives);
      if (!c.drives) {
        EXPECT_NE(answerOf(a)["error"].get<std::string>().find("无权控制"), std::string::npos);
      }
    }
  }
  // Restored by hand because this is a plain TEST without the ApiTest fixture's reset.
  zt::settings().simulateMode = false;
}
