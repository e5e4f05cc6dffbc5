/*
 * Runs two Device objects against each other in memory. A packet given to one side's SendPacket
 * leaves through that side's FakeTransport as datagrams in a shared FakeNetwork, Pump hands them
 * to the other Device, and decrypted packets end up in the receiver's sink. Both devices share one
 * FakeClock that the tests move by hand, so timer behaviour needs Advance, or a clock change
 * followed by Tick and Pump. Tests then judge the sinks, the Stats of peer 0, the Drops counters
 * or the tapped datagrams.
 */
#include <gtest/gtest.h>

#include "wg_fakes.h"
#include "wireguard/device_state.h"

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
};

// Peer A knows B's endpoint and starts handshakes; B learns A's endpoint from them.
struct Pair {
  // Each side is configured with a single peer, so index 0 in Stats and HasSession is always the
  // other device.
  explicit Pair(Options o = {}) : opts(o) {
    priv_a = GeneratePrivateKey();
    priv_b = GeneratePrivateKey();
    DeviceConfig ca{priv_a, 1420, {}};
    ca.peers.push_back(PeerConfig{PublicKey(priv_b), o.psk_a, {*Prefix::Parse("10.0.0.2/32")}, kAddrB, o.keepalive_a});
    DeviceConfig cb{priv_b, 1420, {}};
    // With b_knows_a false, B expects the public half of a throwaway key, so A's initiation names
    // a static key that B has not configured.
    Key known_a = o.b_knows_a ? PublicKey(priv_a) : PublicKey(GeneratePrivateKey());
    cb.peers.push_back(PeerConfig{known_a, o.psk_b, {*Prefix::Parse("10.0.0.1/32")}, std::nullopt, 0s});
    a = std::make_unique<Device>(ca, ta, sink_a, clock);
    b = std::make_unique<Device>(cb, tb, sink_b, clock);
    net.Attach(kAddrA, a.get());
    net.Attach(kAddrB, b.get());
  }
  // Moves time forward in 100 ms ticks, pumping the network after each.
  void Advance(std::chrono::milliseconds d) {
    // The end is fixed once, so 2 s makes 20 rounds and a remainder below 100 ms rounds up.
    // Ticking before pumping delivers what the timers send within the same round.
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
  // Both transports are built from net, so net must stay declared above them.
  FakeTransport ta{net, kAddrA}, tb{net, kAddrB};
  CollectSink sink_a, sink_b;
  // Declared last, so the devices are destroyed before the clock, transports and sinks they were
  // built with.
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

}  // namespace
}  // namespace corvex::wg
