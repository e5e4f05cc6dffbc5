/*
 * Tests installing and removing the kernel-mode WireGuard tunnel with no real system command run:
 * a FakeRunner answers the sc.exe, route.exe and wireguard.exe command lines and records them. The
 * first tests take the helpers one at a time, such as config rendering, route table parsing and
 * address choice. The KernelTunnel fixture then drives installKernelTunnel and
 * uninstallKernelTunnel, which remember the installed interface and host route between calls, so
 * each test has to end uninstalled. Command order, time-outs, log lines and files left in a
 * private temporary directory are what gets checked.
 */
#include "tunnel/kerneltun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devservice_fixture.h"
#include "settings.h"
#include "testing/fake_runner.h"
#include "testing/loop_support.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::TempDir;

wgConfig params(std::string host, std::int64_t port = 51820, std::int64_t keepalive = 0) {
  wgConfig p;
  p.WGIP = "10.77.0.2";
  p.PeerPublicKey = testing::testRelayKey;
  p.Endpoint = {std::move(host), port};
  p.Keepalive = keepalive;
  p.MTU = 1420;
  p.AllowedIPs = {"10.0.0.0/8"};
  return p;
}

TEST(RenderWgConf, NineLinesWithBracketedIPv6AndKeepaliveDefault) {
  struct Case {
    const char* host;
    std::int64_t keepalive;
    const char* endpoint;
    const char* keepaliveLine;
  };
  // Zero and negative keepalives both fall back to 25, while 15 is kept. An IPv6 host needs
  // brackets, since otherwise its last group and the port would run together.
  const Case cases[] = {
      {"203.0.113.10", 0, "203.0.113.10:51820", "25"},
      {"2001:db8::1", -1, "[2001:db8::1]:51820", "25"},
      {"relay.example", 15, "relay.example:51820", "15"},
      {"relay.example", 25, "relay.example:51820", "25"},
  };
  for (const auto& c : cases) {
    // The peer key comes from the third argument and not from the config: params holds
    // testRelayKey, yet the expected text has UEVFUg==.
    EXPECT_EQ(renderWgConf("cHJpdg==", params(c.host, 51820, c.keepalive), "UEVFUg=="),
              std::string("[Interface]\nPrivateKey = cHJpdg==\nAddress = 10.77.0.2/32\n\n[Peer]\nPublicKey = UEVFUg==\n"
                          "Endpoint = ") +
                  c.endpoint + "\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = " + c.keepaliveLine + "\n")
        << c.host;
  }
}

TEST(DefaultGateway, ParsesRoutePrintAndFallsBackToPlainPrint) {
  for (bool crlf : {false, true}) {
    EXPECT_EQ(parseDefaultGateway(testing::sample("route-print-4.txt", crlf)).value(), "192.168.1.1");
    EXPECT_EQ(parseDefaultGateway(testing::sample("route-print-4-onlink.txt", crlf)).value(), "10.0.0.5");
  }
  const std::string none = "route print 里找不到默认网关 (网络可能未就绪)";
  for (const char* text : {"", "garbage\n\n", "0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 1\n", "0.0.0.0 0.0.0.0\n",
                           "IPv4 0.0.0.0 0.0.0.0 10.0.0.1\n"})
    EXPECT_EQ(parseDefaultGateway(text).error().message, none) << text;

  // defaultGateway is handed no runner; constructing the FakeRunner is what puts it in charge of
  // the commands.
  FakeRunner runner;
  // Rules match by the start of the command line, so this one also covers "route.exe print -4"
  // until the next rule overrides it.
  runner.on("route.exe print", FakeRunner::ok(testing::sample("route-print-4.txt", true)));
  runner.on("route.exe print -4", FakeRunner::fail("bad option"));  // later rules win
  EXPECT_EQ(defaultGateway().value(), "192.168.1.1");
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{"route.exe print -4", "route.exe print"}));
  // Being the newest rule and a prefix of both command lines, it now hides the -4 rule as well.
  runner.on("route.exe print", FakeRunner::fail("", "exit status 2"));  // now both fail
  EXPECT_EQ(defaultGateway().error().message, "exit status 2");
  EXPECT_EQ(runner.calls().back().timeout.count(), 0) << "route.exe runs without a time-out";
}

