#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "wg_fakes.h"
#include "wireguard/crypto_pool.h"
#include "wireguard/device_state.h"
#include "wireguard/send_stage.h"

namespace corvex::wg {
namespace {

using namespace std::chrono_literals;
using testing::CollectSink;
using testing::FakeClock;
using testing::FakeNetwork;
using testing::FakeTransport;
using testing::Ipv4Packet;

const UdpEndpoint kAddrA(boost::asio::ip::make_address("192.0.2.1"), 1000);
const UdpEndpoint kAddrB(boost::asio::ip::make_address("192.0.2.2"), 2000);
const std::array<uint8_t, 4> kIpA{10, 0, 0, 1}, kIpB{10, 0, 0, 2};

struct Options {
  Key psk_a{}, psk_b{};
  bool b_knows_a = true;
  std::chrono::seconds keepalive_a{0};
  CryptoPool* pool = nullptr;
};

// Peer A knows B's endpoint and starts handshakes; B learns A's endpoint from them.
struct Pair {
  explicit Pair(Options o = {}) : opts(o) {
    priv_a = GeneratePrivateKey();
    priv_b = GeneratePrivateKey();
    DeviceConfig ca{priv_a, 1420, {}};
    ca.peers.push_back(
        PeerConfig{PublicKey(priv_b), o.psk_a, {*IpPrefix::Parse("10.0.0.2/32")}, kAddrB, o.keepalive_a});
    ca.pool = o.pool;
    DeviceConfig cb{priv_b, 1420, {}};
    cb.pool = o.pool;
    Key known_a = o.b_knows_a ? PublicKey(priv_a) : PublicKey(GeneratePrivateKey());
    cb.peers.push_back(PeerConfig{known_a, o.psk_b, {*IpPrefix::Parse("10.0.0.1/32")}, std::nullopt, 0s});
    a = std::make_unique<Device>(ca, ta, sink_a, clock);
    b = std::make_unique<Device>(cb, tb, sink_b, clock);
    net.Attach(kAddrA, a.get());
    net.Attach(kAddrB, b.get());
  }
  // Moves time forward in 100 ms ticks, pumping the network after each.
  void Advance(std::chrono::milliseconds d) {
    for (auto end = clock.now + d; clock.now < end;) {
      clock.now += 100ms;
      a->Tick();
      b->Tick();
      net.Pump();
    }
  }
  Options opts;
  Key priv_a, priv_b;
  FakeClock clock;
  FakeNetwork net;
  FakeTransport ta{net, kAddrA}, tb{net, kAddrB};
  CollectSink sink_a, sink_b;
  std::unique_ptr<Device> a, b;
};

TEST(Device, HandshakeCarriesPacketsBothWays) {
  Pair p;
  auto out = Ipv4Packet(kIpA, kIpB, 1);
  p.a->SendPacket(out);
  p.net.Pump();
  ASSERT_EQ(p.sink_b.packets.size(), 1u);
  EXPECT_EQ(p.sink_b.packets[0], out);
  EXPECT_EQ(p.a->Stats(0).handshakes, 1u);
  EXPECT_EQ(p.b->Stats(0).handshakes, 1u);
  auto back = Ipv4Packet(kIpB, kIpA, 1000, 0x11);
  p.b->SendPacket(back);
  p.net.Pump();
  ASSERT_EQ(p.sink_a.packets.size(), 1u);
  EXPECT_EQ(p.sink_a.packets[0], back);
}

TEST(Device, PadsPlainTextToSixteenBytes) {
  Pair p;
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 1));
  p.net.Pump();
  std::vector<size_t> sizes;
  // Set after the first exchange, so the handshake messages stay out of the sizes.
  p.net.tap = [&](const testing::Datagram& d) { sizes.push_back(d.bytes.size()); };
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 1));     // 21 bytes -> 32 padded
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 1400));  // 1420 bytes = mtu, no padding past it
  p.net.Pump();
  // Each sum is the 16-byte transport header, the padded packet and the 16-byte tag. Rounding 1420
  // up to a multiple of 16 would give 1424, which the mtu caps at 1420.
  EXPECT_EQ(sizes, (std::vector<size_t>{16 + 32 + 16, 16 + 1420 + 16}));
  ASSERT_EQ(p.sink_b.packets.size(), 3u);
  EXPECT_EQ(p.sink_b.packets[1].size(), 21u);  // padding stripped by the IP length
}

