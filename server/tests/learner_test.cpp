/*
 * Follows the port learner from parsing to reporting: scan output becomes a map from port to
 * process name, learnRound() counts the cycles in which a port is seen, and a port seen in three
 * of them is offered to the service. The command tests replay output through FakeRunner, while the
 * /proc tests at the end use sample text and real processes on loopback. Counts, reported ports,
 * settings and token are shared by the whole process, so tests reset what they depend on and
 * compare log counts with a value taken beforehand.
 */
#include "monitor/learner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "devservice_fixture.h"
#include "service/worker.h"
#include "settings.h"
#include "testing/fake_runner.h"
#include "testing/loop_support.h"
#include "tunnel/tunnel.h"

namespace zt {
namespace {

using testing::FakeRunner;

TEST(ScanGamePorts, KeepsOnlyLearnablePortsOfListedGames) {
  const std::set<std::string> games{"hearthstone.exe", "diablo iv", "steam.exe", "game"};
  // Both line endings must give the same map; a carriage return left on a line would become part
  // of the process name.
  for (bool crlf : {false, true}) {
    auto seen = parseGamePorts(testing::sample("powershell-tcp.txt", crlf), games);
    EXPECT_EQ(seen, (std::map<int, std::string>{
                        {999, "hearthstone"}, {1119, "hearthstone"}, {3724, "hearthstone"}, {6112, "hearthstone"}}));
  }
  // Ports 443, 3074 and 50000 are well formed but not learnable, and "x" and 0 are no ports.
  // "Game" matches without regard to case and is stored in lower case, steamwebhelper is dropped
  // although it is listed, and " 11 " is trimmed while the extra field after the name is ignored.
  auto odd = parseGamePorts(
      "1|443|game\n1|3074|game\n1|50000|game\n1|x|game\n1|0|game\n1|7|\n1|8|Game\n"
      "1|9|steamwebhelper\n1|10|other\ngarbage\n\n1| 11 |game|extra\n",
      {"game", "steamwebhelper"});
  EXPECT_EQ(odd, (std::map<int, std::string>{{8, "game"}, {11, "game"}}));
}

TEST(ScanGamePorts, RunsThePowerShellScriptAndSurvivesFailure) {
  testing::captureLog();
  FakeRunner runner;
  // With no games to look for, the scan returns before it starts a command.
  EXPECT_TRUE(commandScanGamePorts({}).empty());
  EXPECT_TRUE(runner.calls().empty());
  // No answer is set for powershell, so the runner reports a failed start. The scan logs that and
  // returns an empty map instead of failing the cycle.
  EXPECT_TRUE(commandScanGamePorts({"game"}).empty());
  EXPECT_EQ(testing::loggedCount("[LEARN] socket 扫描失败: exec: \"powershell\""), 1);
  ASSERT_EQ(runner.calls().size(), 1u);
  auto c = runner.calls()[0];
  EXPECT_EQ(c.timeout, std::chrono::seconds(25));
  ASSERT_EQ(c.args.size(), 4u);
  EXPECT_EQ(c.args[0], "-NoProfile");
  EXPECT_EQ(c.args[3].rfind("$names = @{}; Get-Process -ErrorAction SilentlyContinue", 0), 0u);
  // This output format is the contract with parseGamePorts(): process id, remote port and name,
  // separated by bars. Changing one side means changing the other.
  EXPECT_NE(c.args[3].find("\"$($_.OwningProcess)|$($_.RemotePort)|$($names[[string]$_.OwningProcess])\""),
            std::string::npos);
}

TEST(RunningGameProcs, AsksTwelveLaunchersAndKeepsTheFoundOnes) {
  FakeRunner runner;
  // The plain "tasklist" answer serves every launcher that has no more specific entry below. The
  // timed-out query for wegame.exe drops that launcher alone; the count of twelve calls shows that
  // the others are still asked.
  runner.on("tasklist", FakeRunner::ok(testing::sample("tasklist-none.txt", true)));
  runner.on("tasklist /FI IMAGENAME eq steam.exe", FakeRunner::ok(testing::sample("tasklist-found.txt", true)));
  runner.on("tasklist /FI IMAGENAME eq wegame.exe", FakeRunner::fail("WEGAME.EXE", "超时 8s: tasklist"));
  EXPECT_EQ(commandRunningGameProcs(), std::vector<std::string>{"steam.exe"});
  EXPECT_EQ(runner.calls().size(), 12u);
}

TEST(SortedPortKeys, AscendingItems) {
  // The order is numeric; sorted as text, "27015" would come before "999".
  EXPECT_EQ(sortedPortKeys({{27015, "b"}, {999, "game"}}), "[999(game) 27015(b)]");
  EXPECT_EQ(sortedPortKeys({}), "[]");
}

// Cycles observe through the Windows commands, played by the fake runner.
class LearnRound : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slot is process-wide. Pointing it at the command versions sends each cycle's queries to
    // the fake runner instead of the real system, and TearDown() must put the platform's own
    // queries back for later tests.
    learnerQuerySlot() = {commandScanGamePorts, commandRunningGameProcs};
    testing::captureLog();
    startPortLearner(nlohmann::json::object(), {});  // resets the session's counts only
    runner.on("tasklist", FakeRunner::ok("INFO: No tasks"));
    see("");
  }
  void TearDown() override { learnerQuerySlot() = platformLearnerQueries(); }
  // Replaces the previous powershell answer, so a test can change what the next cycle sees.
  void see(const std::string& lines) { runner.on("powershell", FakeRunner::ok(lines)); }
  FakeRunner runner;
};

