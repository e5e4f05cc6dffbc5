// The Linux TUN device with and without offloads, in a network namespace made by the test: a TCP
// connection routed into the device comes back out of it rewritten (tun_loopback.h), so each byte is
// read as the kernel hands it over and written back the way the TUN inbound does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "relay_fixture.h"
#include "tun/offload.h"
#include "tun_fixture.h"
#include "tun_loopback.h"

namespace corvex {
namespace {

using testing::NamespacedTun;
using testing::RunInNamespace;
using testing::TunLoopback;
using zt::relay::RunCommand;

constexpr int kMtu = 1500;
constexpr size_t kTunnelMtu = 1420;  // what a super-segment is cut to for the WireGuard tunnel
constexpr size_t kBytes = 256 * 1024;

// What the reader saw of the connection's packets.
struct Seen {
  std::mutex mu;
  size_t super_segments = 0, largest = 0, partial = 0, cut = 0, cut_bad = 0, refused = 0;

  void Packet(const uint8_t* p, size_t n, const tun::Offload& off) {
    std::lock_guard lock(mu);
    largest = std::max(largest, n);
    partial += off.needs_csum;
    if (off.gso == tun::Offload::Gso::kNone) return;
    super_segments += n > size_t(kMtu) && off.needs_csum && off.gso == tun::Offload::Gso::kTcp4;
    tun::Offload to_tunnel = off;
    to_tunnel.gso_size = static_cast<uint16_t>(kTunnelMtu - off.hdr_len);
    size_t count = tun::SplitSegments({p, n}, to_tunnel, spans, sizes);
    refused += count == 0;
    for (size_t i = 0; i < count; ++i) {
      cut++;
      cut_bad += sizes[i] > kTunnelMtu || !testing::Ipv4TcpChecksumsOk(spans[i].data(), sizes[i]);
    }
  }

  std::vector<std::array<uint8_t, kTunnelMtu>> store = std::vector<std::array<uint8_t, kTunnelMtu>>(64);
  std::vector<std::span<uint8_t>> spans = [this] {
    std::vector<std::span<uint8_t>> s;
    for (auto& b : store) s.emplace_back(b);
    return s;
  }();
  std::array<size_t, 64> sizes{};
};

// How the device is opened and what the reader does with super-segments.
enum class Mode { kPlain, kOffload, kCutForTheTunnel };

class TunOffload : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ns_ = "ztof" + std::to_string(getpid());
    RunCommand("ip netns del " + ns_ + " 2>/dev/null");
  }
  void TearDown() override { RunCommand("ip netns del " + ns_ + " 2>/dev/null"); }
  std::string ns_;
};

TEST_P(TunOffload, ConnectionThroughTheDeviceArrivesWhole) {
  ZT_REQUIRE_NAMESPACES();
  bool offload = GetParam() != Mode::kPlain;
  ASSERT_EQ(RunCommand("ip netns add " + ns_ + " && echo ok").output, "ok\n");
  NamespacedTun dev(ns_);
  tun::TunConfig config{"ztof" + std::to_string(getpid() % 100000), {"172.19.0.1/30"}, kMtu, offload};
  ASSERT_EQ(dev.Open(config), "");
  ASSERT_EQ(dev.Offloading(), offload) << "this kernel has had TUN offloads since 2.6.27";
  std::vector<uint8_t> junk(60);
  if (!offload) {
    EXPECT_FALSE(dev.Write(junk.data(), junk.size(), {tun::Offload::Gso::kTcp4, 8, 40, true, 20, 16}))
        << "a device without offloads takes no super-segment";
  }
  ASSERT_EQ(RunCommand("ip netns exec " + ns_ + " ip route add 10.9.0.0/24 dev " + dev.Name() + " && echo ok").output,
            "ok\n");

  Seen seen;
  size_t received = 0, packets = 0, write_failures = 0, super_written = 0;
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    uint16_t port = 0;
    int listener = testing::ListenOnTun(&port);
    if (listener < 0) return;
    {
      auto inspect = [&](const uint8_t* p, size_t n, const tun::Offload& off) { seen.Packet(p, n, off); };
      TunLoopback loop(dev, port, inspect, GetParam() == Mode::kCutForTheTunnel ? kTunnelMtu : 0);
      received = testing::SendThroughLoop(listener, kBytes, 10);
      packets = loop.packets();
      write_failures = loop.write_failures();
      super_written = loop.super_segments_written();
    }
    ::close(listener);
  }));
  EXPECT_EQ(received, kBytes) << "every byte crossed Read and Write, in order";
  EXPECT_EQ(write_failures, 0u) << "the device took every rewritten packet back";
  EXPECT_GT(packets, 0u);
  if (offload) {
    EXPECT_GT(seen.super_segments, 0u) << "TCP super-segments larger than the MTU with partial checksums";
    EXPECT_GT(seen.largest, size_t(kMtu));
    EXPECT_EQ(seen.refused, 0u);
    EXPECT_GT(seen.cut, seen.super_segments);
    EXPECT_EQ(seen.cut_bad, 0u) << "cut for the tunnel, every packet fits it and its checksums verify";
    EXPECT_GT(super_written, 0u) << "super-segments, read or merged, went back into the device";
  } else {
    EXPECT_LE(seen.largest, size_t(kMtu));
    EXPECT_EQ(seen.partial, 0u);
  }
}

// Cut for the tunnel, the reader writes back super-segments merged from tunnel-sized packets.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutOffloads, TunOffload,
                         ::testing::Values(Mode::kPlain, Mode::kOffload, Mode::kCutForTheTunnel), [](const auto& info) {
                           return info.param == Mode::kPlain     ? "Plain"
                                  : info.param == Mode::kOffload ? "Offload"
                                                                 : "Cut";
                         });

}  // namespace
}  // namespace corvex