TEST(Device, PresharedKeyMustMatch) {
  Key psk = GeneratePrivateKey(), other = GeneratePrivateKey();
  for (auto [pa, pb, works] :
       {std::tuple{psk, psk, true}, std::tuple{psk, other, false}, std::tuple{Key{}, psk, false}}) {
    Pair p(Options{pa, pb});
    p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
    p.Advance(2s);
    EXPECT_EQ(p.sink_b.packets.size(), works ? 1u : 0u);
    // WireGuard mixes the preshared key in with the response, so on a mismatch A cannot
    // authenticate B's answer and its queued packet never leaves.
    EXPECT_EQ(p.a->Stats(0).handshakes, works ? 1u : 0u);
  }
}

TEST(Device, UnknownPeerKeyNeverCompletes) {
  Pair p(Options{.b_knows_a = false});
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  p.Advance(30s);
  EXPECT_FALSE(p.a->HasSession(0));
  EXPECT_TRUE(p.sink_b.packets.empty());
  EXPECT_GE(p.b->Drops().bad_handshake, 1u);
}

TEST(Device, DropsReplayedForgedAndSpoofedPackets) {
  Pair p;
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  p.net.Pump();
  std::vector<testing::Datagram> seen;
  p.net.tap = [&](const testing::Datagram& d) { seen.push_back(d); };
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  p.a->SendPacket(Ipv4Packet({10, 0, 0, 9}, kIpB, 10));  // a source B does not accept from A
  p.net.Pump();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(p.sink_b.packets.size(), 2u);
  EXPECT_EQ(p.b->Drops().bad_source, 1u);
  auto replay = seen[0].bytes;
  // The bytes are intact and authenticate, but B has already used up their counter.
  p.b->ReceiveDatagram(replay, kAddrA);
  EXPECT_EQ(p.b->Drops().replayed, 1u);
  auto forged = seen[0].bytes;
  // Byte 20 lies behind the 16-byte header, in the ciphertext. The counter is also a used one, so
  // counting this as bad_auth shows that authentication comes before the replay check.
  forged[20] ^= 1;
  p.b->ReceiveDatagram(forged, kAddrA);
  EXPECT_EQ(p.b->Drops().bad_auth, 1u);
  // Three bytes cannot even hold the 4-byte message type.
  std::vector<uint8_t> junk(3, 1);
  p.b->ReceiveDatagram(junk, kAddrA);
  EXPECT_EQ(p.b->Drops().bad_size, 1u);
  EXPECT_EQ(p.sink_b.packets.size(), 2u);
}

TEST(Device, SourceOutsidePeersAllowedIpsIsDropped) {
  Pair p;
  p.b->SendPacket(Ipv4Packet(kIpB, kIpA, 10));  // B has no endpoint for A yet: dropped, counted
  EXPECT_EQ(p.b->Drops().no_route, 1u);
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  p.net.Pump();
  // B answers from an address A does not accept from B (A's allowed ips for B: 10.0.0.2/32).
  // B routes by destination 10.0.0.1, so the packet reaches A, which must drop it.
  p.b->SendPacket(Ipv4Packet({10, 0, 0, 77}, kIpA, 10));
  p.net.Pump();
  EXPECT_TRUE(p.sink_a.packets.empty());
  EXPECT_EQ(p.a->Drops().bad_source, 1u);
}

TEST(Device, HandshakeAttemptsAreBoundedWhenNobodyAnswers) {
  Pair p;
  p.net.drop_all = true;
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  p.Advance(200s);
  // One initiation, then a retry every 5 s (plus jitter) until the attempt limit.
  EXPECT_EQ(p.a->Stats(0).initiations_sent, 1u + kMaxTimerHandshakes + 1u);
  auto before = p.a->Stats(0).initiations_sent;
  // No new packet is sent here, so a steady count shows that the retry timer has really stopped.
  p.Advance(60s);
  EXPECT_EQ(p.a->Stats(0).initiations_sent, before);
}

