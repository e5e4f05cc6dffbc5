/*
 * Checks idle expiry, the size cap and shutdown of a flow table without sockets or real waiting.
 * Tests ask for flows through the fixture, whose factory hands out flows that only count their
 * closing, and they move time by adding to the fixture's clock. Expired flows are looked for by
 * calling Sweep by hand.
 */
#include "engine/udp_flow_table.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace corvex {
namespace {

using namespace std::chrono_literals;

class CountingFlow : public UdpFlow {
 public:
  explicit CountingFlow(int* closed) : closed_(closed) {}
  void Send(const Destination&, std::span<const uint8_t>) override {}
  void Close() override { ++*closed_; }

 private:
  int* closed_;
};

struct Fixture {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  int opened = 0, closed = 0;
  boost::asio::io_context io;
  std::shared_ptr<FlowActivity> last_activity;
  // Idle limit 60 s, at most 2 flows. The clock is read through the captured fixture, so adding to
  // `now` is enough to age the flows.
  UdpFlowTable<int> table{60s, 2, [this] { return now; }};

  std::optional<UdpFlowTable<int>::Entry> Get(int key) {
    return table.Get(key, io.get_executor(), [this](const std::shared_ptr<FlowActivity>& a) {
      ++opened;
      last_activity = a;
      return std::make_shared<CountingFlow>(&closed);
    });
  }
};

TEST(UdpFlowTable, OneFlowPerClientUntilIdleBothWays) {
  Fixture f;
  auto a = f.Get(1);
  ASSERT_TRUE(a);
  EXPECT_EQ(f.Get(1)->flow, a->flow) << "a client's later datagrams reuse its flow";
  EXPECT_EQ(f.opened, 1);
  auto answers = f.last_activity;
  f.now += 50s;
  answers->Touch();  // an answer arrived: the flow is busy though the client is silent
  // Now 100 s since the client's last datagram but only 50 s since the answer, under the 60 s
  // limit.
  f.now += 50s;
  EXPECT_EQ(f.table.Sweep(), 0u);
  f.now += 61s;
  EXPECT_EQ(f.table.Sweep(), 1u);
  EXPECT_EQ(f.closed, 1);
  EXPECT_EQ(f.table.Size(), 0u);
  EXPECT_NE(f.Get(1)->flow, a->flow) << "after its flow ended, a client gets a new one";
}

TEST(UdpFlowTable, CapRefusesNewClientsUntilAFlowEnds) {
  Fixture f;
  ASSERT_TRUE(f.Get(1));
  f.now += 30s;
  ASSERT_TRUE(f.Get(2));
  EXPECT_FALSE(f.Get(3)) << "the table is full";
  EXPECT_TRUE(f.Get(1)) << "known clients keep their flows";
  // Flow 2 dates from 30 s, so at 91 s it is 61 s old and past the limit, as flow 1 is.
  f.now += 61s;
  EXPECT_EQ(f.table.Sweep(), 2u);
  EXPECT_TRUE(f.Get(3));
}

TEST(UdpFlowTable, CloseAllEndsEveryFlowAndOpensNoMore) {
  Fixture f;
  f.Get(1);
  f.Get(2);
  f.table.CloseAll();
  EXPECT_EQ(f.closed, 2);
  EXPECT_FALSE(f.Get(3));
  EXPECT_EQ(f.opened, 2);
}

}  // namespace
}  // namespace corvex
