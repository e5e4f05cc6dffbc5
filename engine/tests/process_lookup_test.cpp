// Routing by the process that owns the client socket, with real child processes (curl, python3)
// connecting through the mixed inbound.
#include "platform/process_lookup.h"
#include "servers.h"

#include <corvex/engine.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

namespace corvex {
namespace {

using testing::RunCommand;

std::string Curl(uint16_t proxy, const std::string& url) {
  return RunCommand(fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} {}", proxy, url)).output;
}

std::string Python(uint16_t proxy, const std::string& url) {
  return RunCommand(fmt::format("python3 -c \"import urllib.request as u; "
                         "o=u.build_opener(u.ProxyHandler({{'http':'http://127.0.0.1:{}'}})); "
                         "print(o.open('{}',timeout=10).read().decode(),end='')\" 2>/dev/null",
                         proxy, url))
      .output;
}

struct Case {
  const char* name;
  std::string rule;  // the reject rule, with {port} for the target server's port
  bool curl_passes, python_passes;
};

TEST(ProcessRouting, RulesSeeTheClientProcess) {
  if (RunCommand("command -v python3").exit_code != 0) GTEST_SKIP() << "python3 not installed";
  testing::HttpServer http;
  const Case cases[] = {
      {"process_name", R"({"process_name":["curl"],"action":"reject"})", false, true},
      {"process_path_regex", R"({"process_path_regex":"/python3[^/]*$","action":"reject"})", true, false},
      {"port_range", R"({"port_range":"{port}:{port}","network":"tcp","action":"reject"})", false, false},
      {"no match", R"({"process_name":["game.exe"],"action":"reject"})", true, true},
  };
  static Registry reg = DefaultRegistry();
  for (const auto& c : cases) {
    std::string rule = c.rule;
    for (auto pos = rule.find("{port}"); pos != std::string::npos; pos = rule.find("{port}"))
      rule.replace(pos, 6, std::to_string(http.port()));
    uint16_t port = testing::FreePort();
    auto o = ParseOptions(reg, testing::MixedDocument(port, R"("route":{"rules":[)" + rule + "]}"));
    ASSERT_TRUE(o.ok()) << o.error().message;
    auto e = Engine::Create(reg, std::move(o.value()));
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(e.value()->Start().ok());
    std::string url = fmt::format("http://127.0.0.1:{}/{}", http.port(), c.name[0]);
    std::string want = fmt::format("hello from /{}", c.name[0]);
    EXPECT_EQ(Curl(port, url) == want, c.curl_passes) << c.name;
    EXPECT_EQ(Python(port, url) == want, c.python_passes) << c.name;
  }
}

TEST(ProcessLookup, FindsThisProcessForItsOwnSocket) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket s(io);
  s.connect(a.local_endpoint());
  auto info = MakeProcessLookup()->Find(SocketQuery{true, "127.0.0.1", s.local_endpoint().port()});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(info->path.substr(info->path.rfind('/') + 1), info->name);
  EXPECT_FALSE(MakeProcessLookup()->Find(SocketQuery{true, "127.0.0.1", 1}).has_value());
}

}  // namespace
}  // namespace corvex