TEST(Device, RekeysAfterTimeWithoutLosingTraffic) {
  Pair p;
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  p.net.Pump();
  // 13 rounds of 10 s make 130 s, past WireGuard's 120 s rekey time. B should get 1 + 13 packets
  // and A 13.
  for (int i = 0; i < 13; ++i) {
    p.Advance(10s);
    p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
    p.b->SendPacket(Ipv4Packet(kIpB, kIpA, 10));
    p.net.Pump();
  }
  EXPECT_GE(p.a->Stats(0).handshakes, 2u);
  EXPECT_EQ(p.sink_b.packets.size(), 14u);
  EXPECT_EQ(p.sink_a.packets.size(), 13u);
}

TEST(Device, SessionExpiresAfterRejectTime) {
  Pair p;
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  p.net.Pump();
  ASSERT_TRUE(p.a->HasSession(0));
  // With the network cut, no rekey can replace the session before it passes WireGuard's 180 s
  // limit.
  p.net.drop_all = true;
  p.Advance(181s);
  EXPECT_FALSE(p.a->HasSession(0));
}

TEST(Device, PersistentKeepaliveBringsTheTunnelUpAndKeepsItWarm) {
  Pair p(Options{.keepalive_a = 25s});
  p.a->Up();
  p.net.Pump();
  ASSERT_TRUE(p.a->HasSession(0));
  auto rx = p.b->Stats(0).rx_bytes;
  p.Advance(26s);
  EXPECT_GT(p.b->Stats(0).rx_bytes, rx);
  EXPECT_TRUE(p.sink_b.packets.empty());  // keepalives carry nothing
}

TEST(Device, PassiveSideSendsKeepaliveAfterReceivingData) {
  Pair p;
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  p.net.Pump();
  auto rx = p.a->Stats(0).rx_bytes;
  // B got data and had nothing to send back, so after WireGuard's 10 s keepalive timeout it sends
  // an empty message, which shows in A's rx_bytes.
  p.Advance(11s);
  EXPECT_GT(p.a->Stats(0).rx_bytes, rx);
}

TEST(Device, CookieReplyUnderLoadThenMac2IsAccepted) {
  Pair p;
  p.a->SendPacket(Ipv4Packet(kIpA, kIpB, 10));
  ASSERT_EQ(p.net.queue.size(), 1u);
  // Taken from the queue without a Pump, so B has not seen it. A must send no newer initiation
  // before the reply arrives, because a cookie reply is bound to the mac1 of the message it
  // answers.
  std::vector<uint8_t> initiation = p.net.queue.front().bytes;
  p.net.queue.clear();
  for (int i = 0; i < kLoadThreshold + 5; ++i) {
    auto copy = initiation;
    p.b->ReceiveDatagram(copy, kAddrA);
  }
  EXPECT_GE(p.b->Drops().cookie_replies_sent, 1u);
  std::vector<uint8_t> reply;
  for (auto& d : p.net.queue) {
    if (d.bytes[0] == kCookieReply) reply = d.bytes;
  }
  p.net.queue.clear();
  ASSERT_EQ(reply.size(), kCookieReplySize);
  p.a->ReceiveDatagram(reply, kAddrB);
  EXPECT_EQ(p.a->Drops().bad_mac, 0u);
  // Still under load: only an initiation with the cookie's mac2 gets through.
  p.clock.now += 6s;
  for (int i = 0; i < kLoadThreshold + 5; ++i) {
    auto copy = initiation;
    p.b->ReceiveDatagram(copy, kAddrA);
  }
  p.net.queue.clear();
  // The 6 s step is past the 5 s retry, so this Tick makes A send a fresh initiation, now carrying
  // mac2.
  p.a->Tick();
  p.net.Pump();
  EXPECT_TRUE(p.a->HasSession(0));
  EXPECT_EQ(p.sink_b.packets.size(), 1u);
}

