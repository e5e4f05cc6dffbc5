/*
 * Checks the figures and the sample store behind the delay graph: lists of delays, with nullopt
 * for a failed probe, go through the statistics and their text, and a graph is overfilled, painted
 * and cleared.
 */
#include "latency_graph.h"

#include <gtest/gtest.h>

namespace zdesk {
namespace {

TEST(LatencyGraph, JitterAndLossOfTheRecentProbes) {
  struct Case {
    DelaySamples samples;
    const char* text;
    std::optional<qint64> last;
  };
  // Jitter is the mean step between neighbouring measured delays: 40, 44, 40, 50 has steps 4, 4
  // and 10, so 18 / 3 = 6 ms. One measurement has no step and shows "--".
  const Case cases[] = {
      {{}, "抖动 -- · 丢包 --", std::nullopt},
      {{40}, "抖动 -- · 丢包 0%", 40},
      {{40, 44, 40, 50}, "抖动 6ms · 丢包 0%", 50},
      // A failed probe counts as lost and does not break the jitter between the measured ones.
      {{40, std::nullopt, 46, std::nullopt}, "抖动 6ms · 丢包 50%", 46},
      {{std::nullopt, std::nullopt, std::nullopt}, "抖动 -- · 丢包 100%", std::nullopt},
  };
  for (const Case& c : cases) {
    const LatencyStats s = latency_stats(c.samples);
    EXPECT_EQ(latency_stats_text(s), c.text);
    EXPECT_EQ(s.last, c.last);
  }
}

TEST(LatencyGraph, KeepsThreeMinutesAndPaints) {
  LatencyGraph g;
  g.resize(200, 34);
  for (int i = 0; i < 100; ++i) g.add_sample(i % 10 == 0 ? std::nullopt : std::optional<qint64>(30 + i % 7));
  EXPECT_EQ(g.samples().size(), LatencyGraph::kKeep);
  // The last index, 99, is not a multiple of ten, so it was measured: 30 + 99 % 7 = 31. Old
  // samples are dropped from the front.
  EXPECT_EQ(g.samples().back(), std::optional<qint64>(30 + 99 % 7));
  EXPECT_FALSE(g.grab().isNull());
  g.clear();
  EXPECT_TRUE(g.samples().empty());
}

}  // namespace
}  // namespace zdesk