// Without a token no report goes out: the port stays a candidate.
TEST_F(LearnRound, ObservesThenHoldsCandidatesWithoutToken) {
  settings().localCfgPath.clear();
  setToken("");
  see("1|999|game\n");
  int before = testing::loggedCount("[LEARN] 观察中: [999(game)]");
  learnRound({"game"});
  learnRound({"game"});
  // The first two cycles list the port as observed. In the third its count reaches 3 and it
  // becomes a candidate, so the observing line is not written again; without a token it is not
  // marked as reported and keeps its count.
  EXPECT_EQ(testing::loggedCount("[LEARN] 观察中: [999(game)]"), before + 2);
  learnRound({"game"});
  EXPECT_EQ(testing::loggedCount("[LEARN] 观察中: [999(game)]"), before + 2);
  EXPECT_EQ(reportedCount(), 0u);
  std::lock_guard lk(learner().mu);
  EXPECT_EQ(learner().portCycles.at(999), 3);
}

TEST_F(LearnRound, ACycleWithoutAnyPortStartsTheCountOver) {
  see("1|999|game\n");
  learnRound({"game"});
  learnRound({"game"});
  // Port 443 is not learnable, so this cycle yields no port at all and clears the counts. Port 999
  // then stands at 1 in the last cycle; without the reset it would stand at 3.
  see("1|443|game\n");
  learnRound({"game"});
  see("1|999|game\n");
  learnRound({"game"});
  std::lock_guard lk(learner().mu);
  EXPECT_EQ(learner().portCycles.at(999), 1);
}

TEST_F(LearnRound, OfflineModeNeverReports) {
  settings().localCfgPath = "/x.json";
  EXPECT_FALSE(reportPortsToWorker({{999, "game"}}));
  // Cleared so that the second refusal can come only from the missing token.
  settings().localCfgPath.clear();
  setToken("");
  EXPECT_FALSE(reportPortsToWorker({{999, "game"}}));
}