// A packet numbered in its first payload bytes, so that order and identity survive the tunnel.
std::vector<uint8_t> Numbered(uint32_t n, size_t payload, uint8_t protocol = 6) {
  auto p = Ipv4Packet(kIpA, kIpB, payload, static_cast<uint8_t>(n));
  p[9] = protocol;
  StoreLe32(p.data() + 28, n);
  return p;
}

uint32_t NumberOf(const std::vector<uint8_t>& p) { return LoadLe32(p.data() + 28); }

// Hands everything queued on the network to the devices as one batch per destination, as one wake-up
// of a socket would.
void PumpAsBatch(Pair& p) {
  std::vector<testing::Datagram> queued(std::make_move_iterator(p.net.queue.begin()),
                                        std::make_move_iterator(p.net.queue.end()));
  p.net.queue.clear();
  for (auto [to, dev] : {std::pair{kAddrA, p.a.get()}, std::pair{kAddrB, p.b.get()}}) {
    std::vector<Incoming> batch;
    for (auto& d : queued) {
      if (d.to == to) batch.push_back({d.bytes, d.from});
    }
    dev->ReceiveBatch(batch);
  }
}

// Large batches are sealed and opened on several threads; what arrives is every packet once, intact and
// in the order sent, except that small UDP datagrams go ahead of the bulk of their batch (and nothing
// else does: a small TCP segment keeps its place). A datagram repeated inside the batch is refused.
TEST(Device, ParallelBatchesKeepOrderAndLetSmallUdpAhead) {
  for (int helpers : {0, 3}) {
    CryptoPool pool(helpers);
    Options o;
    o.pool = &pool;
    Pair p(o);
    p.a->SendPacket(Numbered(0, 100));
    p.net.Pump();
    ASSERT_TRUE(p.a->HasSession(0));
    p.sink_b.packets.clear();
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 1; i <= 64; ++i) {
      bool small_udp = i == 20 || i == 40;
      bool small_tcp = i == 30;
      sent.push_back(Numbered(i, small_udp || small_tcp ? 40 : 1300, small_udp ? 17 : 6));
    }
    std::vector<Bytes> views(sent.begin(), sent.end());
    p.a->SendPackets(views);
    ASSERT_EQ(p.net.queue.size(), 64u);
    p.net.queue.push_back(p.net.queue[10]);  // the same counter twice
    PumpAsBatch(p);
    ASSERT_EQ(p.sink_b.packets.size(), 64u) << helpers;
    std::vector<uint32_t> got;
    for (const auto& packet : p.sink_b.packets) got.push_back(NumberOf(packet));
    std::vector<uint32_t> want{20, 40};
    for (uint32_t i = 1; i <= 64; ++i) {
      if (i != 20 && i != 40) want.push_back(i);
    }
    EXPECT_EQ(got, want) << helpers;
    for (const auto& packet : p.sink_b.packets) EXPECT_EQ(packet, sent[NumberOf(packet) - 1]);
    EXPECT_EQ(p.b->Drops().replayed, 1u);
  }
}

// The pool runs every index once, also for callers on several threads at once.
TEST(CryptoPool, EveryIndexRunsOnceForConcurrentCallers) {
  CryptoPool pool(3);
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> hits(4);
  for (auto& h : hits) h = std::vector<std::atomic<int>>(200);
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) pool.ForEach(200, [&](size_t i) { hits[c][i]++; });
    });
  }
  for (auto& t : callers) t.join();
  for (auto& h : hits) {
    for (auto& n : h) EXPECT_EQ(n.load(), 50);
  }
}

// Set on the thread whose sends GatedTransport holds back.
thread_local bool tl_gated = false;

