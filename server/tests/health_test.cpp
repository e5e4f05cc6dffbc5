#include "monitor/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "log.h"
#include "monitor/watchdog.h"
#include "testing/fake_runner.h"
#include "testing/loop_support.h"
#include "tunnel/tunnel.h"

namespace zt {
namespace {

using namespace std::chrono_literals;
using testing::FakeLoopClock;
using testing::FakeRunner;
using testing::StatusServer;

const char* kUDP = "隧道握手始终未完成";

// Plants the process-wide tunnel state. The four fields change under one lock, so a reader that
// takes it never sees a mix of old and new.
void setTunnel(bool ready, const std::string& err, const std::string& chan, std::optional<TunnelClock::time_point> at) {
  auto& t = tunnel();
  std::lock_guard lk(t.mu);
  t.wgReady = ready;
  t.wgError = err;
  t.chanMode = chan;
  t.readyAt = at;
}

struct refreshCase {
  const char* name;
  bool ready;
  std::string err;
  std::string chan;
  std::optional<std::chrono::seconds> readyAgo;  // none: no ready time known
  probeResult probe;
  std::string wantTag;  // "" when no probe may run
  std::string wantState;
  std::string wantReason;  // a prefix
  // -1 when the ready time is unknown, 0 when the tunnel is not ready.
  double wantElapsed;
  std::int64_t wantDelay;
};

TEST(RefreshHealth, StatesAndReasons) {
  // One clock reading serves the ready time, the refresh and the read-back, which makes the
  // elapsed seconds exact. In the table a failed probe on the wg channel is still pending at 30 s
  // and down at 90 s; without a known ready time it is down at once. Both "direct" and an empty
  // channel are probed under the tag "direct".
  const auto now = HealthClock::now();
  const refreshCase cases[] = {
      {"not ready", false, "", "", std::nullopt, {}, "", "down", "隧道参数未就绪", 0, 0},
      {"not ready with error",
       false,
       "Worker HTTP 500: x",
       "wg",
       std::nullopt,
       {},
       "",
       "down",
       "Worker HTTP 500: x",
       0,
       0},
      {"up", true, "", "wg", 12s, {true, 87}, "wg-ep", "up", "", 12, 87},
      {"pending", true, "", "wg", 30s, {}, "wg-ep", "pending", "", 30, 0},
      {"given up", true, "", "wg", 90s, {}, "wg-ep", "down", kUDP, 90, 0},
      {"direct", true, "", "direct", 5s, {true, 3}, "direct", "up", "", 5, 3},
      {"empty channel", true, "", "", 5s, {}, "direct", "pending", "", 5, 0},
      {"no ready time", true, "", "wg", std::nullopt, {}, "wg-ep", "down", "隧道参数未就绪, 未建立握手", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTunnel(c.ready, c.err, c.chan, c.readyAgo ? std::optional(now - *c.readyAgo) : std::nullopt);
    // Stays empty unless refreshHealth calls the probe, which it must not do while the tunnel is
    // not ready.
    std::string asked;
    refreshHealth(
        [&](const std::string& tag) {
          asked = tag;
          return c.probe;
        },
        now);
    auto h = currentHealth(now);
    EXPECT_EQ(asked, c.wantTag);
    EXPECT_EQ(h.State, c.wantState);
    EXPECT_EQ(h.Reason.rfind(c.wantReason, 0), 0u) << h.Reason;
    if (c.wantReason.empty()) {
      EXPECT_EQ(h.Reason, "");
    }
    EXPECT_DOUBLE_EQ(h.ElapsedSec, c.wantElapsed);
    EXPECT_EQ(h.DelayMS, c.wantDelay);
    EXPECT_EQ(h.OK, c.probe.ok && c.ready && c.wantTag != "");
    EXPECT_FALSE(h.Stale);
  }
}

TEST(RefreshHealth, KernelModeWithoutInstalledInterfaceProbesTheEngineEndpoint) {
  ::setenv("ZT_TUNNEL", " Kernel ", 1);
  setTunnel(true, "", "wg", HealthClock::now());
  std::string asked;
  refreshHealth([&](const std::string& tag) {
    asked = tag;
    return probeResult{};
  });
  ::unsetenv("ZT_TUNNEL");
  EXPECT_EQ(asked, "wg-ep");
}

TEST(CurrentHealth, StaleAfterFortyFiveSeconds) {
  const auto t0 = HealthClock::now();
  // The age limit includes 45 s itself. One second later the stored result is withdrawn: state,
  // delay and OK read as if nothing had been measured, and Stale says why.
  setHealth({.OK = true, .DelayMS = 40, .State = "up", .ElapsedSec = 3}, t0);
  EXPECT_EQ(currentHealth(t0 + 45s).State, "up");
  auto stale = currentHealth(t0 + 46s);
  EXPECT_TRUE(stale.Stale);
  EXPECT_EQ(stale.State, "");
  EXPECT_EQ(stale.DelayMS, 0);
  EXPECT_FALSE(stale.OK);
}

TEST(ChannelHealthy, DelayURLEscapesTagAsPathAndProbeAsQuery) {
  EXPECT_EQ(delayURL("http://127.0.0.1:9090", "wg-ep", 3000, "http://127.0.0.1:8788/generate_204"),
            "http://127.0.0.1:9090/proxies/wg-ep/delay?timeout=3000&url=http%3A%2F%2F127.0.0.1%3A8788%2Fgenerate_204");
  // The two parts escape differently. In the path a space becomes %20, "/" and "?" are escaped so
  // they cannot end the tag, and ":" stays; in the query a space becomes "+" and "&" becomes %26.
  EXPECT_EQ(delayURL("b", "a b/c?d:e", 1, "x y&z"), "b/proxies/a%20b%2Fc%3Fd:e/delay?timeout=1&url=x+y%26z");
}

TEST(ChannelHealthy, OnlyAPositiveIntegerDelayWithStatus200IsHealthy) {
  struct answer {
    int status;
    std::string body;
    bool ok;
    std::int64_t delay;
  };
  const answer cases[] = {{200, R"({"delay": 87})", true, 87},   {200, R"({"delay": 0})", false, 0},
                          {200, "not json", false, 0},           {200, R"({"delay": -5})", false, 0},
                          {200, R"({"message":"x"})", false, 0}, {503, R"({"delay": 87})", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    StatusServer engine(c.status, c.body);
    auto base = engine.url("");
    // No probe URL is given, so the default one shows up in the target checked below.
    auto r = channelHealthy("wg-ep", 3000, base);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.delayMS, c.delay);
    EXPECT_EQ(engine.lastTarget(),
              "/proxies/wg-ep/delay?timeout=3000&url=http%3A%2F%2F127.0.0.1%3A8788%2Fgenerate_204");
  }
  StatusServer gone(200);
  std::string base = gone.url("");
  EXPECT_FALSE(channelHealthy("wg-ep", 3000, "http://127.0.0.1:1").ok);
}

TEST(InternetOK, FallbackAskedOnlyWhenTheFirstFails) {
  StatusServer first204(204), second(200);
  EXPECT_TRUE(internetOK(first204.url("/generate_204"), second.url("/generate_204")));
  EXPECT_EQ(second.hits(), 0);

  StatusServer first500(500);
  EXPECT_TRUE(internetOK(first500.url("/generate_204"), second.url("/generate_204")));
  EXPECT_EQ(second.hits(), 1);

  StatusServer bad(302);
  EXPECT_FALSE(internetOK(first500.url("/generate_204"), bad.url("/generate_204")));
  EXPECT_FALSE(internetOK("http://127.0.0.1:1/generate_204", "http://127.0.0.1:1/generate_204"));
}

TEST(HealthLoop, CyclesAtOnceThenFifteenSecondsAfterEachCycleEnds) {
  // The 3 bounds the run: this loop works first and waits after, so three cycles happen. The watch
  // loop waits first, so there a 5 gives four checks.
  FakeLoopClock clock(3);
  stopSignal sig;
  std::vector<HealthClock::time_point> cycles;
  runHealthLoop(sig, clock, [&] {
    cycles.push_back(clock.t);
    clock.t += 4s;  // a slow cycle pushes the next one back
  });
  ASSERT_EQ(cycles.size(), 3u);
  // 4 s of work plus 15 s of waiting: the wait counts from the end of a cycle, not from its start.
  EXPECT_EQ(cycles[1] - cycles[0], 19s);
  EXPECT_EQ(cycles[2] - cycles[1], 19s);
}

TEST(HealthLoop, ACycleThatThrowsIsLoggedAndTheLoopGoesOn) {
  testing::captureLog();
  FakeLoopClock clock(3);
  stopSignal sig;
  int n = 0;
  runHealthLoop(sig, clock, [&] {
    ++n;
    if (n == 1) throw std::runtime_error("boom");
    // Not a std::exception, so it has no what() text to log, yet the loop must survive it too. The
    // count of 2 below includes the "boom" line, since the shorter text matches both.
    if (n == 2) throw 42;
  });
  EXPECT_EQ(n, 3);
  EXPECT_EQ(testing::loggedCount("[HEALTH] 探测 panic: boom"), 1);
  EXPECT_EQ(testing::loggedCount("[HEALTH] 探测 panic: "), 2);
}

TEST(HealthLoop, ClosedSignalEndsTheWait) {
  stopSignal sig;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    sig.close();
  });
  int n = 0;
  runHealthLoop(sig, realLoopClock(), [&] { ++n; });
  closer.join();
  EXPECT_EQ(n, 1);
  // A closed signal stays closed: the wait returns at once in spite of the one-hour deadline.
  EXPECT_TRUE(sig.waitUntil(HealthClock::now() + 1h));
}

// A loop on its own thread runs a cycle at its start and whenever woken; a second start while it runs
// does nothing, a stop ends and joins it, and a loop may start again after a stop.
TEST(BackgroundLoop, WakeRunsACycleAndStopJoins) {
  backgroundLoop loop;
  std::atomic<int> cycles{0};
  auto body = [&](const std::shared_ptr<stopSignal>& sig) {
    runBeatLoop(*sig, testing::wakeOnlyClock(), healthPeriod, "[T] ", [&] { ++cycles; });
  };
  ASSERT_TRUE(loop.start(body));
  EXPECT_FALSE(loop.start(body));
  ASSERT_TRUE(testing::eventually([&] { return cycles == 1; }));
  loop.wake();
  ASSERT_TRUE(testing::eventually([&] { return cycles == 2; }));
  EXPECT_TRUE(loop.stop(HealthClock::now() + 1h));
  loop.wake();
  EXPECT_EQ(cycles, 2);
  loop.requestStop();
  ASSERT_TRUE(loop.start(body));
  ASSERT_TRUE(testing::eventually([&] { return cycles == 3; }));
  loop.requestStop();
  ASSERT_TRUE(loop.start(body));  // the stopped one ends first, then this one cycles
  ASSERT_TRUE(testing::eventually([&] { return cycles == 4; }));
}

// Freed memory goes back once per quiet spell: at the first beat, and at the first quiet beat after a
// busy one (at least 2 % of a core since the beat before); a quiet spell asks nothing more of the allocator.
TEST(RestWatch, TrimsOnceAtTheStartOfEachQuietSpell) {
  struct Beat {
    std::chrono::seconds after;
    double cpuSince;  // seconds of CPU since the previous beat
    bool trim;
  };
  const Beat beats[] = {{0s, 0, true},    {5s, 0.01, false}, {5s, 2.0, false}, {5s, 1.0, false},
                        {5s, 0.05, true}, {5s, 0.0, false},  {5s, 0.2, false}, {5s, 0.0, true}};
  restWatch rest;
  auto t = HealthClock::now();
  std::chrono::duration<double> cpu{1.0};
  int i = 0;
  for (const auto& b : beats) {
    t += b.after;
    cpu += std::chrono::duration<double>(b.cpuSince);
    EXPECT_EQ(rest.quietAfterBusy(t, cpu), b.trim) << "beat " << i++;
  }
}

// Ticks at 15 s steps from the start; a check that overruns gets one due tick at once, later ones dropped.
TEST(WatchLoop, FirstCheckAfterFifteenSecondsAndAtMostOneDueTick) {
  FakeLoopClock clock(5);
  const auto start = clock.t;
  std::vector<std::chrono::seconds> at;
  auto sig = std::make_shared<stopSignal>();
  int n = 0;
  runWatchLoop([&] { return sig; }, clock,
               [&] {
                 at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.t - start));
                 if (++n == 2) clock.t += 40s;  // the check at 30 s runs until 70 s
               });
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], 15s);
  EXPECT_EQ(at[1], 30s);
  EXPECT_EQ(at[2], 70s);  // the tick of 45 s was kept and fires at once, 60 s was dropped
  // Steps stay fixed to the start: counted from the end of the late check, this one would come at
  // 85 s.
  EXPECT_EQ(at[3], 75s);
}

