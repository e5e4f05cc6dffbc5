// The real ZintrailServer binary: command line, exit statuses, start-up lines and the control API over a
// loopback socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "server_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

using zt::testing::readText;
using zt::testing::spawnBackend;

// The kernel picks the port. The acceptor closes on return, so that the backend can bind the port
// itself.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

struct httpAnswer {
  int status = 0;
  std::string head, body;
};

// One request over a fresh connection; the raw request text is sent as is. A read that waits longer
// than `patience` ends the answer.
httpAnswer roundTrip(std::uint16_t port, const std::string& raw, std::chrono::seconds patience = 60s) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  asio::write(s, asio::buffer(raw));
  std::string all;
  char buf[65536];
  for (;;) {
    pollfd ready{s.native_handle(), POLLIN, 0};
    // Whatever has arrived by then is the answer. Normally the server's close ends the loop
    // sooner, which is why req() sends "Connection: close".
    if (::poll(&ready, 1, static_cast<int>(patience.count() * 1000)) <= 0) break;
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  httpAnswer a;
  auto split = all.find("\r\n\r\n");
  // Without a blank line the whole text counts as the head and the body stays empty. The status is
  // read at offset 9, just after "HTTP/1.1 "; an answer too short to hold it leaves the status at
  // 0.
  a.head = all.substr(0, split);
  a.body = split == std::string::npos ? "" : all.substr(split + 4);
  if (all.size() > 12) a.status = std::stoi(all.substr(9, 3));
  return a;
}

// `extraHeaders` is inserted as is, so every header in it must bring its own line ending.
// Content-Length is computed from the body and is sent even when that is 0.
std::string req(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& extraHeaders = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// For endpoints that answer in JSON; any other body makes the parse throw and fails the test. Such
// answers need roundTrip() instead.
json call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
  return json::parse(roundTrip(port, req(method, path, body)).body);
}

// Runs one backend process at a time in a directory of its own. start() launches it with stdout
// and stderr going to files, serve() also waits until it listens, and waitExit() collects its
// status. A positive pid means a child that still has to be reaped, and TearDown() kills it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = std::getenv("ZT_SERVER_BIN") ? std::getenv("ZT_SERVER_BIN") : "";
    if (bin.empty()) GTEST_SKIP() << "ZT_SERVER_BIN is not set";
    dir = fs::temp_directory_path() / ("zt-main-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "run");
  }
  void TearDown() override {
    // The check is vital: pid is -1 when no child is left, and kill(-1, SIGKILL) would hit every
    // process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // An empty object is enough to get past the check for a missing template at start-up.
  void writeTemplate() { std::ofstream(dir / "run" / "zt-core-tun.json") << "{}"; }

  // Starts the binary with a clean set of the backend's own environment variables plus `env`.
  void start(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    if (pid > 0) {  // a case that should have ended but did not: it must not outlive the test
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    args.insert(args.begin(), bin);
    pid = spawnBackend(args, env, dir / "stdout", dir / "stderr");
    ASSERT_GT(pid, 0) << "cannot start " << bin;
  }

  // The exit status, or -1 when the process did not end within `limit`.
  int waitExit(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        // Once reaped, the number may belong to another process, so it is forgotten here. After a
        // timeout pid is kept, and TearDown() or the next start() ends the child.
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Starts a server on a free port with a template and waits until it accepts connections.
  std::uint16_t serve(const std::map<std::string, std::string>& env = {}) {
    writeTemplate();
    std::uint16_t port = freePort();
    start({"-root", (dir / "run").string(), "-addr", "127.0.0.1:" + std::to_string(port)}, env);
    // Tries for about five seconds, 250 times with 20 ms between, and stops at the first
    // connection accepted. On failure the port is still returned, with the server's stderr added
    // to the test's output.
    for (int i = 0; i < 250; i++) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::address_v4::loopback(), port}, ec);
      if (!ec) return port;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "server did not listen; stderr: " << readText(dir / "stderr");
    return port;
  }

  std::string logText(std::uint16_t port) { return call(port, "GET", "/api/log")["log"]; }

  std::string bin;
  fs::path dir;
  pid_t pid = -1;
};

