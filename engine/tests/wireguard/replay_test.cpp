/*
 * Checks that ReplayFilter accepts a counter at most once, and only inside the sliding window and
 * below the limit.
 */
#include "wireguard/replay.h"

#include <gtest/gtest.h>

namespace corvex::wg {
namespace {

// The limit itself is already refused: the steps below expect kLimit to fail and kLimit - 1 to
// pass once.
constexpr uint64_t kLimit = ~uint64_t(0) - (uint64_t(1) << 13);
constexpr uint64_t W = ReplayFilter::kWindowSize;

// The sequence of wireguard-go's replay test: each step is (counter, accepted).
TEST(ReplayFilter, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayFilter f;
  const std::pair<uint64_t, bool> steps[] = {
      {0, true},       {1, true},          {1, false},
      {9, true},       {8, true},          {7, true},
      {7, false},      {W, true},          {W - 1, true},
      {W - 1, false},  {W - 2, true},      {2, true},
      {2, false},      {W + 16, true},     {3, false},
      {W + 16, false}, {W * 4, true},      {W * 4 - (W - 1), true},
      {10, false},     {W * 4 - W, true},  {W * 4 - (W + 1), false},
      {kLimit, false}, {kLimit - 1, true}, {kLimit - 1, false},
      {0, false},
  };
  for (auto [counter, ok] : steps) EXPECT_EQ(f.Validate(counter, kLimit), ok) << "counter " << counter;
}

TEST(ReplayFilter, BigJumpClearsTheWholeRing) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 3 * ReplayFilter::kBlockBits; ++c) ASSERT_TRUE(f.Validate(c, kLimit));
  ASSERT_TRUE(f.Validate(W * 1000, kLimit));
  // These counters are new and inside the window, so a bit left over from the first loop would
  // wrongly reject one.
  for (uint64_t c = W * 1000 - W + 1; c < W * 1000; c += 97) EXPECT_TRUE(f.Validate(c, kLimit)) << c;
}

}  // namespace
}  // namespace corvex::wg