TEST(WatchLoop, ThrowingCheckIsLoggedAndASignalCreatedLaterIsHonoured) {
  testing::captureLog();
  FakeLoopClock clock(100);
  // Null at first: the loop must run without a signal and ask the getter again later, otherwise
  // the one created in the second check would go unnoticed and more checks would follow.
  std::shared_ptr<stopSignal> sig;
  int n = 0;
  runWatchLoop([&] { return sig; }, clock,
               [&] {
                 if (++n == 2) {
                   sig = std::make_shared<stopSignal>();
                   sig->close();
                 }
                 throw std::runtime_error("wg broke");
               });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(testing::loggedCount("[WATCH] 监控 panic: wg broke"), 2);
}

// A user's own WireGuard VPN "wg0" runs beside our "ztrail0" in every case: only ours is ever queried
// or reset.
class WatchCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::captureLog();
    setTunnel(true, "", "wg", HealthClock::now());
    setHealth({.OK = true, .DelayMS = 9, .State = "up"});
    runner.on("wg --version", FakeRunner::ok("wireguard-tools v1.0.20210914"));
    runner.on("wg show interfaces", FakeRunner::ok("wg0\tztrail0\n"));
    // Nine days would count as a dead tunnel, so a watchdog that judged this interface would act
    // on it.
    runner.on("wg show wg0", FakeRunner::ok("interface: wg0\n  latest handshake: 9 days ago\n"));
    runner.on("wg set", FakeRunner::ok(""));
    runner.on("netsh interface set", FakeRunner::ok("\r\n"));
    runner.on("netsh route", FakeRunner::ok("Ok.\r\n"));
  }
  void TearDown() override {
    // Looks at the commands run, not at their answers. "ztrail0" does not contain "wg0", so our
    // own interface cannot trip this.
    for (const auto& l : runner.lines()) EXPECT_EQ(l.find("wg0"), std::string::npos) << "touched the user's VPN: " << l;
  }
  void handshake(const std::string& line) {
    runner.on("wg show ztrail0", FakeRunner::ok("interface: ztrail0\npeer: x\n  " + line + "\n"));
  }
  bool torndown() { return !snapshot().wgReady; }
  std::vector<std::string> setCommands() {
    std::vector<std::string> out;
    for (const auto& l : runner.lines())
      if (l.rfind("wg set", 0) == 0) out.push_back(l);
    return out;
  }
  FakeRunner runner;
};

