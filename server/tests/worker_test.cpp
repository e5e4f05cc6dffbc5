/*
 * Checks the client side of the worker service: which base addresses are accepted, how requests
 * are signed, and how each kind of answer becomes a result or an error message. Most tests run
 * against a local service started by the fixture, which can be told to give a set answer for a
 * path and which logs the requests it received. The base address is state of the whole process, so
 * a test sets it before making calls. Tables of cases pin the exact messages, including where a
 * quoted body is cut.
 */
#include "service/worker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "devservice_fixture.h"
#include "log.h"
#include "settings.h"

namespace zt {
namespace {

using nlohmann::json;
using testing::DevService;

// Matches anywhere in a line, so whatever the logger puts around the text does not matter.
bool logHas(const std::string& text) {
  for (const auto& line : logLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Gives each test its own run directory and its own service. The run directory is set before the
// log is opened, and the process-wide base is pointed at the new service, which also undoes any
// base an earlier test left behind.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    settings().runDir = dir_.path;
    logInit();
    ASSERT_TRUE(setWorkerBase(svc_.base()));
  }
  // Sets the answer the service gives for a path. The table tests call it once per row on the same
  // path, so a later call has to take over from the earlier one.
  void fault(const std::string& path, int status, const std::string& body) {
    svc_.fault({{"path", path}, {"status", status}, {"body", body}});
  }
  // Declared before the service, so it is destroyed after it.
  testing::TempDir dir_;
  DevService svc_;
};

// Any local process can name a base in a start call; only the built-in service (this build's is on
// loopback) or a service on this machine may receive the token.
TEST(WorkerBase, AcceptsTheBuiltInOrALoopbackServiceOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* stored;  // base afterwards
  };
  ASSERT_TRUE(setWorkerBase("http://127.0.0.1:8787"));
  const Case cases[] = {
      {"", true, "http://127.0.0.1:8787"},
      {"https://api.example.net///", false, "http://127.0.0.1:8787"},
      {"https://attacker.example/", false, "http://127.0.0.1:8787"},
      {"http://127.0.0.1:8787/", true, "http://127.0.0.1:8787"},
      {"http://127.9.9.9", true, "http://127.9.9.9"},
      {"http://localhost:1/base/", true, "http://localhost:1/base"},
      {"https://[::1]:8787", true, "https://[::1]:8787"},
      {"http://[::1]:8787", true, "http://[::1]:8787"},
      {"http://10.0.0.1:8787", false, "http://[::1]:8787"},
      {"http://api.example.net", false, "http://[::1]:8787"},
      {"ftp://127.0.0.1/", false, "http://[::1]:8787"},
      {"127.0.0.1:8787", false, "http://[::1]:8787"},
      {"https://", false, "http://[::1]:8787"},
      {"not a url", false, "http://[::1]:8787"},
  };
  for (const auto& c : cases) {
    const Status st = setWorkerBase(c.text);
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    // The refusal quotes the address exactly as it was given, slashes included.
    if (!st.ok()) {
      EXPECT_EQ(st.error().message, std::string("面板地址无效: ") + c.text);
    }
    EXPECT_EQ(workerBase(), c.stored) << c.text;
  }
}

// Passes the built-in address as an argument, so the rule for a public service can be checked
// without touching the process's base. Scheme and host compare without regard to case, and port
// 443 equals no port for https, while another port, path, user part or query makes a different
// address.
TEST(WorkerBase, BuiltInAddressMatchesByOriginAndPath) {
  const std::string builtIn = "https://api.zintrail.net";
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.zintrail.net", true},
      {"HTTPS://API.Zintrail.NET/", true},
      {"https://api.zintrail.net:443//", true},
      {"http://api.zintrail.net", false},
      {"https://api.zintrail.net:8443", false},
      {"https://api.zintrail.net/other", false},
      {"https://api.zintrail.net.attacker.example", false},
      {"https://user@api.zintrail.net", false},
      {"https://api.zintrail.net/?x=1", false},
      {"https://zintrail.net", false},
      // A release build's token goes to its own service alone, never to a port on this machine that any
      // local account could hold.
      {"http://localhost:9", false},
      {"https://127.0.0.1:8787", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceBaseAllowed(c.text, builtIn), c.ok) << c.text;
  // A build whose own service is on this machine (tests, the demo) takes any loopback service.
  for (const char* loopback : {"http://localhost:9", "https://[::1]:1", "http://127.0.0.2:8787/x"})
    EXPECT_TRUE(serviceBaseAllowed(loopback, "http://127.0.0.1:8787")) << loopback;
  // The rule works in the other direction too: with a loopback service built in, the public
  // address is refused.
  EXPECT_FALSE(serviceBaseAllowed("https://api.zintrail.net", "http://127.0.0.1:8787"));
}

// A start call's base serves the calls of that call only: the thread's other calls before and after,
// and every other thread, see the process's base.
TEST(WorkerBase, CallBaseLastsForItsCallOnItsThread) {
  ASSERT_TRUE(setWorkerBase("http://127.0.0.1:8787"));
  std::string seenElsewhere;
  {
    // The other thread runs and is joined while this object is alive, so it would see port 9999 if
    // the override were shared between threads.
    callWorkerBase call("http://127.0.0.1:9999");
    EXPECT_EQ(workerBase(), "http://127.0.0.1:9999");
    std::thread([&] { seenElsewhere = workerBase(); }).join();
  }
  EXPECT_EQ(seenElsewhere, "http://127.0.0.1:8787");
  EXPECT_EQ(workerBase(), "http://127.0.0.1:8787");
}

// Token, path and time are all fixed, so the signature is a constant. Any change to what is
// signed, or how, shows up here, as does a change in the order of the headers.
TEST(SignHeaders, KnownAnswer) {
  const auto h = signHeaders("tok", "/api/wg-config", 1700000000);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"X-ZT-VER", "2.5"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-ZT-TS", "1700000000"}));
  EXPECT_EQ(h[2].first, "X-ZT-SIGN");
  EXPECT_EQ(h[2].second, "1f2264404cbbe2edf537d01384f46737d1259a13b9e08f68da43642dcdd33e20");
}

TEST_F(Worker, FetchGamesSignedAndDecoded) {
  const fetchResult r = fetchGames("tok-a");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "配置已更新");
  EXPECT_EQ(r.node.name, "Tokyo-1");
  EXPECT_EQ(r.node.region, "jp");
  EXPECT_EQ(r.node.endpoint, "198.51.100.7:51820");
  ASSERT_TRUE(r.gamesHeld);
  // Asserted rather than expected, because the next line indexes the second entry.
  ASSERT_EQ(r.games.size(), 2u);
  EXPECT_EQ(r.games[1].Process, "Diablo IV.exe");
  const auto log = svc_.requests();
  // One fetch must cause exactly one request.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["signed"], true);
}