TEST(RouteFailures, Recognisers) {
  struct Case {
    std::string output, err;
    bool exists, notFound;
  };
  // The exit status is 1 for an existing route as well as for a missing one, so only the text can
  // tell them apart. It may be Chinese or English, in any letter case, and sit in either the
  // output or the error.
  const Case cases[] = {
      {testing::sample("route-add-exists.txt", true), "exit status 1", true, false},
      {testing::sample("route-delete-notfound.txt", true), "exit status 1", false, true},
      {"", "路由已存在", true, false},
      {"OBJECT ALREADY there", "", true, false},
      {"", "系统找不到指定的路由", false, true},
      {"Cannot Find route", "", false, true},
      {"没有找到", "", false, true},
      {"access denied", "exit status 5", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRouteAlreadyExists(c.output, c.err), c.exists) << c.output << c.err;
    EXPECT_EQ(isRouteNotFound(c.output, c.err), c.notFound) << c.output << c.err;
  }
}

TEST(ResolveHost, LiteralsLookupsAndAddressChoice) {
  // A literal comes back in its shortest canonical form, here with the zero groups folded into a
  // double colon.
  EXPECT_EQ(resolveHost("2001:0db8:0:0::1").value(), "2001:db8::1");
  // An IPv4-mapped IPv6 address is reduced to plain IPv4, which the IPv4 host route needs.
  EXPECT_EQ(resolveHost("::ffff:10.0.0.1").value(), "10.0.0.1");
  EXPECT_EQ(resolveHost("localhost").value(), "127.0.0.1");  // answered by the hosts file
  EXPECT_FALSE(resolveHost("").ok());
  EXPECT_EQ(pickAddress({"2001:db8::1", "::ffff:10.0.0.1", "10.0.0.2"}).value(), "10.0.0.1");
  EXPECT_EQ(pickAddress({"2001:db8::1", "2001:db8::2"}).value(), "2001:db8::1");
  EXPECT_EQ(pickAddress({}).error().message, "没有解析到地址");
}

TEST(UseKernelTunnel, TrimmedAndCaseInsensitive) {
  // Blanks and letter case are ignored, but the whole word must match, so kernel1 does not switch
  // the mode on.
  for (auto [value, want] : {std::pair{" Kernel\t", true}, {"KERNEL", true}, {"kernel1", false}, {"", false}}) {
    setenv("ZT_TUNNEL", value, 1);
    EXPECT_EQ(useKernelTunnel(), want) << value;
  }
  unsetenv("ZT_TUNNEL");
  EXPECT_FALSE(useKernelTunnel());
}

// A run directory with a fake "wireguard.exe", TMPDIR pointing at a private directory, and a runner
// that plays sc.exe, route.exe and wireguard.exe.
class KernelTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::captureLog();
    savedRunDir_ = settings().runDir;
    // The install looks for wireguard.exe in this directory, so it has to point at the private one
    // before any test body runs.
    settings().runDir = runDir_.path;
    exe_ = (runDir_.path / "wireguard.exe").string();
    // The file only has to exist for the lookup; the runner answers in its place, so the contents
    // are never executed.
    std::ofstream(exe_) << "#!/bin/false\n";
    if (const char* t = std::getenv("TMPDIR")) savedTmp_ = t;
    // The config file is created below TMPDIR, so a private directory lets tmpEntries show exactly
    // what an install left behind.
    setenv("TMPDIR", tmp_.path.c_str(), 1);
    // A registered but stopped service is enough for the install to go ahead.
    runner_.on("sc.exe query WireGuardTunnel", FakeRunner::ok(testing::sample("sc-query-stopped.txt", true)));
    runner_.on("route.exe print -4", FakeRunner::ok(testing::sample("route-print-4.txt", true)));
    runner_.on("route.exe add", FakeRunner::ok(" OK!\r\n"));
    runner_.on("route.exe delete", FakeRunner::ok(" OK!\r\n"));
    runner_.on(exe_ + " /uninstalltunnels", FakeRunner::ok(""));
    // The config file is gone by the time the install returns, so its mode, text and path have to
    // be captured while the fake command is running.
    runner_.on(exe_ + " /installtunnels", [this](const testing::fakeCall& c) {
      struct stat st {};
      if (c.args.size() == 2 && ::stat(c.args[1].c_str(), &st) == 0) {
        // The mask drops the file type bits and leaves the permissions, so the value can be
        // compared with 0600.
        confMode_ = st.st_mode & 0777;
        std::ifstream in(c.args[1]);
        std::stringstream text;
        text << in.rdbuf();
        confText_ = text.str();
        confPath_ = c.args[1];
      }
      return FakeRunner::ok("");
    });
  }
  void TearDown() override {
    // The installed state outlives the fixture object, so it is cleared here, while runner_ still
    // exists to answer the commands and before the directories are restored.
    uninstallKernelTunnel();
    settings().runDir = savedRunDir_;
    // An empty savedTmp_ means there is no value to put back, so the variable is removed
    // altogether.
    if (savedTmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", savedTmp_.c_str(), 1);
  }
  // Lists the top level only, which is enough because the config's own directory would show up
  // here if it were left behind.
  std::vector<fs::path> tmpEntries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_.path)) out.push_back(e.path());
    return out;
  }

  TempDir runDir_, tmp_;
  fs::path savedRunDir_;
  std::string savedTmp_, exe_;
  FakeRunner runner_;
  // Stays 0, and the two strings below stay empty, until an /installtunnels command names an
  // existing file.
  unsigned confMode_ = 0;
  std::string confText_, confPath_;
};

