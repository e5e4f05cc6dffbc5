#include "learner.h"

#include <gtest/gtest.h>

#include "settings.h"
#include "testing/fake_runner.h"
#include "testing/loop_support.h"
#include "tunnel.h"

namespace zt {
namespace {

using testing::FakeRunner;

TEST(ScanGamePorts, KeepsOnlyLearnablePortsOfListedGames) {
  const std::set<std::string> games{"hearthstone.exe", "diablo iv", "steam.exe", "game"};
  for (bool crlf : {false, true}) {
    auto seen = parseGamePorts(testing::sample("powershell-tcp.txt", crlf), games);
    EXPECT_EQ(seen, (std::map<int, std::string>{
                        {999, "hearthstone"}, {1119, "hearthstone"}, {3724, "hearthstone"}, {6112, "hearthstone"}}));
  }
  auto odd = parseGamePorts(
      "1|443|game\n1|3074|game\n1|50000|game\n1|x|game\n1|0|game\n1|7|\n1|8|Game\n"
      "1|9|steamwebhelper\n1|10|other\ngarbage\n\n1| 11 |game|extra\n",
      {"game", "steamwebhelper"});
  EXPECT_EQ(odd, (std::map<int, std::string>{{8, "game"}, {11, "game"}}));
}

TEST(ScanGamePorts, RunsThePowerShellScriptAndSurvivesFailure) {
  testing::captureLog();
  FakeRunner runner;
  EXPECT_TRUE(scanGamePorts({}).empty());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(scanGamePorts({"game"}).empty());
  EXPECT_EQ(testing::loggedCount("[LEARN] socket 扫描失败: exec: \"powershell\""), 1);
  ASSERT_EQ(runner.calls().size(), 1u);
  auto c = runner.calls()[0];
  EXPECT_EQ(c.timeout, std::chrono::seconds(25));
  ASSERT_EQ(c.args.size(), 4u);
  EXPECT_EQ(c.args[0], "-NoProfile");
  EXPECT_EQ(c.args[3].rfind("$names = @{}; Get-Process -ErrorAction SilentlyContinue", 0), 0u);
  EXPECT_NE(c.args[3].find("\"$($_.OwningProcess)|$($_.RemotePort)|$($names[[string]$_.OwningProcess])\""),
            std::string::npos);
}

TEST(RunningGameProcs, AsksTwelveLaunchersAndKeepsTheFoundOnes) {
  FakeRunner runner;
  runner.on("tasklist", FakeRunner::ok(testing::sample("tasklist-none.txt", true)));
  runner.on("tasklist /FI IMAGENAME eq steam.exe", FakeRunner::ok(testing::sample("tasklist-found.txt", true)));
  runner.on("tasklist /FI IMAGENAME eq wegame.exe", FakeRunner::fail("WEGAME.EXE", "超时 8s: tasklist"));
  EXPECT_EQ(runningGameProcs(), std::vector<std::string>{"steam.exe"});
  EXPECT_EQ(runner.calls().size(), 12u);
}

TEST(SortedPortKeys, AscendingItems) {
  EXPECT_EQ(sortedPortKeys({{27015, "b"}, {999, "game"}}), "[999(game) 27015(b)]");
  EXPECT_EQ(sortedPortKeys({}), "[]");
}

class LearnRound : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::captureLog();
    startPortLearner(nlohmann::json::object(), {});  // resets the session's counts only
    runner.on("tasklist", FakeRunner::ok("INFO: No tasks"));
    see("");
  }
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
  settings().localCfgPath.clear();
  setToken("");
  EXPECT_FALSE(reportPortsToWorker({{999, "game"}}));
}

TEST(PortLearner, SkipsWithoutTunInboundAndStopIsIdempotent) {
  testing::captureLog();
  int before = testing::loggedCount("[LEARN] 非 TUN 模式, 跳过端口学习");
  startPortLearner(nlohmann::json::parse(R"({"inbounds":[{"type":"mixed"},3]})"), {"game"});
  EXPECT_EQ(testing::loggedCount("[LEARN] 非 TUN 模式, 跳过端口学习"), before + 1);
  startPortLearner(nlohmann::json::parse(R"({"inbounds":[{"type":"tun"}]})"), {"game", "x"});
  EXPECT_GE(testing::loggedCount("[LEARN] 端口学习已启动 (2 个游戏进程)"), 1);
  stopPortLearner();
  stopPortLearner();
  EXPECT_EQ(clearReportedPorts(), 0u);
}

}  // namespace
}  // namespace zt