TEST_F(WatchCheck, RecentHandshakeIsAliveEvenWithoutInternet) {
  // 125 s still counts as alive; the next test shows that 180 s does not. The internet is reported
  // down, so the handshake alone prevents the teardown.
  handshake("latest handshake: 2 minutes, 5 seconds ago");
  watchCheck([] { return false; });
  EXPECT_FALSE(torndown());
  EXPECT_TRUE(setCommands().empty());
}

TEST_F(WatchCheck, StaleHandshakeWithInternetDownResetsOurInterfaceOnly) {
  handshake("latest handshake: 3 minutes ago");
  int before = testing::loggedCount("[WATCH] 检测到死隧道 (握手已过期 180s) -> 拆除以恢复网络");
  watchCheck([] { return false; });
  EXPECT_TRUE(torndown());
  EXPECT_EQ(snapshot().wgError, "死隧道已自动拆除");
  auto h = currentHealth();
  EXPECT_EQ(h.State, "down");
  EXPECT_EQ(h.Reason, "隧道已断开并自动拆除, 游戏流量当前直连。");
  EXPECT_EQ(testing::loggedCount("[WATCH] 检测到死隧道 (握手已过期 180s) -> 拆除以恢复网络"), before + 1);
  EXPECT_GE(testing::loggedCount("[WATCH] 已清理 WireGuard 接口 1 个"), 1);
  EXPECT_GE(testing::loggedCount("[WATCH] 残留 TUN 已停用"), 1);
  // Setting the key from an empty file, as /dev/null is, takes the private key off the interface.
  EXPECT_EQ(setCommands(),
            (std::vector<std::string>{"wg set ztrail0 listen-port 0", "wg set ztrail0 private-key /dev/null"}));
  for (const auto& l : runner.lines()) {
    if (l.rfind("wg show", 0) == 0) {
      EXPECT_TRUE(l == "wg show interfaces" || l == "wg show ztrail0") << l;
    }
  }
}