TEST_F(ServerTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    bool withTemplate;
    int status;
    std::string stderrHas, stdoutHas;
  };
  std::string run = (dir / "run").string();
  // Status 2 stands for a bad command line, 1 for a start that failed, and 0 for help or a
  // finished dump. An -addr without a host means every interface, so it is refused just like
  // 0.0.0.0.
  const Case cases[] = {
      {{"-h"}, false, 0, "Usage of ", ""},
      {{"--help"}, false, 0, "  -root string\n", ""},
      {{"-bogus"}, false, 2, "flag provided but not defined: -bogus\nUsage of ", ""},
      {{"-addr"}, false, 2, "flag needs an argument: -addr", ""},
      {{"-dumpkey=maybe"}, false, 2, "invalid boolean value", ""},
      {{"-root", run, "-addr", "127.0.0.1:" + std::to_string(freePort())},
       false,
       1,
       "致命错误: 模板缺失: " + run + "/zt-core-tun.json (stat " + run +
           "/zt-core-tun.json: no such file or directory)",
       ""},
      {{"-dumpkey"}, false, 0, "", "\"pub\":"},
      // The control API has no login: only this machine may reach it.
      {{"-root", run, "-addr", "0.0.0.0:" + std::to_string(freePort())}, true, 1, "致命错误: 拒绝监听 0.0.0.0:", ""},
      {{"-root", run, "-addr", ":" + std::to_string(freePort())}, true, 1, "控制接口只能监听本机回环地址", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A template left by an earlier case would hide the missing-template error, so each case
    // starts without one.
    fs::remove(dir / "run" / "zt-core-tun.json");
    if (c.withTemplate) writeTemplate();
    start(c.args);
    EXPECT_EQ(waitExit(), c.status);
    std::string err = readText(dir / "stderr"), out = readText(dir / "stdout");
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
  }
}

TEST_F(ServerTest, MissingTemplateFatalLineCarriesPrefix) {
  start({"-root", (dir / "run").string(), "-addr", "127.0.0.1:" + std::to_string(freePort())});
  EXPECT_EQ(waitExit(), 1);
  std::string err = readText(dir / "stderr");
  EXPECT_NE(err.find("[ZT] "), std::string::npos);
  // The space before the message shows that it follows the prefix and time stamp rather than
  // opening the line.
  EXPECT_NE(err.find(" 致命错误: 模板缺失: "), std::string::npos) << err;
}

TEST_F(ServerTest, DumpcfgWinsOverDumpkey) {
  writeTemplate();
  start({"-dumpkey", "-dumpcfg", "-root", (dir / "run").string()});
  int st = waitExit();
  std::string out = readText(dir / "stdout"), err = readText(dir / "stderr");
  EXPECT_EQ(out.find("\"pub\""), std::string::npos) << "the key dump must not run";
  // Whether the configuration can be built depends on the environment, so both outcomes are
  // accepted: a dump marked "__JSON__" with status 0, or a "dumpcfg: " error with status 1. The
  // key dump must be absent either way.
  if (st == 0)
    EXPECT_TRUE(out.starts_with("__JSON__")) << out;
  else
    EXPECT_TRUE(st == 1 && err.find("dumpcfg: ") != std::string::npos) << st << " " << err;
}

TEST_F(ServerTest, ListenFailureEndsWithStatus1) {
  asio::io_context io;
  // Holds the port until the test ends, so the backend's bind has to fail.
  tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  writeTemplate();
  // Asio's acceptor turns address reuse on when it is constructed; it is turned off here so that
  // the port is plainly in use.
  taken.set_option(tcp::acceptor::reuse_address(false));
  start({"-root", (dir / "run").string(), "-addr", addr});
  EXPECT_EQ(waitExit(), 1);
  EXPECT_NE(readText(dir / "stderr").find("致命错误: listen tcp " + addr + ": bind: address already in use"),
            std::string::npos)
      << readText(dir / "stderr");
}

