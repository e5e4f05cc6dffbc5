// The API server end to end over loopback: real HTTP and WebSocket clients against MakeClashApiServer.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api_fixture.h"

namespace corvex::clashapi::testing {
namespace {
using nlohmann::json;
using ::testing::HasSubstr;

// Starts a server without a secret before each test. The tests reach it through the fixture's
// port, and use the fixture's view to feed the engine state behind it or to see what the server
// did to that state.
class ApiServer : public ApiFixture {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(ApiServer, AnswersTheCommonReadOnlyEndpoints) {
  // The check is a function rather than an expected document, so a row can pin one member of an
  // answer and leave the others free to change.
  struct Case {
    std::string target;
    unsigned status;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"/", 200, [](const json& j) { EXPECT_EQ(j["hello"], "clash"); }},
      {"/version", 200, [](const json& j) { EXPECT_THAT(j["version"].get<std::string>(), HasSubstr("corvex")); }},
      {"/configs", 200, [](const json& j) { EXPECT_EQ(j["mode"], "rule"); }},
      {"/providers/proxies", 200,
       [](const json& j) {
         EXPECT_EQ(j, json({{"providers", json::object()}}));
       }},
      {"/rules", 200,
       [](const json& j) {
         // ASSERT_EQ returns from this lambda only: a wrong count keeps the index below from
         // running, and the loop still goes on to the remaining endpoints.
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

// What dashboards call beyond the read-only basics: each gets the shape they read, or a 4xx with a
// message they show, never a success that changed nothing.
TEST_F(ApiServer, AnswersEveryDashboardRouteWithItsShapeOrAClearRefusal) {
  EXPECT_EQ(Get(port, "/version").Json()["premium"], false);
  EXPECT_EQ(Get(port, "/version").Json()["meta"], false);
  Answer rules = Get(port, "/providers/rules");
  EXPECT_EQ(rules.status, 200u);
  EXPECT_EQ(rules.Json(), json({{"providers", json::object()}}));
  json groups = Get(port, "/group").Json()["proxies"];
  // Stops the test here if the count is wrong, since groups[0] below relies on there being an
  // element.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "GLOBAL");
  EXPECT_EQ(Get(port, "/group/GLOBAL").Json()["all"], json({"direct", "wg ep"}));

  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
  };
  // An outbound that exists but cannot be switched gives 400, and an unknown name gives 404, so a
  // client can tell the two apart. The %20 in a target stands for the blank in the name "wg ep".
  const std::vector<Case> refused = {
      {http::verb::put, "/proxies/GLOBAL", 400},
      {http::verb::put, "/proxies/wg%20ep", 400},
      {http::verb::put, "/proxies/nope", 404},
      {http::verb::put, "/configs?reload=true", 400},
      {http::verb::post, "/cache/fakeip/flush", 400},
      {http::verb::post, "/configs/geo", 400},
      {http::verb::post, "/restart", 400},
      {http::verb::post, "/upgrade", 400},
      {http::verb::post, "/upgrade/ui", 400},
  };
  for (const auto& c : refused) {
    Answer a = Fetch(port, c.method, c.target, {{"Content-Type", "application/json"}}, R"({"name":"direct"})");
    EXPECT_EQ(a.status, c.status) << c.target;
    // get<std::string>() throws on a value of another type, so the type has to be settled before
    // the message is read.
    ASSERT_TRUE(a.Json()["message"].is_string()) << c.target << ": " << a.body;
    EXPECT_FALSE(a.Json()["message"].get<std::string>().empty()) << c.target;
  }
  // The message must carry the decoded name: the request says wg%20ep, the reader sees "wg ep".
  EXPECT_THAT(
      Fetch(port, http::verb::put, "/proxies/wg%20ep", {}, R"({"name":"direct"})").Json()["message"].get<std::string>(),
      HasSubstr("wg ep"));
}

TEST_F(ApiServer, PatchConfigsAppliesTheLogLevelAndRefusesTheRest) {
  auto patch = [&](const std::string& body) { return Fetch(port, http::verb::patch, "/configs", {}, body); };
  EXPECT_EQ(Get(port, "/configs").Json()["log-level"], "info");
  EXPECT_EQ(patch(R"({"log-level":"debug"})").status, 204u);
  EXPECT_EQ(Get(port, "/configs").Json()["log-level"], "debug");
  // The change must reach the engine's own log object, not just the value that /configs reports
  // back.
  EXPECT_EQ(view.logs.LevelName(), "debug");
  // Asking for the mode already in force succeeds, and in another case too: "Rule" is accepted
  // while /configs says "rule".
  EXPECT_EQ(patch(R"({"mode":"Rule"})").status, 204u);

  // The bodies cover an unsupported value, an unknown level, a wrong type, unsupported members,
  // text that does not parse, and JSON that parses but is no object. The allow-lan body also holds
  // a valid log-level, "error"; it shows whether members are applied before the whole request has
  // been judged.
  for (const char* bad : {R"({"mode":"global"})", R"({"log-level":"loud"})", R"({"log-level":3})",
                          R"({"allow-lan":true,"log-level":"error"})", R"({"mixed-port":7890})", "not json", "[]"}) {
    Answer a = patch(bad);
    EXPECT_EQ(a.status, 400u) << bad;
    EXPECT_TRUE(a.Json()["message"].is_string()) << bad;
  }
  // A refused request applies none of its members.
  EXPECT_EQ(Get(port, "/configs").Json()["log-level"], "debug");
  EXPECT_EQ(Get(port, "/configs").Json()["mode"], "rule");
  EXPECT_EQ(patch(R"({"log-level":"silent"})").status, 204u);
  EXPECT_EQ(Get(port, "/configs").Json()["log-level"], "silent");
}

TEST_F(ApiServer, GroupDelayMapsEveryMemberThatAnsweredToItsDelay) {
  // Gives every connection the same canned answer, so the members of a group can all be tested
  // against one target.
  TinyHttp target("HTTP/1.1 204 No Content\r\n\r\n");
  std::string q = "?timeout=2000&url=http://127.0.0.1:" + std::to_string(target.port()) + "/generate_204";
  Answer all = Get(port, "/group/GLOBAL/delay" + q);
  ASSERT_EQ(all.status, 200u) << all.body;
  json j = all.Json();
  ASSERT_EQ(j.size(), 2u) << j;
  // A loopback answer can take next to no time, yet a success must still be reported as at least
  // 1.
  EXPECT_GE(j["direct"].get<int>(), 1);
  EXPECT_GE(j["wg ep"].get<int>(), 1);
  // A single outbound is accepted as a group of one, and the key in the answer is its decoded
  // name.
  json one = Get(port, "/group/wg%20ep/delay" + q).Json();
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.contains("wg ep"));
  EXPECT_EQ(Get(port, "/proxies/direct").Json()["history"].size(), 1u);  // recorded like single tests

  // FreePort() supplies a port where no listener is expected, so each dial fails quickly instead
  // of using up the timeout.
  std::string refused = "?timeout=2000&url=http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  Answer none = Get(port, "/group/GLOBAL/delay" + refused);
  // Members that fail are left out of the map rather than turning the request into an error: with
  // both failing, the answer is still 200 with an empty object.
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.Json(), json::object());
  EXPECT_EQ(Get(port, "/group/nope/delay" + q).status, 404u);
  EXPECT_EQ(Get(port, "/group/GLOBAL/delay?timeout=2000").status, 400u);
}

// A delay URL that would add lines to the request is refused before anything is dialled.
TEST_F(ApiServer, DelayRefusesUrlsWithControlCharactersOrBlanks) {
  TinyHttp target("HTTP/1.1 204 No Content\r\n\r\n");
  std::string base = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  // The tails are escaped here because the server decodes the query before it uses the URL.
  // Decoded, %0D%0A would end the request line and start an X-Injected header, and %20 would end
  // the path early so that HTTP/1.0 reads as the version. A lone line feed, a tab and DEL are
  // refused too.
  for (const std::string& tail : {std::string("x%0D%0AX-Injected:%201"), std::string("x%20HTTP/1.0"),
                                  std::string("x%0Ay"), std::string("x%09y"), std::string("x%7F")}) {
    for (const char* route : {"/proxies/direct/delay", "/group/GLOBAL/delay"}) {
      Answer a = Get(port, std::string(route) + "?timeout=1000&url=" + base + tail);
      EXPECT_EQ(a.status, 400u) << route << " " << tail;
    }
  }
  // Two separate proofs: the target received nothing, and the view was never asked to dial an
  // outbound.
  EXPECT_EQ(target.last_request(), "");
  EXPECT_TRUE(view.Dialed().empty());
}

TEST_F(ApiServer, ListsEveryOutboundWithAGlobalSelector) {
  // On a json that is not const, operator[] adds a null for an absent key, so a missing outbound
  // shows up as failed comparisons below and not as an exception.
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
  // With nothing selected by the test, "now" is the first entry of "all".
  EXPECT_EQ(p["GLOBAL"]["now"], "direct");

  EXPECT_EQ(Get(port, "/proxies/wg%20ep").Json()["type"], "WireGuard");
  Answer missing = Get(port, "/proxies/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.Json(), json({{"message", "Resource not found"}}));
}

TEST_F(ApiServer, DelayIsARealHeadThroughTheOutbound) {
  // The redirect serves two purposes: a 302 must count as a successful answer, and its Location
  // points to another port, so following it would need a second dial.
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
  // One entry per request, in request order. A followed redirect would show up here as an extra
  // entry.
  EXPECT_EQ(view.Dialed(), (std::vector<std::string>{"wg ep", "direct"}));  // the redirect was not followed

  json history = Get(port, "/proxies/wg%20ep").Json()["history"];
  ASSERT_EQ(history.size(), 1u);
  // The history must hold the very number the client was given, so the two come from one
  // measurement.
  EXPECT_EQ(history[0]["delay"], a.Json()["delay"]);
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool for this test run.
struct TestCert {
  // These are file paths, not the PEM text, since both the openssl command and SSL_CERT_FILE work
  // with paths.
  std::string cert, key;
  // Returns nullopt when the command fails, for example because the tool is not installed, so that
  // the caller can skip instead of fail. The names must differ within one directory, or the second
  // pair overwrites the first.
  static std::optional<TestCert> Make(const std::filesystem::path& dir, const std::string& name) {
    TestCert c{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
    // -nodes leaves the key unencrypted, so nothing asks for a passphrase. The address goes into
    // subjectAltName as an IP entry because that is where a client looks when the URL names an
    // address and not a host name.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        c.key + " -out " + c.cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return c;
  }
};

TEST_F(ApiServer, DelayOverHttpsTrustsOnlyCertificatesOfTheTrustStore) {
  // The process id keeps test processes running at the same time out of each other's files.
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
  // A failed certificate check gives the client the same 503 as a refused connection.
  EXPECT_EQ(b.status, 503u) << b.body;
  EXPECT_EQ(bad.last_request(), "");  // nothing was sent to a server that failed the check
  std::filesystem::remove_all(dir);
}

TEST_F(ApiServer, DelayReportsTimeoutsFailuresAndBadInput) {
  // Accepts (the kernel completes the handshake) but never answers.
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which local_endpoint() then reports for the URL. The
  // object must stay alive until the last request below, or the port starts refusing connections
  // instead of staying silent.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  std::string refusedUrl = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";

  // The short timeout keeps the test quick. Running out of time is 504, while a refused connection
  // below is 503, so clients can tell a slow outbound from a broken one.
  Answer timeout = Get(port, "/proxies/direct/delay?timeout=300&url=" + silentUrl);
  EXPECT_EQ(timeout.status, 504u);
  EXPECT_EQ(timeout.Json(), json({{"message", "Timeout"}}));
  Answer refused = Get(port, "/proxies/direct/delay?timeout=2000&url=" + refusedUrl);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.Json(), json({{"message", "An error occurred in the delay test"}}));
  // A failed test also marks the outbound itself: the next read of /proxies/direct reports it as
  // not alive.
  EXPECT_FALSE(Get(port, "/proxies/direct").Json()["alive"].get<bool>());

  // In turn: a timeout that is no number, zero, absent and negative, then a missing url and a
  // scheme other than http or https. The bare literals are wrapped in std::string because the
  // elements of a braced list in a range-for must share one type.
  for (const std::string& q :
       {"timeout=abc&url=" + silentUrl, "timeout=0&url=" + silentUrl, "url=" + silentUrl, "timeout=-5&url=" + silentUrl,
        std::string("timeout=1000"), std::string("timeout=1000&url=ftp://x/")}) {
    EXPECT_EQ(Get(port, "/proxies/direct/delay?" + q).status, 400u) << q;
  }
  // The query is valid here, so the 404 can only come from the name.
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
  // Adds the connection straight to the engine's table, with no traffic behind it. The arguments
  // after the metadata come back below as chains, rule and rulePayload.
  auto c = view.connections.Add(m, {"direct"}, "final", "");
  std::atomic<int> closes{0};
  // Counts the calls instead of closing a socket. The closer does not take the entry out of the
  // table, which is why the DELETE for all connections further down finds it again and raises the
  // count from 1 to 2.
  c->SetCloser([&] { closes++; });
  c->AddUpload(10);
  c->AddDownload(20);

  json j = Get(port, "/connections").Json();
  // With a single connection the totals equal its own counters, 10 up and 20 down.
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
  // Ports go out as strings, "50123" and not 50123, although the metadata holds them as numbers.
  EXPECT_EQ(e["metadata"]["sourcePort"], "50123");
  EXPECT_EQ(e["metadata"]["destinationPort"], "443");
  EXPECT_EQ(e["metadata"]["destinationIP"], "93.184.216.34");
  EXPECT_EQ(e["metadata"]["host"], "example.com");
  EXPECT_EQ(e["metadata"]["process"], "game.exe");
  // The process path was never set above, and it must appear as an empty string rather than be
  // left out.
  EXPECT_EQ(e["metadata"]["processPath"], "");

  EXPECT_EQ(Fetch(port, http::verb::delete_, "/connections/" + c->id()).status, 204u);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(Fetch(port, http::verb::delete_, "/connections").status, 204u);
  EXPECT_EQ(closes.load(), 2);
  // Empties the table, so the next answer shows that no connections still means an array and not
  // null.
  view.connections.Remove(c->id());
  EXPECT_TRUE(Get(port, "/connections").Json()["connections"].is_array());
}

// Without a secret a page on another loopback port may be anyone's: no page but the controller's own may
// use the API, and no answer carries CORS headers for a page to read it.
TEST_F(ApiServer, WithoutASecretNoOtherPageAndNoCors) {
  for (const char* origin : {"http://127.0.0.1:5173", "http://localhost:3000", "https://dashboard.example"}) {
    Answer get = Get(port, "/connections", {{"Origin", origin}});
    EXPECT_EQ(get.status, 403u) << origin;
    // Beast's operator[] yields an empty string for a header that is absent, so comparing with ""
    // also covers a header that was not sent.
    EXPECT_EQ(get.headers[http::field::access_control_allow_origin], "") << origin;
    Answer pre = Fetch(port, http::verb::options, "/connections", {{"Origin", origin}});
    EXPECT_EQ(pre.status, 403u) << origin;
    EXPECT_EQ(pre.headers[http::field::access_control_allow_methods], "") << origin;
    EXPECT_EQ(Fetch(port, http::verb::delete_, "/connections", {{"Origin", origin}}).status, 403u) << origin;
  }
  // The controller's own dashboard pages, by any loopback name.
  Answer own = Get(port, "/version", {{"Origin", "http://localhost:" + std::to_string(port)}});
  EXPECT_EQ(own.status, 200u);
  // The page is let in, yet still gets no CORS header: admission and the header are decided
  // separately.
  EXPECT_EQ(own.headers[http::field::access_control_allow_origin], "");
  // The connection still goes to the loopback port; only the Host header names another machine,
  // and that alone is enough for the 403.
  EXPECT_EQ(Get(port, "/version", {{"Host", "rebound.example:9090"}}).status, 403u);
  // A web page's image tag carries no Origin, but the browser marks it cross-site: no test is run.
  TinyHttp target("HTTP/1.1 204 No Content\r\n\r\n");
  Answer img =
      Get(port, "/proxies/direct/delay?timeout=1000&url=http://127.0.0.1:" + std::to_string(target.port()) + "/",
          {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}});
  EXPECT_EQ(img.status, 403u);
  // The 403 alone would not show that the delay test was skipped; an untouched target does.
  EXPECT_EQ(target.last_request(), "");
}

TEST_F(ApiServer, StreamsTrafficAndMemoryAsJsonLines) {
  for (const char* target : {"/traffic", "/memory"}) {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.expires_after(std::chrono::seconds(10));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // 11 means HTTP/1.1, the first version with chunked bodies, and the test expects the stream to
    // arrive in chunks.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Only the header is read here. The stream has no end, so a call that reads the whole message
    // would not return.
    http::read_header(s, buf, parser);
    EXPECT_TRUE(parser.chunked()) << target;
    // Read until the first full line has arrived.
    beast::error_code ec;
    while (parser.get().body().find('\n') == std::string::npos && !ec) http::read_some(s, buf, parser, ec);
    // The body may already hold part of the next line, so only the text before the first newline
    // is parsed.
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
  // Two messages show that the server keeps sending and does not stop after the first snapshot.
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
  // Logs from a second thread because Next() below blocks this one. It gives up after 100 rounds
  // of 50 ms, about five seconds. Each round writes the debug line first, so a subscriber at level
  // info that failed to filter would receive "too quiet" before the warning.
  std::thread logger([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      view.logs.Log(LogLevel::kDebug, "too quiet");
      view.logs.Log(LogLevel::kWarn, "hello from the engine");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto line = logs.Next();
  // The thread has to be stopped and joined before the ASSERT below: a failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the whole process.
  stop = true;
  logger.join();
  ASSERT_TRUE(line);
  // The engine's kWarn goes out as "warning".
  EXPECT_EQ(json::parse(*line), json({{"type", "warning"}, {"payload", "hello from the engine"}}));
  // The quiet subscriber was open all along: once the server closes it must have received nothing.
  server->Close();
  // Next() returns nothing only once the stream has ended without a message, so a line that had
  // slipped through to this subscriber would fail here.
  EXPECT_FALSE(silent.Next());
}

TEST_F(ApiServer, CloseEndsStreamsAndFreesThePort) {
  WsClient ws;
  ASSERT_TRUE(ws.Open(port, "/traffic"));
  ASSERT_TRUE(ws.Next());
  // Close() is timed with a WebSocket stream still open: it must end the stream itself and not
  // wait for the client to leave.
  auto t0 = std::chrono::steady_clock::now();
  server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(ws.Next());
  // Status 0 means that no HTTP answer came back at all.
  EXPECT_EQ(Get(port, "/version").status, 0u);

  // A second server on the same port proves that the first one let go of it, since Start() has to
  // bind it again.
  ClashApiOptions o;
  o.external_controller = "127.0.0.1:" + std::to_string(port);
  auto again = MakeClashApiServer(view, o);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.value()->Start().ok());
  EXPECT_EQ(Get(port, "/version").status, 200u);
  again.value()->Close();
}

// The same fixture with a secret, for the tests where authentication decides.
class SecretApiServer : public ApiFixture {
 protected:
  void SetUp() override { StartServer("t0ken"); }
};

TEST_F(SecretApiServer, AsksForTheSecretExceptInPreflights) {
  EXPECT_EQ(Get(port, "/version").status, 401u);
  EXPECT_EQ(Get(port, "/version").Json(), json({{"message", "Unauthorized"}}));
  EXPECT_EQ(Get(port, "/version", {{"Authorization", "Bearer nope"}}).status, 401u);
  EXPECT_EQ(Get(port, "/version", {{"Authorization", "Bearer t0ken"}}).status, 200u);
  // A token in the query is not accepted on a plain request, although the same token opens a
  // WebSocket below. Browsers cannot set an Authorization header on a WebSocket handshake, so the
  // query is the way left there.
  EXPECT_EQ(Get(port, "/version?token=t0ken").status, 401u);
  // Browsers send no Authorization with a preflight; asking for the secret here would block the
  // real request that follows.
  EXPECT_EQ(Fetch(port, http::verb::options, "/version", {{"Origin", "http://127.0.0.1:1"}}).status, 204u);
  WsClient denied;
  EXPECT_FALSE(denied.Open(port, "/traffic"));
  WsClient allowed;
  ASSERT_TRUE(allowed.Open(port, "/traffic?token=t0ken"));
  EXPECT_TRUE(allowed.Next());
}

// With a secret, a dashboard served from any site works once it sends the secret.
TEST_F(SecretApiServer, AcceptsAnyOriginOnceAuthenticated) {
  const std::pair<std::string, std::string> origin{"Origin", "https://dash.example"};
  const std::pair<std::string, std::string> site{"Sec-Fetch-Site", "cross-site"};
  // This preflight looks like one from a browser: it names the method and headers of the coming
  // request but does not carry the secret.
  Answer pre = Fetch(port, http::verb::options, "/proxies",
                     {origin,
                      site,
                      {"Access-Control-Request-Method", "GET"},
                      {"Access-Control-Request-Headers", "authorization"},
                      {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.headers[http::field::access_control_allow_origin], "https://dash.example");
  EXPECT_THAT(std::string(pre.headers[http::field::access_control_allow_methods]), HasSubstr("POST"));
  // Answers the request header for private network access; a browser that enforces it would
  // otherwise keep a public page from calling a loopback address.
  EXPECT_EQ(pre.headers["Access-Control-Allow-Private-Network"], "true");

  Answer ok = Get(port, "/proxies", {origin, site, {"Authorization", "Bearer t0ken"}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.headers[http::field::access_control_allow_origin], "https://dash.example");
  Answer denied = Get(port, "/proxies", {origin, site});
  EXPECT_EQ(denied.status, 401u);
  // Without this header the browser hides the body from the page, even though the 401 itself was
  // delivered.
  EXPECT_EQ(denied.headers[http::field::access_control_allow_origin], "") << "a page without the secret reads nothing";
  EXPECT_EQ(Get(port, "/proxies", {origin, site, {"Authorization", "Bearer wrong"}}).status, 401u);
}

// external_ui: a dashboard folder under /ui/, loaded by the browser without the secret, and nothing
// outside the folder.
class UiApiServer : public ApiFixture {
 protected:
  void SetUp() override {
    base = std::filesystem::temp_directory_path() / ("corvex-ui-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left; creating the links below
    // would fail on existing names.
    std::filesystem::remove_all(base);
    ui = base / "ui";
    std::filesystem::create_directories(ui / "assets");
    std::filesystem::create_directories(base / "outside");
    Write(ui / "index.html", "<html>dash</html>");
    Write(ui / "assets" / "app.js", "console.log(1)");
    Write(ui / "assets" / "style.css", "body{}");
    Write(ui / "assets" / "logo.svg", "<svg/>");
    Write(base / "secret.txt", "private");
    Write(base / "outside" / "secret.txt", "private");
    // The first two links lead out of the folder, one to a file and one to a directory, and must
    // not be served. The third stays inside and must work, so refusing every link would fail the
    // tests as well.
    std::filesystem::create_symlink(base / "secret.txt", ui / "link-out.txt");
    std::filesystem::create_directory_symlink(base / "outside", ui / "dir-out");
    std::filesystem::create_symlink(ui / "assets" / "app.js", ui / "same.js");
    // Comes last because the server checks at start that the folder exists.
    StartServer("t0ken", ui.string());
  }
  void TearDown() override {
    // This override replaces the fixture's own teardown, so it has to be called by hand; it runs
    // before the folder is deleted.
    ApiFixture::TearDown();
    std::filesystem::remove_all(base);
  }
  static void Write(const std::filesystem::path& p, const std::string& text) {
    // Binary mode writes the text byte for byte, and the temporary stream closes the file at the
    // end of the statement, before any request reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::filesystem::path base, ui;
};

TEST_F(UiApiServer, ServesTheFolderWithContentTypes) {
  Answer root = Get(port, "/ui");
  EXPECT_EQ(root.status, 301u);
  // The trailing slash matters to the browser: relative links such as assets/app.js resolve
  // against /ui/ only when the address ends with it.
  EXPECT_EQ(root.headers[http::field::location], "/ui/");
  struct Case {
    std::string target, type, body;
  };
  // The query is not part of the file name, so ?v=2 still finds index.html, and the folder itself
  // answers with its index.html.
  const std::vector<Case> cases = {
      {"/ui/", "text/html; charset=utf-8", "<html>dash</html>"},
      {"/ui/index.html?v=2", "text/html; charset=utf-8", "<html>dash</html>"},
      {"/ui/assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/ui/assets/style.css", "text/css; charset=utf-8", "body{}"},
      {"/ui/assets/logo.svg", "image/svg+xml", "<svg/>"},
      {"/ui/same.js", "text/javascript; charset=utf-8", "console.log(1)"},  // a link inside the folder
  };
  for (const auto& c : cases) {
    Answer a = Get(port, c.target);
    EXPECT_EQ(a.status, 200u) << c.target;
    EXPECT_EQ(a.headers[http::field::content_type], c.type) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  EXPECT_EQ(Get(port, "/ui/assets/missing.js").status, 404u);
  // The files need no secret; the API still does.
  EXPECT_EQ(Get(port, "/version").status, 401u);
}

// HEAD: the file's length and type, and not one byte of it (a byte too many would be read as the start
// of the next answer on a kept-alive connection).
TEST_F(UiApiServer, HeadGivesTheLengthWithoutTheBody) {
  asio::io_context io;
  // A raw socket shows every byte. An HTTP client knows that HEAD has no body and could pass over
  // surplus bytes unnoticed.
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string head = "HEAD /ui/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(head));
  std::string answer;
  boost::system::error_code ec;
  // Reads until the server closes, which Connection: close asks for. The normal end is therefore
  // the eof error, and another error means that the answer was cut off.
  asio::read(s, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  // 17 is the size of index.html: 6 for <html>, 4 for dash and 7 for </html>.
  EXPECT_THAT(answer, HasSubstr("\r\nContent-Length: 17\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n"));
  // The blank line that ends the header must be the last thing sent.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

TEST_F(UiApiServer, NothingOutsideTheFolderIsReachable) {
  // %2e is a dot, %2f a slash and %5c a backslash, so the targets climb out in plain, escaped and
  // mixed spelling, then through the two links. /ui/./index.html names a file inside the folder
  // and is refused all the same, as dot segments are not resolved.
  for (const char* target :
       {"/ui/../secret.txt", "/ui/assets/../../secret.txt", "/ui/%2e%2e/secret.txt", "/ui/..%2fsecret.txt",
        "/ui/..%2Fsecret.txt", "/ui/..%5csecret.txt", "/ui/%2e%2e%5csecret.txt", "/ui/assets%2f..%2f..%2fsecret.txt",
        "/ui/link-out.txt", "/ui/dir-out/secret.txt", "/ui/dir-out/", "/ui/%00", "/ui/./index.html"}) {
    Answer a = Get(port, target);
    // Either status will do, since the point is that the request fails; the body check below
    // covers both secret.txt files, which hold "private".
    EXPECT_TRUE(a.status == 403u || a.status == 404u) << target << " " << a.status;
    EXPECT_EQ(a.body.find("private"), std::string::npos) << target;
  }
  // The browser's markings count as for the API: a foreign page cannot frame or fetch the dashboard.
  EXPECT_EQ(Get(port, "/ui/", {{"Sec-Fetch-Site", "cross-site"}}).status, 403u);
  EXPECT_EQ(Get(port, "/ui/", {{"Host", "rebound.example:9090"}}).status, 403u);
  // The file exists, so the refusal is about the method.
  EXPECT_EQ(Fetch(port, http::verb::post, "/ui/index.html").status, 405u);
}

TEST(ClashApiServer, ExternalUiMustBeAFolder) {
  FakeView view;
  ClashApiOptions o;
  o.external_controller = "127.0.0.1:" + std::to_string(FreePort());
  o.external_ui = "/nonexistent/corvex-ui";
  auto made = MakeClashApiServer(view, o);
  ASSERT_TRUE(made.ok());
  // The folder is checked here and not in MakeClashApiServer(), which accepts the same options.
  // The message must name the option so that the user knows which setting to correct.
  auto st = made.value()->Start();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("external_ui"));
  // Close() is called although Start() failed, so it has to cope with a server that never ran.
  made.value()->Close();
}

TEST_F(ApiServer, WithoutExternalUiThereIsNoUi) { EXPECT_EQ(Get(port, "/ui/").status, 404u); }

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
