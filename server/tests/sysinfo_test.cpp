/*
 * Exercises the command runner and the line splitter reached through sysinfo.h. Most cases start
 * real `sh` and `printf` processes and compare the combined output and the error; one swaps the
 * process-wide slots for lambdas and has to put the defaults back, or later tests would get the
 * fake answers.
 */
#include "sysinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zt {
namespace {

using namespace std::chrono_literals;

TEST(RunHidden, GathersBothStreamsAndSucceedsOnExitZero) {
  auto r = runHidden(5s, "sh", {"-c", "echo out; echo err >&2; echo more"});
  ASSERT_TRUE(r.ok()) << r.err->message;
  // Expects the order of writing across both streams, not one stream after the other.
  EXPECT_EQ(r.output, "out\nerr\nmore\n");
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
  EXPECT_NE(r.err->message.find("zt-no-such-program-here"), std::string::npos);
}

// A hung command (even one whose own child keeps the pipe open) is killed at its time-out and reaped;
// what it printed so far comes back with the time-out error.
TEST(RunHidden, HangingCommandIsKilledAtItsTimeOut) {
  auto started = std::chrono::steady_clock::now();
  // Two sleeps, one in the background: it keeps the output pipe open after the shell is gone, so
  // ending the shell alone would not let a reader finish within 10 seconds.
  auto r = runHidden(1s, "sh", {"-c", "echo before; sleep 30 & sleep 30"});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, "超时 1s: sh");
  EXPECT_EQ(r.output, "before\n");
  EXPECT_LT(took, 10s);
}

TEST(RunHidden, ArgumentsReachTheProgramUnchanged) {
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
  // Holds only when the tests run without administrator rights.
  EXPECT_FALSE(isAdminImpl());
}

TEST(Text, SplitLinesDropsCarriageReturns) {
  EXPECT_EQ(splitLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  // Empty input still counts as one line.
  EXPECT_EQ(splitLines(""), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace zt
