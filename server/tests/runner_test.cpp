/*
 * Checks how child commands are run and how their text answers are read. The first tests start sh
 * and printf for real and look at output, error text and time-out. The clean-up tests give a
 * FakeRunner scripted answers by the start of a command line, then compare the lines it recorded
 * with the commands expected. The parsers get literal text or sample files. Slots are shared by
 * the whole process, so a test that assigns one directly puts the default back at its end.
 */
#include "platform/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/fake_runner.h"

namespace zt {
namespace {

using namespace std::chrono_literals;

TEST(RunHidden, GathersBothStreamsAndSucceedsOnExitZero) {
  auto r = runHidden(5s, "sh", {"-c", "echo out; echo err >&2; echo more"});
  ASSERT_TRUE(r.ok()) << r.err->message;
  // The stderr line stands between the two stdout lines, so the streams have to be merged in the
  // order written; gathering them apart and joining them would give another text.
  EXPECT_EQ(r.output, "out\nerr\nmore\n");
}

TEST(RunHidden, ChildInheritsNothingButItsStreams) {
  int leaked = ::dup(1);  // a descriptor without close-on-exec, as sockets of some libraries are
  ASSERT_GE(leaked, 3);
  // The shell expands $$ to its own pid, so the listing shows the descriptors of the process that
  // runHidden started; an inherited copy would add a line such as 3.
  auto r = runHidden(5s, "sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaked);
  // The copy is closed before this check because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(r.ok()) << r.err->message;
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(RunHidden, NonZeroExitIsAnErrorAndKeepsTheOutput) {
  auto r = runHidden(5s, "sh", {"-c", "echo partial; exit 3"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, "exit status 3");
  EXPECT_EQ(r.output, "partial\n");
}

TEST(RunHidden, MissingProgramGivesEmptyOutputAndTheStartError) {
  auto r = runHidden(5s, "zt-no-such-program-here", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "");
  // Only the program's name is looked for, which leaves the wording of the start error free.
  EXPECT_NE(r.err->message.find("zt-no-such-program-here"), std::string::npos);
}

// A hung command (even one whose own child keeps the pipe open) is killed at its time-out and reaped;
// what it printed so far comes back with the time-out error.
TEST(RunHidden, HangingCommandIsKilledAtItsTimeOut) {
  auto started = std::chrono::steady_clock::now();
  // The background sleep also holds the pipe, so killing the shell alone would leave a reader
  // waiting for end of file until the sleep ends.
  auto r = runHidden(1s, "sh", {"-c", "echo before; sleep 30 & sleep 30"});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, "超时 1s: sh");
  EXPECT_EQ(r.output, "before\n");
  // The bound lies between the 1s time-out and the 30s sleep: a slow machine passes, waiting for
  // the sleep does not.
  EXPECT_LT(took, 10s);
}

TEST(RunHidden, ArgumentsReachTheProgramUnchanged) {
  // printf repeats its format for each argument, so four arguments give four fields ended by "|".
  // A shell in between would split "a b", expand $HOME, strip the quotes and run ls.
  auto r = runHidden(5s, "printf", {"%s|", "a b", "$HOME", "'q'", ";ls"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "a b|$HOME|'q'|;ls|");
}

TEST(RunHidden, SlotsAreReplaceable) {
  runHiddenSlot() = [](std::chrono::milliseconds, const std::string& p, const std::vector<std::string>&) {
    return cmdResult{"fake " + p, std::nullopt};
  };
  isAdminSlot() = [] { return true; };
  EXPECT_EQ(runHidden(1s, "wg", {}).output, "fake wg");
  EXPECT_TRUE(isAdminImpl());
  runHiddenSlot() = defaultRunHidden;
  isAdminSlot() = defaultIsAdmin;
  EXPECT_FALSE(isAdminImpl());
}

TEST(Text, SplitLinesDropsCarriageReturns) {
  EXPECT_EQ(splitLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  // Empty input gives one empty line, not an empty list.
  EXPECT_EQ(splitLines(""), (std::vector<std::string>{""}));
}

TEST(HandshakeAge, ParsesTheFirstValueOfTheFirstHandshakeLine) {
  using P = std::pair<std::int64_t, bool>;
  for (bool crlf : {false, true}) EXPECT_EQ(parseHandshakeAge(testing::sample("wg-show.txt", crlf)), P(60, true));
  // Just the first number and its unit count: 2 minutes give 2 * 60 = 120, and the 5 seconds are
  // dropped.
  EXPECT_EQ(parseHandshakeAge("  latest handshake: 2 minutes, 5 seconds ago"), P(120, true));
  EXPECT_EQ(parseHandshakeAge("  Latest Handshake: 3 hours ago"), P(10800, true));
  EXPECT_EQ(parseHandshakeAge("latest handshake: 2 days, 1 hour ago"), P(172800, true));
  EXPECT_EQ(parseHandshakeAge("latest handshake: 42 seconds ago"), P(42, true));
  // "Now" has no number to read, so the search goes on to the next handshake line.
  EXPECT_EQ(parseHandshakeAge("latest handshake: Now\nlatest handshake: 7 seconds ago"), P(7, true));
  EXPECT_EQ(parseHandshakeAge("interface: wg0\n  listening port: 1\n"), P(0, false));
  EXPECT_EQ(parseHandshakeAge(""), P(0, false));
  // Twenty digits do not fit in 64 bits; the answer is "not found" rather than a wrapped number.
  EXPECT_EQ(parseHandshakeAge("latest handshake: 99999999999999999999 seconds ago"), P(0, false));
}

// A user's own VPN ("wg-other") sits beside ours: only ours is reset, and only a reset whose two commands
// both took effect counts.
TEST(WgCleanupAll, ResetsOurInterfaceAloneAndCountsOnlyWhatTookEffect) {
  struct Case {
    const char* name;
    const char* portAnswer;  // "" = ok, else the failure
    const char* keyAnswer;
    int removed;
  };
  const Case cases[] = {
      {"both ok", "", "", 1},
      {"port release failed", "exit status 1", "", 0},
      {"key drop failed", "", "超时 5s: wg", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner;
    runner.on("wg --version", testing::FakeRunner::ok("wireguard-tools v1.0"));
    runner.on("wg show interfaces", testing::FakeRunner::ok(testing::sample("wg-show-interfaces.txt", true)));
    auto answer = [](const char* err) {
      return *err ? testing::FakeRunner::fail("Unable to modify interface", err) : testing::FakeRunner::ok("");
    };
    runner.on("wg set ztrail0 listen-port", answer(c.portAnswer));
    runner.on("wg set ztrail0 private-key", answer(c.keyAnswer));
    EXPECT_EQ(wgCleanupAll(), (nlohmann::json{{"wg_installed", true}, {"interfaces_removed", c.removed}}));
    // The same four commands are expected in each case, so the key is dropped even after the port
    // release has failed.
    EXPECT_EQ(runner.lines(),
              (std::vector<std::string>{"wg --version", "wg show interfaces", "wg set ztrail0 listen-port 0",
                                        "wg set ztrail0 private-key /dev/null"}));
    for (const auto& call : runner.calls()) EXPECT_EQ(call.timeout, std::chrono::seconds(5));
  }
}

TEST(WgCleanupAll, NoToolNoListOrNoInterfaceOfOursChangesNothing) {
  testing::FakeRunner runner;
  EXPECT_EQ(wgCleanupAll(), (nlohmann::json{{"wg_installed", false}, {"interfaces_removed", 0}}));
  runner.on("wg --version", testing::FakeRunner::ok("v"));
  runner.on("wg show interfaces", testing::FakeRunner::fail("", "超时 5s: wg"));
  EXPECT_EQ(wgCleanupAll(), (nlohmann::json{{"wg_installed", true}, {"interfaces_removed", 0}}));
  // The names here contain ours or resemble it, so a prefix or substring match would reset a
  // foreign interface.
  for (const char* list : {"wg0\twg-other\n", "ztrail00 xztrail0\n", ""}) {
    runner.on("wg show interfaces", testing::FakeRunner::ok(list));
    EXPECT_EQ(wgCleanupAll(), (nlohmann::json{{"wg_installed", true}, {"interfaces_removed", 0}})) << list;
  }
  // Searching back from position 0 yields 0 just for a line that begins with "wg set".
  for (const auto& l : runner.lines()) EXPECT_NE(l.rfind("wg set", 0), 0u) << l;
}

TEST(CleanupStaleTun, RemovesTheEngineRoutesAndDisablesTheAdapter) {
  testing::FakeRunner runner;
  // The slot captures this by reference, so each later assignment changes what the next clean-up
  // finds.
  int routes = 0;
  tunRouteCleanupSlot() = [&] { return std::pair<int, std::string>{routes, ""}; };
  runner.on("netsh interface", testing::FakeRunner::fail(testing::sample("netsh-set-interface-missing.txt", true)));
  EXPECT_FALSE(cleanupStaleTun()) << "nothing was left";
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{"netsh interface set interface name=zd-tun admin=disabled"}));
  routes = 3;
  EXPECT_TRUE(cleanupStaleTun()) << "a crashed engine's routes were removed";
  routes = 0;
  runner.on("netsh interface", testing::FakeRunner::ok("\r\n"));
  EXPECT_TRUE(cleanupStaleTun());

  // Where the system says there is no such adapter, no command runs; where it cannot tell, netsh decides.
  std::optional<bool> present = false;
  adapterPresentSlot() = [&](const std::string& name) {
    EXPECT_EQ(name, "zd-tun");
    return present;
  };
  const auto before = runner.lines().size();
  EXPECT_FALSE(cleanupStaleTun());
  routes = 2;
  EXPECT_TRUE(cleanupStaleTun());
  EXPECT_EQ(runner.lines().size(), before);
  routes = 0;
  // Present and unknown each run one netsh command, hence the two extra lines; the scripted
  // success from above makes both calls true.
  for (std::optional<bool> p : {std::optional<bool>{true}, std::optional<bool>{}}) {
    present = p;
    EXPECT_TRUE(cleanupStaleTun());
  }
  EXPECT_EQ(runner.lines().size(), before + 2);
  // The lambdas refer to locals of this test, so the defaults must be back before it returns.
  adapterPresentSlot() = defaultAdapterPresent;
  tunRouteCleanupSlot() = defaultTunRouteCleanup;
}

TEST(MayChangeRoutes, ReadsNetAdminFromTheEffectiveSet) {
  struct Case {
    const char* status;
    bool want;
  };
  // CAP_NET_ADMIN is bit 12, or 0x1000. The fourth row has that bit in the inheritable set alone
  // and must not pass; text that is not hexadecimal counts as no rights.
  for (const Case& c : {Case{"Name:\tx\nCapEff:\t000001ffffffffff\n", true},  // root
                        Case{"CapEff:\t0000000000001000\n", true},            // CAP_NET_ADMIN alone
                        Case{"CapEff:\t0000000000000000\n", false},           // a plain user
                        Case{"CapInh:\t0000000000001000\nCapEff:\t0000000000000400\n", false},
                        Case{"CapEff:\tzz\n", false}, Case{"", false}})
    EXPECT_EQ(statusHasNetAdmin(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace zt