TEST_F(Worker, FetchGamesAnswerClasses) {
  const std::string body300(300, 'b');
  // Forty characters make 120 bytes. Thirty-three of them fill 99, so the expected message ends in
  // the lone first byte of the 34th: the cut counts bytes and does not step back to a whole
  // character.
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "错";  // 3 bytes each: the 100-byte cut splits one
    return s;
  }();
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string message;  // exact, or the prefix when `prefix`
    bool prefix = false;
  };
  // A redirect is reported as an error and not followed. A 404 is the one failing status here that
  // still counts as ok, meaning the local configuration is used. A JSON null reads as an answer
  // without "ok" and gives the unknown error, while an array or a non-boolean "ok" is a decoding
  // failure.
  const Case cases[] = {
      {302, "moved elsewhere", false, "Worker HTTP 302: moved elsewhere"},
      {500, body300, false, "Worker HTTP 500: " + body300.substr(0, 100)},
      {502, wide, false, "Worker HTTP 502: " + wide.substr(0, 100)},
      {404, "nope", true, "使用本地配置 (Worker API 未部署)"},
      {200, "<html>not json</html>", false, "响应解析失败: ", true},
      {200, R"({"ok":false})", false, "Worker 返回错误: 未知错误"},
      {200, R"({"ok":false,"error":"套餐已过期"})", false, "Worker 返回错误: 套餐已过期"},
      {200, R"({"ok":"yes"})", false, "响应解析失败: ", true},
      {200, R"([1,2])", false, "响应解析失败: ", true},
      {200, "null", false, "Worker 返回错误: 未知错误"},
  };
  for (const auto& c : cases) {
    fault("/api/wg-config", c.status, c.body);
    const fetchResult r = fetchGames("tok-a");
    EXPECT_EQ(r.ok, c.ok) << c.status << " " << c.body;
    if (c.prefix) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the message is the parser's own text.
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    // Holds for the accepted 404 as well, so ok alone does not mean that a list arrived.
    EXPECT_FALSE(r.gamesHeld);
    EXPECT_EQ(r.node.name, "");
  }
}