TEST_F(KernelTunnel, InstallRunsTheStepsInOrderAndLeavesNoFile) {
  wgConfig p = params("127.0.0.1", 51820, 10);
  auto [ok, message] = installKernelTunnel(p, "cHJpdg==");
  ASSERT_TRUE(ok) << message;
  auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(runner_.lines());
  EXPECT_EQ(calls[0].line(), "sc.exe query WireGuardTunnel");
  // A tunnel of the same name is removed first even on a first install, so one left by an earlier
  // run can't get in the way.
  EXPECT_EQ(calls[1].line(), exe_ + " /uninstalltunnels ztrail0");
  EXPECT_EQ(calls[2].line(), exe_ + " /installtunnels " + confPath_);
  EXPECT_EQ(calls[3].line(), "route.exe print -4");
  EXPECT_EQ(calls[4].line(), "route.exe add 127.0.0.1 mask 255.255.255.255 192.168.1.1 metric 5");
  // Matched by index to the five calls: only the two wireguard.exe runs get a limit, 15 seconds
  // each, and 0 means none.
  const std::vector<long> timeouts{0, 15000, 15000, 0, 0};
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].timeout.count(), timeouts[i]) << calls[i].line();

  EXPECT_EQ(fs::path(confPath_).filename(), "ztrail0.conf");
  // The path has the form TMPDIR/ztrail.../ztrail0.conf, so two steps up must give the private
  // directory.
  EXPECT_EQ(fs::path(confPath_).parent_path().parent_path(), tmp_.path);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(fs::path(confPath_).parent_path().filename().string().rfind("ztrail", 0), 0u);
  // The file holds the private key, so nobody but its owner may read it.
  EXPECT_EQ(confMode_, 0600u);
  EXPECT_EQ(confText_, renderWgConf("cHJpdg==", p, p.PeerPublicKey));
  EXPECT_TRUE(tmpEntries().empty());

  EXPECT_EQ(kernelTunnelIface(), "ztrail0");
  EXPECT_EQ(testing::loggedCount("[ROUTE] 已加主机路由 127.0.0.1/32 -> 192.168.1.1 (metric 5)"), 1);
  EXPECT_EQ(testing::loggedCount("[WG] 内核态隧道已安装: ztrail0 -> 127.0.0.1:51820 (ip 127.0.0.1, 主机路由=true)"), 1);
  EXPECT_EQ(testing::loggedCount("cHJpdg=="), 0) << "the private key is never logged";

  // With a tunnel already up, the call reports success at once and runs no command.
  EXPECT_TRUE(installKernelTunnel(p, "cHJpdg==").first);
  EXPECT_EQ(runner_.calls().size(), 5u) << "a second install touches nothing";

  uninstallKernelTunnel();
  // Indexes 0 to 4 belong to the install, so the removal starts at 5, with the tunnel going before
  // its host route.
  EXPECT_EQ(runner_.lines().at(5), exe_ + " /uninstalltunnels ztrail0");
  EXPECT_EQ(runner_.lines().at(6), "route.exe delete 127.0.0.1 mask 255.255.255.255");
  EXPECT_EQ(testing::loggedCount("[ROUTE] 已删主机路由 127.0.0.1/32"), 1);
  EXPECT_EQ(kernelTunnelIface(), "");
  uninstallKernelTunnel();
  // Five install commands and two removal commands make 7; the repeated call adds none because the
  // state is already cleared.
  EXPECT_EQ(runner_.calls().size(), 7u) << "uninstall when not installed runs nothing";
}