// A transport whose sends from a marked thread wait at a gate, like a bulk sender stuck on a full socket;
// the network behind it is shared by threads, so pushes are serialised.
class GatedTransport : public Transport {
 public:
  GatedTransport(FakeNetwork& net, UdpEndpoint self) : net_(net), self_(self) {}
  void Send(const UdpEndpoint& to, Bytes d) override {
    std::unique_lock lock(mu_);
    if (tl_gated) {
      stuck_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    net_.Push(testing::Datagram{self_, to, std::vector<uint8_t>(d.begin(), d.end())});
    cv_.notify_all();
  }
  bool WaitStuck() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return stuck_; });
  }
  size_t WaitQueued(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return net_.queue.size() >= n; });
    return net_.queue.size();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  FakeNetwork& net_;
  UdpEndpoint self_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stuck_ = false, open_ = false;
};

// Bulk goes through the stage; while its flush is stuck sending, urgent packets still go out at once
// (nothing they need is held by the stuck send) and none is lost, while the full bulk queue drops its
// oldest packets: once the gate opens the newest bulk arrives, in order after the stuck one.
TEST(Device, UrgentPacketsPassABulkSenderThatIsStuck) {
  FakeClock clock;
  FakeNetwork net;
  CollectSink sink_a, sink_b;
  auto priv_a = GeneratePrivateKey(), priv_b = GeneratePrivateKey();
  DeviceConfig ca{priv_a, 1420, {}};
  ca.peers.push_back(PeerConfig{PublicKey(priv_b), {}, {*IpPrefix::Parse("10.0.0.2/32")}, kAddrB, 0s});
  DeviceConfig cb{priv_b, 1420, {}};
  cb.peers.push_back(PeerConfig{PublicKey(priv_a), {}, {*IpPrefix::Parse("10.0.0.1/32")}, std::nullopt, 0s});
  GatedTransport ta(net, kAddrA);
  FakeTransport tb(net, kAddrB);
  Device a(ca, ta, sink_a, clock), b(cb, tb, sink_b, clock);
  net.Attach(kAddrA, &a);
  net.Attach(kAddrB, &b);
  a.SendPacket(Numbered(0, 16));
  net.Pump();
  ASSERT_TRUE(a.HasSession(0));
  sink_b.packets.clear();

  constexpr uint32_t kCapacity = 16, kOverflow = 10;
  SendStage stage(
      [&](std::span<const std::span<const uint8_t>> packets) {
        tl_gated = true;
        a.SendPackets(packets);
      },
      kCapacity);
  // The first packet finds the stage idle and is flushed on its pusher's thread, which gets stuck; what
  // is pushed meanwhile queues behind it.
  auto first = std::async(std::launch::async, [&] { stage.Push(Numbered(1, 1300)); });
  ASSERT_TRUE(ta.WaitStuck());
  for (uint32_t i = 2; i < 2 + kCapacity + kOverflow; ++i) stage.Push(Numbered(i, 1300));
  auto urgent = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < 5; ++i) a.SendPacket(Numbered(1000 + i, 40, 17));
  });
  bool passed = urgent.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(passed) << "an urgent send waited for the stuck bulk send";
  ASSERT_EQ(ta.WaitQueued(5), 5u);
  net.Pump();
  std::vector<uint32_t> got;
  for (const auto& packet : sink_b.packets) got.push_back(NumberOf(packet));
  EXPECT_EQ(got, (std::vector<uint32_t>{1000, 1001, 1002, 1003, 1004}));

  ta.Open();
  urgent.wait();
  first.wait();
  EXPECT_EQ(ta.WaitQueued(1 + kCapacity), 1 + kCapacity);
  net.Pump();
  got.clear();
  for (const auto& packet : sink_b.packets) got.push_back(NumberOf(packet));
  std::vector<uint32_t> want{1000, 1001, 1002, 1003, 1004, 1};
  for (uint32_t i = 2 + kOverflow; i < 2 + kCapacity + kOverflow; ++i) want.push_back(i);
  EXPECT_EQ(got, want);
  auto stats = stage.Stats();
  EXPECT_EQ(stats.dropped, kOverflow);
  EXPECT_EQ(stats.pushed, 1 + kCapacity + kOverflow);
  EXPECT_EQ(stats.inline_flushed, 1u);
}

}  // namespace
}  // namespace corvex::wg