// The padding alone is 1048576 bytes and the JSON around it adds 20, so the closing quote and
// brace are lost when reading stops at the limit. The answer must then fail as a whole, even
// though its "ok":true came through.
TEST_F(Worker, FetchGamesBodyOverOneMiBFailsToDecode) {
  // A valid JSON text whose end lies beyond the limit.
  fault("/api/wg-config", 200, R"({"ok":true,"pad":")" + std::string(1048576, 'p') + R"("})");
  const fetchResult r = fetchGames("tok-a");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("响应解析失败: ", 0), 0u) << r.message.substr(0, 200);
}

// An empty list and a missing list are different answers: the first sets gamesHeld with no games
// in it, the second leaves it false, though both fetches succeed.
TEST_F(Worker, FetchGamesListPresenceIsKept) {
  fault("/api/wg-config", 200, R"({"ok":true,"games":[]})");
  fetchResult r = fetchGames("tok-a");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.gamesHeld);
  EXPECT_TRUE(r.games.empty());
  fault("/api/wg-config", 200, R"({"ok":true,"node":{"name":"n"}})");
  r = fetchGames("tok-a");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.gamesHeld);
  EXPECT_EQ(r.node.name, "n");
}

TEST_F(Worker, FetchGamesTransportClasses) {
  // An empty token has its own message, unlike an unknown one, which gets the service's 401.
  EXPECT_EQ(fetchGames("").message, "未设置 Token, 请先在客户端登录");
  EXPECT_FALSE(fetchGames("").ok);

  // A connection dropped without an answer counts as unreachable, which is still ok because the
  // local configuration takes over.
  svc_.fault({{"path", "/api/wg-config"}, {"drop", true}});
  fetchResult r = fetchGames("tok-a");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "使用本地配置 (Worker 不可达)");

  // Nothing listens on this port, so the connection itself fails, and the outcome must equal that
  // of the dropped one.
  ASSERT_TRUE(setWorkerBase("http://127.0.0.1:" + std::to_string(testing::closedPort())));
  r = fetchGames("tok-a");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "使用本地配置 (Worker 不可达)");
  EXPECT_FALSE(r.gamesHeld);
}

TEST_F(Worker, FetchGamesUnknownTokenQuotesTheRefusal) {
  const fetchResult r = fetchGames("tok-unknown");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, R"(Worker HTTP 401: {"error":"unauthorized","ok":false})");
}

// Uses no fixture because the service needs its own certificate. That certificate is self-signed,
// so verification fails although the service is reachable. Treating this as unreachable would
// report ok and hide the failure behind the local configuration.
TEST(WorkerTLS, CertificateFailureIsAnErrorNotUnreachable) {
  testing::TempDir dir;
  const std::string cert = (dir.path / "cert.pem").string(), key = (dir.path / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                          " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate here";
  DevService svc(testing::baseServiceConfig(), {"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(setWorkerBase(svc.base("https")));
  const fetchResult r = fetchGames("tok-a");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("拉取配置失败: ", 0), 0u) << r.message;
}

TEST_F(Worker, RegisterPeerReturnsTheRelayParameters) {
  const std::string pub = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
  auto wg = registerPeer("tok-a", pub);
  ASSERT_TRUE(wg) << wg.error().message;
  EXPECT_EQ(wg->WGIP, "10.77.0.2");
  EXPECT_EQ(wg->PeerPublicKey, testing::testRelayKey);
  EXPECT_EQ(wg->Endpoint.host, "127.0.0.1");
  EXPECT_EQ(wg->Endpoint.port, 51820);
  EXPECT_EQ(wg->Keepalive, 10);
  EXPECT_EQ(wg->MTU, 1420);
  EXPECT_TRUE(wg->Enabled);
  EXPECT_FALSE(wg->Local);
  const auto log = svc_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["signed"], true);
  // Compared as parsed JSON, so key order is free but an extra field would fail.
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()), json({{"pubkey", pub}}));
}