// 35 ports seen in three cycles: the service gets the 30 lowest with ".exe" added where no suffix is;
// all 35 count as reported and a later cycle offers none of them again.
TEST_F(LearnRound, ReportsTheThirtyLowestOfManyCandidatesOnce) {
  testing::DevService svc;
  ASSERT_TRUE(setWorkerBase(svc.base()));
  settings().localCfgPath.clear();
  setToken("tok-a");
  // The set of reported ports outlives the fixture's reset of the counts; a port left in it would
  // not be offered again.
  clearReportedPorts();
  std::string lines = "7|3100|tool.bin\n";
  std::map<int, std::string> all{{3100, "tool.bin"}};
  // Ports 3101 to 3134 make 34, which with 3100 gives the 35 candidates. The scan says "Game" and
  // the expected map "game", as names are stored in lower case.
  for (int port = 3101; port < 3135; ++port) {
    lines += "7|" + std::to_string(port) + "|Game\n";
    all.emplace(port, "game");
  }
  see(lines);
  for (int cycle = 0; cycle < 3; ++cycle) learnRound({"game", "tool.bin"});
  // The log line names all 35 ports although the request body carries 30 of them.
  EXPECT_EQ(testing::loggedCount("[LEARN] 已上报: " + sortedPortKeys(all) + " (审核通过后自动生效)"), 1);
  EXPECT_EQ(reportedCount(), 35u);
  ASSERT_EQ(svc.count("/api/report-ports"), 1);
  nlohmann::json sent;
  for (const auto& r : svc.requests())
    if (r["path"] == "/api/report-ports") sent = nlohmann::json::parse(r["body"].get<std::string>())["reports"];
  ASSERT_EQ(sent.size(), 30u);
  // "tool.bin" already has a suffix and goes out unchanged, while "game" becomes "game.exe". The
  // last entry, index 29, is port 3129.
  EXPECT_EQ(sent[0], nlohmann::json({{"process", "tool.bin"}, {"port", "tcp:3100"}}));
  for (int i = 1; i < 30; ++i)
    EXPECT_EQ(sent[i], nlohmann::json({{"process", "game.exe"}, {"port", "tcp:" + std::to_string(3100 + i)}}));

  // The fourth cycle lists the ports as observed once more but sends no second request, because
  // they are already in the reported set.
  int observing = testing::loggedCount("[LEARN] 观察中: " + sortedPortKeys(all));
  learnRound({"game", "tool.bin"});
  EXPECT_EQ(svc.count("/api/report-ports"), 1);
  EXPECT_EQ(testing::loggedCount("[LEARN] 观察中: " + sortedPortKeys(all)), observing + 1);
  EXPECT_EQ(clearReportedPorts(), 35u);
  setToken("");
}

TEST(PortLearner, SkipsWithoutTunInboundAndStopIsIdempotent) {
  testing::captureLog();
  int before = testing::loggedCount("[LEARN] 非 TUN 模式, 跳过端口学习");
  // The bare number among the inbounds checks that an entry which is not an object is passed over
  // rather than throwing.
  startPortLearner(nlohmann::json::parse(R"({"inbounds":[{"type":"mixed"},3]})"), {"game"});
  EXPECT_EQ(testing::loggedCount("[LEARN] 非 TUN 模式, 跳过端口学习"), before + 1);
  startPortLearner(nlohmann::json::parse(R"({"inbounds":[{"type":"tun"}]})"), {"game", "x"});
  EXPECT_GE(testing::loggedCount("[LEARN] 端口学习已启动 (2 个游戏进程)"), 1);
  stopPortLearner();
  stopPortLearner();
  EXPECT_EQ(clearReportedPorts(), 0u);
}

// A loopback listener on a port the learner may learn (below the ephemeral range, not ignored).
class LearnableListener {
 public:
  LearnableListener() {
    for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
      // The port is left at 0, so the kernel picks one. If it is not learnable the socket is
      // closed and another is tried, up to 100 times; port_ stays 0 when none fits, and the test
      // asserts on that.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      // The order matters: getsockname() writes the chosen port into `a`, and learnablePort() then
      // reads it from there. Connections are never accepted; the kernel completes them within the
      // backlog of 4.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && learnablePort(ntohs(a.sin_port)) &&
          ::listen(fd, 4) == 0) {
        fd_ = fd;
        port_ = ntohs(a.sin_port);
      } else {
        ::close(fd);
      }
    }
  }
  ~LearnableListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// python3 started through a link named `name` (so that is its process name), holding one connection to