TEST_F(KernelTunnel, EachFailureHasItsMessageAndLeavesNothing) {
  const std::string serviceHelp =
      "内核态隧道服务 WireGuardTunnel 未注册。请用管理员权限执行一次安装包, 或在管理员命令行里手动注册:\r\n  sc "
      "create WireGuardTunnel binPath= \"<安装目录>\\wireguard.exe\" /tunnelservice DisplayName= \"WireGuard Tunnel "
      "Service\" Start= demand obj= \"NT AUTHORITY\\LocalService\"";
  // Longer than the 200 characters of command output that an error message keeps, so the last case
  // shows the cut.
  const std::string longOutput(300, 'x');
  struct Case {
    const char* name;
    // Runs after the defaults have been set up again, and changes either the config or the faked
    // system for this one case.
    std::function<void(wgConfig&)> arrange;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix;
  };
  // Control characters in a quoted value are shown as question marks, one for each, so CR LF
  // becomes two and the message stays on one line. The peer key messages don't quote the value at
  // all. An empty host leaves two blanks in the resolve message.
  const Case cases[] = {
      {"no exe", [&](wgConfig&) { fs::remove(exe_); },
       "找不到 wireguard.exe (应在 EXE 同目录或 PATH 中)。内核态隧道需要 WireGuard for Windows 的二进制", false},
      {"service missing",
       [&](wgConfig&) {
         runner_.on("sc.exe", FakeRunner::fail(testing::sample("sc-query-missing.txt", true), "exit status 1060"));
       },
       serviceHelp, false},
      {"resolve", [](wgConfig& p) { p.Endpoint.host = ""; }, "解析 VPS 地址  失败: ", true},
      {"no peer key", [](wgConfig& p) { p.PeerPublicKey.clear(); }, "Worker 未下发服务端公钥", false},
      // Values that would add lines to the system-wide tunnel file are refused before any file exists.
      {"address with a line", [](wgConfig& p) { p.WGIP = "10.77.0.2/32\nPostUp = calc.exe"; },
       "隧道地址无效: 10.77.0.2/32?PostUp = calc.exe", false},
      {"key with a line", [](wgConfig& p) { p.PeerPublicKey += "\nPostUp = calc.exe"; }, "服务端公钥无效", false},
      {"short key", [](wgConfig& p) { p.PeerPublicKey = "UEVFUg=="; }, "服务端公钥无效", false},
      {"host with a line", [](wgConfig& p) { p.Endpoint.host = "127.0.0.1\r\nPostUp = calc.exe"; },
       "节点地址无效: 127.0.0.1??PostUp = calc.exe", false},
      {"host with a blank", [](wgConfig& p) { p.Endpoint.host = "127.0.0.1 x"; }, "节点地址无效: 127.0.0.1 x", false},
      {"installtunnels",
       [&](wgConfig&) { runner_.on(exe_ + " /installtunnels", FakeRunner::fail(longOutput, "exit status 3")); },
       "安装隧道失败: exit status 3 (" + std::string(200, 'x') + ")", false},
  };
  const char* savedPath = std::getenv("PATH");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string path = savedPath ? savedPath : "";
  setenv("PATH", tmp_.path.c_str(), 1);  // no wireguard.exe on the search path either
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case deletes this file, so it is written again before each case.
    std::ofstream(exe_) << "#!/bin/false\n";
    // Added again each round so that, as the newest rule, it overrides the failure set by the
    // missing service case.
    runner_.on("sc.exe query WireGuardTunnel", FakeRunner::ok(testing::sample("sc-query-stopped.txt", true)));
    wgConfig p = params("127.0.0.1");
    c.arrange(p);
    auto [ok, message] = installKernelTunnel(p, "cHJpdg==");
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.prefix ? message.substr(0, c.message.size()) : message, c.message);
    EXPECT_EQ(kernelTunnelIface(), "");
    EXPECT_TRUE(tmpEntries().empty());
  }
  setenv("PATH", path.c_str(), 1);
  // The host route comes after the tunnel is installed, so an install that fails must never get as
  // far as route.exe.
  for (const auto& line : runner_.lines()) EXPECT_EQ(line.find("route.exe"), std::string::npos) << line;
  for (const auto& line : runner_.lines()) EXPECT_EQ(line.find("PostUp"), std::string::npos) << line;
  // Covers the file contents too: had a refused value reached a config file, the fake
  // /installtunnels would have captured it.
  EXPECT_EQ(confText_.find("PostUp"), std::string::npos) << confText_;
}