TEST_F(Worker, RegisterPeerAnswerClasses) {
  const std::string body300(300, 'r');
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" = success
  };
  // The presence of "wg" decides, not "ok": the third row says false and still succeeds because it
  // carries parameters, while the first two say true and fail without them. An error body is cut
  // at 120 bytes here, against 100 for the games call.
  const Case cases[] = {
      {200, R"({"ok":true})", "Worker 未返回隧道参数"},
      {200, R"({"ok":true,"wg":null})", "Worker 未返回隧道参数"},
      {200, R"({"ok":false,"wg":{"wg_ip":"10.9.0.3","enabled":true}})", ""},
      {500, body300, "Worker HTTP 500: " + body300.substr(0, 120)},
      {302, "elsewhere", "Worker HTTP 302: elsewhere"},
  };
  for (const auto& c : cases) {
    fault("/api/wg/register", c.status, c.body);
    auto wg = registerPeer("tok-a", "k");
    if (c.error.empty()) {
      ASSERT_TRUE(wg) << wg.error().message;
      EXPECT_EQ(wg->WGIP, "10.9.0.3");
    } else {
      ASSERT_FALSE(wg) << c.body;
      EXPECT_EQ(wg.error().message, c.error);
    }
  }
  fault("/api/wg/register", 200, "garbage");
  EXPECT_FALSE(registerPeer("tok-a", "k"));
  // The message is shorter than the one fetchGames gives for an empty token.
  EXPECT_EQ(registerPeer("", "k").error().message, "未设置 Token");
}

// Three ports are reported, but the expected log line names only two of them, since tcp:1 is not
// among those the service promotes.
TEST_F(Worker, ReportPortsLogsPromotedPorts) {
  const Status st = reportPorts("tok-a", {{"game.exe", "tcp:9000"}, {"game.exe", "tcp:6667"}, {"game.exe", "tcp:1"}});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(logHas("[LEARN] 端口已转正: [tcp:9000 tcp:6667]"));
  const auto body = json::parse(svc_.requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["reports"][0], json({{"process", "game.exe"}, {"port", "tcp:9000"}}));
}

TEST_F(Worker, ReportPortsAnswerClasses) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // exact, or prefix when ending in ": "
  };
  // Valid JSON, yet it must fail to decode, so this call stops reading before the end of some
  // 70000 bytes.
  const std::string big = R"({"ok":true,"pad":")" + std::string(70000, 'p') + R"("})";
  const Case cases[] = {
      {200, R"({"ok":false})", "Worker 拒绝: 未知错误"},
      {200, R"({"ok":false,"error":"too many"})", "Worker 拒绝: too many"},
      {200, big, "响应解析失败: "},
      {200, R"({"ok":true,"promoted":"tcp:1"})", "响应解析失败: "},
      {500, std::string(200, 'e'), "Worker HTTP 500: " + std::string(120, 'e')},
  };
  for (const auto& c : cases) {
    fault("/api/report-ports", c.status, c.body);
    const Status st = reportPorts("tok-a", {{"g.exe", "tcp:1"}});
    ASSERT_FALSE(st) << c.body.substr(0, 80);
    // The trailing colon and blank mark a row whose message goes on with the parser's own text, so
    // only the start is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << st.error().message;
    } else {
      EXPECT_EQ(st.error().message, c.error);
    }
  }
  EXPECT_EQ(reportPorts("", {}).error().message, "未设置 Token");
}

TEST_F(Worker, ReportPortsSendsProcessNamesThatAreNotUTF8) {
  const Status st = reportPorts("tok-a", {{"g\xff.exe", "tcp:1"}});
  ASSERT_TRUE(st) << st.error().message;
  const auto body = json::parse(svc_.requests()[0]["body"].get<std::string>());
  // The byte ff cannot occur in UTF-8. It is sent as the replacement character U+FFFD, bytes ef bf
  // bd, so one odd process name does not make the whole report fail.
  EXPECT_EQ(body["reports"][0]["process"], "g\xef\xbf\xbd.exe");
}

}  // namespace
}  // namespace zt
