// The API server end to end over loopback: real HTTP and WebSocket clients against MakeClashApiServer.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "api_fixture.h"

namespace corvex::clashapi::testing {
namespace {
using nlohmann::json;
using ::testing::HasSubstr;

class ApiServer : public ApiFixture {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(ApiServer, AnswersTheCommonReadOnlyEndpoints) {
  struct Case {
    std::string target;
    unsigned status;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"/", 200, [](const json& j) { EXPECT_EQ(j["hello"], "clash"); }},
      {"/version", 200, [](const json& j) { EXPECT_THAT(j["version"].get<std::string>(), HasSubstr("corvex")); }},
      {"/configs", 200, [](const json& j) { EXPECT_EQ(j["mode"], "rule"); }},
      {"/providers/proxies", 200, [](const json& j) { EXPECT_EQ(j, json({{"providers", json::object()}})); }},
      {"/rules", 200,
       [](const json& j) {
         ASSERT_EQ(j["rules"].size(), 2u);
         EXPECT_EQ(j["rules"][0], json({{"type", "ProcessName"}, {"payload", "game.exe"}, {"proxy", "wg-ep"}}));
       }},
      {"/nothing-here", 404, [](const json& j) { EXPECT_EQ(j["message"], "Resource not found"); }},
  };
  for (const auto& c : cases) {
    Answer a = Get(port, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    c.check(a.Json());
  }
}

TEST_F(ApiServer, ListsEveryOutboundWithAGlobalSelector) {
  json p = Get(port, "/proxies").Json()["proxies"];
  EXPECT_EQ(p["direct"]["type"], "Direct");
  EXPECT_EQ(p["wg ep"]["type"], "WireGuard");
  for (const char* name : {"direct", "wg ep", "GLOBAL"}) {
    EXPECT_EQ(p[name]["name"], name);
    EXPECT_TRUE(p[name]["history"].is_array()) << name;
    EXPECT_TRUE(p[name]["alive"].is_boolean()) << name;
    EXPECT_TRUE(p[name]["udp"].is_boolean()) << name;
  }
  EXPECT_EQ(p["GLOBAL"]["type"], "Selector");
  EXPECT_EQ(p["GLOBAL"]["all"], json({"direct", "wg ep"}));
  EXPECT_EQ(p["GLOBAL"]["now"], "direct");

  EXPECT_EQ(Get(port, "/proxies/wg%20ep").Json()["type"], "WireGuard");
  Answer missing = Get(port, "/proxies/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.Json(), json({{"message", "Resource not found"}}));
}

TEST_F(ApiServer, DelayIsARealHeadThroughTheOutbound) {
  TinyHttp target("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
  std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/generate_204";
  // The client sends the URL unescaped; the health monitor escapes it. Both must work.
  Answer a = Get(port, "/proxies/wg%20ep/delay?timeout=2000&url=" + url);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_GE(a.Json()["delay"].get<int>(), 1);
  EXPECT_THAT(target.last_request(), HasSubstr("HEAD /generate_204 HTTP/1.1\r\n"));
  Answer escaped = Get(port, "/proxies/direct/delay?timeout=2000&url=http%3A%2F%2F127.0.0.1%3A" +
                                 std::to_string(target.port()) + "%2Fgenerate_204");
  EXPECT_EQ(escaped.status, 200u) << escaped.body;
  EXPECT_EQ(view.Dialed(), (std::vector<std::string>{"wg ep", "direct"}));  // the redirect was not followed

  json history = Get(port, "/proxies/wg%20ep").Json()["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["delay"], a.Json()["delay"]);
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool for this test run.
struct TestCert {
  std::string cert, key;
  static std::optional<TestCert> Make(const std::filesystem::path& dir, const std::string& name) {
    TestCert c{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + c.key + " -out " + c.cert +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return c;
  }
};

TEST_F(ApiServer, DelayOverHttpsTrustsOnlyCertificatesOfTheTrustStore) {
  auto dir = std::filesystem::temp_directory_path() / ("corvex-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto trusted = TestCert::Make(dir, "trusted"), stranger = TestCert::Make(dir, "stranger");
  if (!trusted || !stranger) GTEST_SKIP() << "the openssl tool could not make a test certificate";
  // The trust store is read once per process, at the first https test: this is the first.
  ::setenv("SSL_CERT_FILE", trusted->cert.c_str(), 1);
  const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
  TinyHttp good(noContent, trusted->cert, trusted->key), bad(noContent, stranger->cert, stranger->key);

  Answer a = Get(port, "/proxies/direct/delay?timeout=3000&url=https://127.0.0.1:" + std::to_string(good.port()) +
                           "/generate_204");
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_THAT(good.last_request(), HasSubstr("HEAD /generate_204 HTTP/1.1\r\n"));
  Answer b = Get(port, "/proxies/direct/delay?timeout=3000&url=https://127.0.0.1:" + std::to_string(bad.port()) + "/");
  EXPECT_EQ(b.status, 503u) << b.body;
  EXPECT_EQ(bad.last_request(), "");  // nothing was sent to a server that failed the check
  std::filesystem::remove_all(dir);
}

TEST_F(ApiServer, DelayReportsTimeoutsFailuresAndBadInput) {
  // Accepts (the kernel completes the handshake) but never answers.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  std::string refusedUrl = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";

  Answer timeout = Get(port, "/proxies/direct/delay?timeout=300&url=" + silentUrl);
  EXPECT_EQ(timeout.status, 504u);
  EXPECT_EQ(timeout.Json(), json({{"message", "Timeout"}}));
  Answer refused = Get(port, "/proxies/direct/delay?timeout=2000&url=" + refusedUrl);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.Json(), json({{"message", "An error occurred in the delay test"}}));
  EXPECT_FALSE(Get(port, "/proxies/direct").Json()["alive"].get<bool>());

  for (const std::string& q : {"timeout=abc&url=" + silentUrl, "timeout=0&url=" + silentUrl, "url=" + silentUrl,
                              "timeout=-5&url=" + silentUrl, std::string("timeout=1000"),
                              std::string("timeout=1000&url=ftp://x/")}) {
    EXPECT_EQ(Get(port, "/proxies/direct/delay?" + q).status, 400u) << q;
  }
  EXPECT_EQ(Get(port, "/proxies/nope/delay?timeout=1000&url=" + silentUrl).status, 404u);
}

TEST_F(ApiServer, ListsAndClosesConnections) {
  Metadata m;
  m.network = Network::kTcp;
  m.type = "Socks5";
  m.source_ip = asio::ip::make_address("127.0.0.1");
  m.source_port = 50123;
  m.destination.host = "example.com";
  m.destination.ip = asio::ip::make_address("93.184.216.34");
  m.destination.port = 443;
  m.process_name = "game.exe";
  auto c = view.tracker.Add(m, {"direct"}, "final", "");
  std::atomic<int> closes{0};
  c->SetCloser([&] { closes++; });
  c->AddUpload(10);
  c->AddDownload(20);

  json j = Get(port, "/connections").Json();
  EXPECT_EQ(j["uploadTotal"], 10);
  EXPECT_EQ(j["downloadTotal"], 20);
  EXPECT_TRUE(j["memory"].is_number());
  ASSERT_EQ(j["connections"].size(), 1u);
  json e = j["connections"][0];
  EXPECT_EQ(e["id"], c->id());
  EXPECT_EQ(e["upload"], 10);
  EXPECT_EQ(e["chains"], json({"direct"}));
  EXPECT_EQ(e["rule"], "final");
  EXPECT_EQ(e["rulePayload"], "");
  EXPECT_TRUE(e["start"].is_string());
  EXPECT_EQ(e["metadata"]["sourcePort"], "50123");
  EXPECT_EQ(e["metadata"]["destinationPort"], "443");
  EXPECT_EQ(e["metadata"]["destinationIP"], "93.184.216.34");
  EXPECT_EQ(e["metadata"]["host"], "example.com");
  EXPECT_EQ(e["metadata"]["process"], "game.exe");
  EXPECT_EQ(e["metadata"]["processPath"], "");

  EXPECT_EQ(Fetch(port, http::verb::delete_, "/connections/" + c->id()).status, 204u);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(Fetch(port, http::verb::delete_, "/connections").status, 204u);
  EXPECT_EQ(closes.load(), 2);
  view.tracker.Remove(c->id());
  EXPECT_TRUE(Get(port, "/connections").Json()["connections"].is_array());
}

TEST_F(ApiServer, AnswersLoopbackOriginsWithCorsAndRefusesOthers) {
  Answer ok = Get(port, "/version", {{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.headers[http::field::access_control_allow_origin], "http://127.0.0.1:5173");
  Answer pre = Fetch(port, http::verb::options, "/connections", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(pre.status, 204u);
  EXPECT_THAT(std::string(pre.headers[http::field::access_control_allow_methods]), HasSubstr("DELETE"));
  EXPECT_EQ(Get(port, "/version", {{"Origin", "https://dashboard.example"}}).status, 403u);
  EXPECT_EQ(Get(port, "/version", {{"Host", "rebound.example:9090"}}).status, 403u);
}

TEST_F(ApiServer, StreamsTrafficAndMemoryAsJsonLines) {
  for (const char* target : {"/traffic", "/memory"}) {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.expires_after(std::chrono::seconds(10));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    http::read_header(s, buf, parser);
    EXPECT_TRUE(parser.chunked()) << target;
    // Read until the first full line has arrived.
    beast::error_code ec;
    while (parser.get().body().find('\n') == std::string::npos && !ec) http::read_some(s, buf, parser, ec);
    json line = json::parse(parser.get().body().substr(0, parser.get().body().find('\n')), nullptr, false);
    if (std::string(target) == "/traffic") {
      EXPECT_TRUE(line["up"].is_number() && line["down"].is_number()) << line;
    } else {
      EXPECT_GT(line["inuse"].get<uint64_t>(), 0u);
    }
  }
}

TEST_F(ApiServer, StreamsOverWebSocket) {
  WsClient conns;
  ASSERT_TRUE(conns.Open(port, "/connections?interval=100"));
  for (int i = 0; i < 2; ++i) {
    auto m = conns.Next();
    ASSERT_TRUE(m);
    EXPECT_TRUE(json::parse(*m)["connections"].is_array());
  }
  WsClient logs, silent;
  ASSERT_TRUE(logs.Open(port, "/logs?level=info"));
  ASSERT_TRUE(silent.Open(port, "/logs?level=silent"));
  WsClient traffic;
  ASSERT_TRUE(traffic.Open(port, "/traffic"));
  ASSERT_TRUE(traffic.Next());  // the stream is live, so the log subscription is too
  // The subscription begins once the handshake is done; log until a line arrives.
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      view.logs.Log(LogLevel::kDebug, "too quiet");
      view.logs.Log(LogLevel::kWarn, "hello from the engine");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto line = logs.Next();
  stop = true;
  logger.join();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line), json({{"type", "warning"}, {"payload", "hello from the engine"}}));
  // The quiet subscriber was open all along: once the server closes it must have received nothing.
  server->Close();
  EXPECT_FALSE(silent.Next());
}

TEST_F(ApiServer, CloseEndsStreamsAndFreesThePort) {
  WsClient ws;
  ASSERT_TRUE(ws.Open(port, "/traffic"));
  ASSERT_TRUE(ws.Next());
  auto t0 = std::chrono::steady_clock::now();
  server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(ws.Next());
  EXPECT_EQ(Get(port, "/version").status, 0u);

  ClashApiOptions o;
  o.external_controller = "127.0.0.1:" + std::to_string(port);
  auto again = MakeClashApiServer(view, o);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.value()->Start().ok());
  EXPECT_EQ(Get(port, "/version").status, 200u);
  again.value()->Close();
}

class SecretApiServer : public ApiFixture {
 protected:
  void SetUp() override { StartServer("t0ken"); }
};

TEST_F(SecretApiServer, AsksForTheSecretExceptInPreflights) {
  EXPECT_EQ(Get(port, "/version").status, 401u);
  EXPECT_EQ(Get(port, "/version").Json(), json({{"message", "Unauthorized"}}));
  EXPECT_EQ(Get(port, "/version", {{"Authorization", "Bearer nope"}}).status, 401u);
  EXPECT_EQ(Get(port, "/version", {{"Authorization", "Bearer t0ken"}}).status, 200u);
  EXPECT_EQ(Get(port, "/version?token=t0ken").status, 401u);
  EXPECT_EQ(Fetch(port, http::verb::options, "/version", {{"Origin", "http://127.0.0.1:1"}}).status, 204u);
  WsClient denied;
  EXPECT_FALSE(denied.Open(port, "/traffic"));
  WsClient allowed;
  ASSERT_TRUE(allowed.Open(port, "/traffic?token=t0ken"));
  EXPECT_TRUE(allowed.Next());
}

TEST(ClashApiServer, RefusesAControllerOffLoopback) {
  FakeView view;
  for (const char* addr : {"0.0.0.0:9090", "192.0.2.1:9090", "nonsense"}) {
    ClashApiOptions o;
    o.external_controller = addr;
    EXPECT_FALSE(MakeClashApiServer(view, o).ok()) << addr;
  }
}

}  // namespace
}  // namespace corvex::clashapi::testing