TEST_F(KernelTunnel, FindsTheProgramOnTheSearchPath) {
  // With the copy in the run directory gone, only PATH can supply the program.
  fs::remove(exe_);
  const char* savedPath = std::getenv("PATH");
  std::string path = savedPath ? savedPath : "";
  TempDir bin;
  std::ofstream(bin.path / "wireguard.exe") << "";
  fs::create_directory(tmp_.path / "wireguard.exe");  // a directory of that name does not count
  // The search has to get past a relative entry and the directory made above before it reaches the
  // file in the last entry.
  setenv("PATH", ("relative:" + tmp_.path.string() + ":" + bin.path.string()).c_str(), 1);
  EXPECT_EQ(findWgExe(), (bin.path / "wireguard.exe").string());
  setenv("PATH", path.c_str(), 1);
  fs::remove(tmp_.path / "wireguard.exe");
}

TEST_F(KernelTunnel, HostRouteTroubleNeverFailsTheInstall) {
  struct Case {
    const char* name;
    cmdResult add;
    bool routed;
    int routeLines;
  };
  // A route that already exists counts as present: nothing is logged as added, yet the install
  // reports it as true and the uninstall deletes it. When access is denied, the install still
  // succeeds but reports false.
  const Case cases[] = {
      {"exists", FakeRunner::fail(testing::sample("route-add-exists.txt", true)), true, 0},
      {"denied", FakeRunner::fail("Access is denied.", "exit status 5"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.on("route.exe add", c.add);
    const std::string installed = std::string("主机路由=") + (c.routed ? "true" : "false") + ")";
    const std::string failedLine = "[WG] 加 VPS 主机路由失败 (127.0.0.1): exit status 5";
    // The log keeps growing over the loop, so each case is measured against the counts taken just
    // before it.
    int before = testing::loggedCount("[ROUTE]"), installedBefore = testing::loggedCount(installed),
        failedBefore = testing::loggedCount(failedLine);
    auto [ok, message] = installKernelTunnel(params("127.0.0.1"), "cHJpdg==");
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(testing::loggedCount("[ROUTE]"), before + c.routeLines);
    EXPECT_EQ(testing::loggedCount(installed), installedBefore + 1);
    EXPECT_EQ(testing::loggedCount(failedLine), failedBefore + (c.routed ? 0 : 1));
    size_t n = runner_.calls().size();
    uninstallKernelTunnel();
    // Two commands mean the tunnel removal plus the route deletion; without a route only the first
    // one runs.
    bool deleted = runner_.calls().size() == n + 2;
    EXPECT_EQ(deleted, c.routed) << "only an added route is deleted";
  }
}

TEST_F(KernelTunnel, UninstallClearsTheStateEvenWhenStepsFail) {
  ASSERT_TRUE(installKernelTunnel(params("127.0.0.1"), "cHJpdg==").first);
  // Of these 250 characters the log line keeps 200.
  runner_.on(exe_ + " /uninstalltunnels", FakeRunner::fail(std::string(250, 'y'), "exit status 9"));
  runner_.on("route.exe delete", FakeRunner::fail("Access is denied.", "exit status 5"));
  uninstallKernelTunnel();
  EXPECT_EQ(testing::loggedCount("[WG] 卸载隧道失败: exit status 9 (" + std::string(200, 'y') + ")"), 1);
  EXPECT_EQ(testing::loggedCount("[WG] 删 VPS 主机路由失败 (127.0.0.1): exit status 5"), 1);
  EXPECT_EQ(kernelTunnelIface(), "");
  // Were the state still set, this would return early and the interface check alone couldn't tell.
  // The failing /uninstalltunnels rule is still in force, so it also shows that the clean-up step
  // ahead of an install may fail without stopping it.
  ASSERT_TRUE(installKernelTunnel(params("127.0.0.1"), "cHJpdg==").first) << "a fresh install runs again";
  EXPECT_EQ(kernelTunnelIface(), "ztrail0");
}

TEST_F(KernelTunnel, EnsureTempGoneReportsLeftovers) {
  EXPECT_TRUE(ensureTempGone());
  fs::create_directory(tmp_.path / "ztrail123");
  std::ofstream(tmp_.path / "ztrailx.conf") << "";
  // Lacks the ztrail prefix, so it must not be reported.
  std::ofstream(tmp_.path / "other") << "";
  EXPECT_FALSE(ensureTempGone());
  EXPECT_EQ(testing::loggedCount("[WG] !! 临时目录残留: [ztrail123 ztrailx.conf]"), 1);
  // The location is read afresh on each call, so the leftovers in the previous directory no longer
  // count.
  setenv("TMPDIR", (tmp_.path / "missing").c_str(), 1);
  EXPECT_TRUE(ensureTempGone()) << "an unlistable location counts as clean";
}

}  // namespace
}  // namespace zt