TEST_F(WatchCheck, NoHandshakeButInternetUpDoesNothing) {
  runner.on("wg show ztrail0", FakeRunner::ok("interface: ztrail0\n"));
  // Teardown needs both signs, no fresh handshake and no internet; here the second is missing.
  watchCheck([] { return true; });
  EXPECT_FALSE(torndown());
  EXPECT_TRUE(setCommands().empty());
}

TEST_F(WatchCheck, NeverEstablishedReason) {
  // Unreadable output counts as no handshake, so the log says never established instead of giving
  // an age.
  runner.on("wg show ztrail0", FakeRunner::ok("garbage\n\x01\x02"));
  watchCheck([] { return false; });
  EXPECT_TRUE(torndown());
  EXPECT_GE(testing::loggedCount("[WATCH] 检测到死隧道 (握手从未建立) -> 拆除以恢复网络"), 1);
}

// Without our interface the watchdog has nothing of its own to judge: the user's stale "wg0" and a
// dead internet change nothing and write nothing.
TEST_F(WatchCheck, WithoutOurInterfaceNothingRunsAndNothingIsWritten) {
  for (const char* list : {"wg0\n", ""}) {
    runner.on("wg show interfaces", FakeRunner::ok(list));
    int before = static_cast<int>(logLines().size());
    watchCheck([] { return false; });
    EXPECT_FALSE(torndown());
    EXPECT_EQ(static_cast<int>(logLines().size()), before);
  }
  // Two commands per round: once the list lacks our interface, no query for a single interface
  // follows.
  EXPECT_EQ(runner.lines(),
            (std::vector<std::string>{"wg --version", "wg show interfaces", "wg --version", "wg show interfaces"}));
}

TEST(WatchCheckTool, MissingWgRunsNothingElseAndWritesNothing) {
  FakeRunner runner;  // every program missing
  testing::captureLog();
  setTunnel(true, "", "wg", HealthClock::now());
  int before = static_cast<int>(logLines().size());
  watchCheck([] { return false; });
  // The version query decides whether wg is there. When it fails, not even the interface list is
  // asked for, and the tunnel stays marked ready.
  EXPECT_EQ(runner.lines(), std::vector<std::string>{"wg --version"});
  EXPECT_EQ(static_cast<int>(logLines().size()), before);
  EXPECT_TRUE(snapshot().wgReady);
}

TEST(HealthMonitor, StopBeforeStartKeepsItUnstarted) {
  stopHealthMonitor();
  startHealthMonitor();
  // No stop signal means no loop was created: an earlier stop keeps a later start from taking
  // effect.
  EXPECT_EQ(healthStopSignal(), nullptr);
}

}  // namespace
}  // namespace zt