// 127.0.0.1:`port` until the test ends.
class NamedClient {
 public:
  NamedClient(const std::filesystem::path& dir, const std::string& name, int port) {
    const auto link = dir / name;
    std::filesystem::create_symlink("/usr/bin/python3", link);
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the raw pipe ends; it gets just the copies
    // made as descriptors 0 and 1. If it held the write end of its own stdin, it would never see
    // the end of input and would not exit.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // argv needs writable char pointers, so the arguments live in named strings that last until
    // the spawn returns.
    std::string prog = link.string(), flag = "-c", portText = std::to_string(port);
    std::string script =
        "import socket,sys\ns=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\nprint('ok',flush=True)\n"
        "sys.stdin.read()\n";
    char* argv[] = {prog.data(), flag.data(), script.data(), portText.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // The script prints "ok" after its connection is made, so connected_ means that a scan can
    // already find it. A child that dies early closes the pipe, read() returns 0 and connected_
    // stays false; the wait ends after ten seconds at the latest.
    pollfd p{stdout_, POLLIN, 0};
    char buf[8] = {};
    connected_ = pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(stdout_, buf, sizeof buf) >= 2 && buf[0] == 'o';
  }
  ~NamedClient() {
    if (stdin_ >= 0) ::close(stdin_);  // the child reads to the end and exits
    if (stdout_ >= 0) ::close(stdout_);
    // The check matters because kill() with pid 0 would signal the test's own process group.
    if (pid_ > 0) {
      // Gives the child about two seconds, 100 waits of 20 ms, to leave by itself before it is
      // killed.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(20000);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool connected() const { return connected_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1;
  bool connected_ = false;
};

TEST(ProcQueries, EstablishedConnectionsByInodeFromProcNetTcp) {
  // Column st is the TCP state: 01 is established, 0A listening and 06 time-wait, so rows 1 and 3
  // count. The remote port is hexadecimal, 03E7 being 999 and 1B58 being 7000, and the result is
  // keyed by inode. Row 3 has the longer IPv6 addresses.
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
      "   1: 0100007F:C350 0100007F:03E7 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
      "   2: 0100007F:C351 0100007F:03E8 06 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
      "   3: 00000000000000000000000001000000:C352 00000000000000000000000001000000:1B58 01 0:0 0:0 0 1000 0 "
      "333 1\n"
      "   4: garbage\n";
  EXPECT_EQ(parseProcNetTcp(text), (std::map<unsigned long, int>{{222, 999}, {333, 7000}}));
  EXPECT_TRUE(parseProcNetTcp("").empty());
}

// Real processes on loopback: the scan names a game's connection by its process name, with or without
// ".exe" in the game list; a launcher's connection is never learned but the launcher counts as running.
TEST(ProcQueries, RealProcessesOnLoopback) {
  // Locals are destroyed in reverse order: the clients end first, then their listeners close, and
  // the directory with the links goes last.
  testing::TempDir dir;
  LearnableListener gameServer, launcherServer;
  ASSERT_NE(gameServer.port(), 0);
  ASSERT_NE(launcherServer.port(), 0);
  NamedClient game(dir.path, "zgame", gameServer.port());
  NamedClient launcher(dir.path, "steamwebhelper", launcherServer.port());
  ASSERT_TRUE(game.connected());
  ASSERT_TRUE(launcher.connected());

  struct Case {
    std::set<std::string> games;
    std::map<int, std::string> want;
  };
  const Case cases[] = {
      {{"zgame", "steamwebhelper"}, {{gameServer.port(), "zgame"}}},
      {{"zgame.exe"}, {{gameServer.port(), "zgame"}}},
      {{"other.exe"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto seen = procScanGamePorts(c.games);
    for (const auto& [port, name] : c.want) EXPECT_EQ(seen[port], name) << port;
    EXPECT_FALSE(seen.count(launcherServer.port()));
    // `want` holds one entry or none, so its size is also the expected count for the game server's
    // port.
    EXPECT_EQ(seen.count(gameServer.port()), c.want.size());
  }
  // The launcher is reported with ".exe" although its process name has none. The check for
  // steam.exe assumes that no such process runs on the test machine.
  auto running = procRunningGameProcs();
  EXPECT_NE(std::find(running.begin(), running.end(), "steamwebhelper.exe"), running.end());
  EXPECT_EQ(std::find(running.begin(), running.end(), "steam.exe"), running.end());
}

}  // namespace
}  // namespace zt