TEST_F(ServerTest, SimulateServerAnswersOverLoopback) {
  // Written in capitals here and as "1" in other tests, so both spellings must switch simulation
  // on.
  auto port = serve({{"ZDESK_SIMULATE", "TRUE"}});
  json st = call(port, "GET", "/api/status");
  // The count is exact, so a field added to or removed from the status answer has to be reflected
  // here.
  EXPECT_EQ(st.size(), 20u);
  EXPECT_EQ(st["version"], "2.5");
  EXPECT_EQ(st["internet_ok"], true);
  EXPECT_EQ(st["games_running"], json::array());
  EXPECT_EQ(call(port, "POST", "/api/start", R"({"token":"t"})"),
            (json{{"success", true}, {"message", "模拟模式: 内核已启动"}, {"node", json::object()}}));

  std::string log = logText(port);
  EXPECT_NE(log.find("[WG] 无 Token, 需客户端登录连接后拉取配置 (私钥只走内存)"), std::string::npos) << log;
  EXPECT_NE(log.find("监听 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
  // The banner goes to stderr before the log exists, so it must appear neither in the log the API
  // returns nor in the file.
  EXPECT_EQ(log.find("Zintrail 后端"), std::string::npos) << "the banner precedes the log";
  std::string err = readText(dir / "stderr");
  EXPECT_NE(err.find("Zintrail 后端 v2.5  root=" + (dir / "run").string()), std::string::npos) << err;
  EXPECT_EQ(readText(dir / "run" / "zt-server.log").find("Zintrail 后端"), std::string::npos);

  auto a = roundTrip(port, req("GET", "/nope"));
  EXPECT_EQ(a.status, 404);
  // Compared whole: this plain-text body has no line feed at the end, while the JSON answers end
  // with one.
  EXPECT_EQ(a.body, "404 page not found");
  a = roundTrip(port, req("GET", "/api/status"));
  EXPECT_NE(a.head.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << a.head;
  EXPECT_TRUE(a.body.ends_with("}\n"));
}

// Started from a session with the usual soft limit of open files, the backend lifts it to the hard
// limit, so that a few hundred proxied connections do not exhaust it.
TEST_F(ServerTest, LiftsTheOpenFileLimitToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to lift";
  rlimit low = mine;
  // A child inherits its limits from the test process, so the soft limit is lowered here for the
  // launch and put back right after it. The hard limit is left alone; once lowered, an
  // unprivileged process could not raise it again.
  low.rlim_cur = 256;  // inherited by the backend
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  serve({{"ZDESK_SIMULATE", "1"}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  std::string limits = readText("/proc/" + std::to_string(pid) + "/limits");
  auto line = limits.substr(limits.find("Max open files"));
  // The label contains spaces itself, so it is cut off before the columns are split; the next two
  // are the soft and the hard limit.
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line.substr(0, line.find('\n'));
  // Equal limits alone would also fit a hard limit brought down to 256, so the value must have
  // moved as well.
  EXPECT_NE(soft, "256");
}

TEST_F(ServerTest, RefusesBrowserOriginAndForeignHost) {
  auto port = serve({{"ZDESK_SIMULATE", "1"}});
  const std::string raws[] = {
      req("GET", "/api/status", "", "Origin: http://example.com\r\n"),
      "GET /api/status HTTP/1.1\r\nHost: attacker.example:8090\r\nConnection: close\r\n\r\n",
      req("POST", "/api/quit", "{}", "Origin: null\r\n"),
  };
  for (const auto& raw : raws) {
    auto a = roundTrip(port, raw);
    EXPECT_EQ(a.status, 403) << raw;
    json j = json::parse(a.body);
    EXPECT_EQ(j["success"], false);
    EXPECT_TRUE(j["error"].is_string());
  }
  EXPECT_EQ(call(port, "GET", "/api/status")["success"], true) << "a refused quit must not end the server";
}

TEST_F(ServerTest, PostBodiesAreCappedAndReadLeniently) {
  // Runs without simulation, so that /api/start gets as far as asking for a token. Bodies that are
  // not objects, or whose token is not a string, must end in the same answer as no token at all.
  auto port = serve();
  const json noToken = {{"success", false}, {"error", "未登录: 请先在客户端完成 Token 认证"}, {"node", json::object()}};
  for (const std::string body : {"", "[]", "{not json", "\"str\"", R"({"token":7,"mode":[1]})"})
    EXPECT_EQ(call(port, "POST", "/api/start", body), noToken) << body;

  // A body over 1 MiB is cut, so the object never closes and the request reads as {}.
  auto padded = [](const std::string& marker, std::size_t size) {
    std::string head = R"({"worker_url":")" + marker + R"(","pad":")";
    // The closing quote and brace take two bytes, so the filler is the size less the head less 2
    // and the body has exactly `size` bytes.
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  // Both requests get the same answer, so the log has to tell them apart. At 1048576 bytes the
  // object is complete and its unusable address is logged; one byte more cuts off the closing
  // brace and the address is never seen.
  EXPECT_EQ(call(port, "POST", "/api/start", padded("ftp://under-cap", 1u << 20)), noToken);
  EXPECT_EQ(call(port, "POST", "/api/start", padded("ftp://over-cap", (1u << 20) + 1)), noToken);
  std::string log = logText(port);
  EXPECT_NE(log.find("[TOKEN] 面板地址无效, 沿用 "), std::string::npos) << log;
  EXPECT_NE(log.find("ftp://under-cap"), std::string::npos) << log;
  EXPECT_EQ(log.find("ftp://over-cap"), std::string::npos) << log;
}

TEST_F(ServerTest, StartupTokenLineFollowsEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* line;
  };
  // The first case sets a token as well, which shows that the local configuration comes first. In
  // the last one, a path made of spaces counts as not set.
  const Case cases[] = {
      {{{"ZDESK_LOCAL_CFG", "/x.json"}, {"WA_TOKEN", "secret-token"}},
       "[WG] 当前选中游戏进程名测试配置已启用, 不访问 Worker"},
      {{{"WA_TOKEN", "secret-token"}}, "[WG] Token 已配置, 启动时将从 Worker API 拉取配置"},
      {{{"ZDESK_LOCAL_CFG", "   "}}, "[WG] 无 Token, 需客户端登录连接后拉取配置 (私钥只走内存)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto port = serve(c.env);
    std::string log = logText(port);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
    // Ends this case's server through the API and collects it, so the next case starts from a
    // clean exit; otherwise start() would have to kill it.
    call(port, "POST", "/api/quit");
    EXPECT_EQ(waitExit(), 0);
  }
}

TEST_F(ServerTest, QuitAnswersTwiceAndExitsOnce) {
  auto port = serve({{"ZDESK_SIMULATE", "1"}});
  const json bye = {{"success", true}, {"message", "服务器退出中"}};
  EXPECT_EQ(call(port, "POST", "/api/quit"), bye);
  // This works only if the process outlives its first answer for a moment: the exit must follow
  // the reply with a delay, and a second request in that time must not start another exit.
  EXPECT_EQ(call(port, "POST", "/api/quit"), bye);
  EXPECT_EQ(waitExit(5s), 0);
  std::string file = readText(dir / "run" / "zt-server.log");
  EXPECT_NE(file.find("[EXIT] 收到 /api/quit, 进程退出"), std::string::npos) << file;
  auto first = file.find("[EXIT]");
  EXPECT_EQ(file.find("[EXIT]", first + 1), std::string::npos) << "one exit only";
}

TEST_F(ServerTest, SilentConnectionIsClosedAfterHeaderTimeout) {
  auto port = serve({{"ZDESK_SIMULATE", "1"}});
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  // The blank line that would end the head is left out, so the server keeps waiting for more
  // headers.
  asio::write(s, asio::buffer(std::string("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  auto t0 = std::chrono::steady_clock::now();
  char c;
  boost::system::error_code ec;
  // The read has no deadline of its own and returns when the server acts. A single byte of answer
  // would leave `ec` clear and fail the test: the connection must be closed without a reply.
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "the server must close a connection whose head never completes";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

// Peers that announce a body and never send it hold their connection slots for the body deadline only,
// and a request that never fully arrived does nothing (here: a quit that would end the server).
TEST_F(ServerTest, StalledBodiesFreeEveryConnectionSlotAndDoNothing) {
  auto port = serve({{"ZDESK_SIMULATE", "1"}});
  asio::io_context io;
  // Keeps the sockets open until the test ends; closing them would free the slots without any help
  // from the server's deadline.
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < 64; i++) {
    stalled.emplace_back(io);
    stalled.back().connect({asio::ip::address_v4::loopback(), port});
    // One byte of body is announced and never sent. Quit is used because acting on such a request
    // by mistake would show at once as an ended process.
    asio::write(stalled.back(),
                asio::buffer(std::string("POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n")));
  }
  // May have to wait until the body deadline frees a slot, hence 30 seconds of patience.
  auto a = roundTrip(port, req("GET", "/api/status"), 30s);
  EXPECT_EQ(a.status, 200) << "the control API stayed jammed by idle connections";
  // Here -1 is the wanted result: the process is still running after one second, and TearDown()
  // ends it.
  EXPECT_EQ(waitExit(1s), -1) << "a quit whose body never came ended the server";
}

}  // namespace
