// The full-mode packet translator over hand-built packets: every rewritten packet is checked against
// checksums summed from scratch here, independently of the translator's incremental updates.
#include "tun/flow_nat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvex::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
constexpr uint8_t kF = 0x01, kS = 0x02, kR = 0x04, kA = 0x10;

const Ip4 kHost{172, 19, 0, 1};  // the TUN's address: the apps' packets come from it too
const Ip4 kPeer{172, 19, 0, 2};
const Ip4 kTunnelIp{10, 7, 0, 2};
const Endpoint4 kApp{kHost, 40000};
const Endpoint4 kServer{{93, 184, 216, 34}, 443};
const Endpoint4 kGame{{203, 0, 113, 9}, 27015};
constexpr uint16_t kListen = 7000;

uint16_t Get16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
void Put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
size_t Ihl(const Bytes& p) { return size_t(p[0] & 0x0f) * 4; }
size_t L4Checksum(const Bytes& p) { return Ihl(p) + (p[9] == kTcp ? 16 : 6); }

// The plainest one's-complement sum: 16-bit big-endian words, an odd last byte padded, folded at the end.
uint32_t Sum(const uint8_t* d, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i < n; i += 2) sum += uint32_t(d[i]) << 8 | (i + 1 < n ? d[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}
uint16_t RefIpChecksum(Bytes p) {
  Put16(p, 10, 0);
  return static_cast<uint16_t>(~Sum(p.data(), Ihl(p)));
}
uint16_t RefPseudoSum(const Bytes& p) {
  size_t len = Get16(p, 2) - Ihl(p);
  uint8_t pseudo[12];
  std::memcpy(pseudo, p.data() + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = p[9];
  pseudo[10] = static_cast<uint8_t>(len >> 8);
  pseudo[11] = static_cast<uint8_t>(len);
  return static_cast<uint16_t>(Sum(pseudo, 12));
}
uint16_t RefL4Checksum(Bytes p) {
  Put16(p, L4Checksum(p), 0);
  size_t ihl = Ihl(p);
  auto c = static_cast<uint16_t>(~Sum(p.data() + ihl, Get16(p, 2) - ihl, RefPseudoSum(p)));
  return p[9] == kUdp && c == 0 ? 0xffff : c;
}

Bytes Ip(uint8_t protocol, const Endpoint4& src, const Endpoint4& dst, const Bytes& l4, const Bytes& ip_options) {
  Bytes p(20 + ip_options.size());
  p[0] = static_cast<uint8_t>(0x40 | p.size() / 4);
  p[8] = 64;
  p[9] = protocol;
  std::memcpy(p.data() + 12, src.ip.data(), 4);
  std::memcpy(p.data() + 16, dst.ip.data(), 4);
  std::copy(ip_options.begin(), ip_options.end(), p.begin() + 20);
  p.insert(p.end(), l4.begin(), l4.end());
  Put16(p, 2, static_cast<uint16_t>(p.size()));
  Put16(p, 10, RefIpChecksum(p));
  Put16(p, L4Checksum(p), RefL4Checksum(p));
  return p;
}

Bytes Tcp(const Endpoint4& src, const Endpoint4& dst, uint8_t flags, const Bytes& payload = {},
          const Bytes& options = {}, const Bytes& ip_options = {}) {
  Bytes t(20 + options.size());
  Put16(t, 0, src.port);
  Put16(t, 2, dst.port);
  Put16(t, 4, 0x1234);  // sequence number 0x12345678
  Put16(t, 6, 0x5678);
  if (flags & kA) Put16(t, 8, 0x0abc), Put16(t, 10, 0xdef0);
  t[12] = static_cast<uint8_t>(t.size() / 4 << 4);
  t[13] = flags;
  Put16(t, 14, 64240);
  std::copy(options.begin(), options.end(), t.begin() + 20);
  t.insert(t.end(), payload.begin(), payload.end());
  return Ip(kTcp, src, dst, t, ip_options);
}

Bytes Udp(const Endpoint4& src, const Endpoint4& dst, const Bytes& payload, bool checksum = true) {
  Bytes u(8);
  Put16(u, 0, src.port);
  Put16(u, 2, dst.port);
  Put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  Bytes p = Ip(kUdp, src, dst, u, {});
  if (!checksum) Put16(p, L4Checksum(p), 0);
  return p;
}

const Bytes kMssSyn = {2, 4, 0x05, 0xb4, 4, 2, 1, 3, 3, 7};  // MSS 1460, SACK permitted, NOP, wscale 7
const Bytes kOddMssSyn = {1, 2, 4, 0x05, 0xb4, 1, 1, 1};     // MSS at an odd offset

Endpoint4 Src(const Bytes& p) { return {{p[12], p[13], p[14], p[15]}, Get16(p, Ihl(p))}; }
Endpoint4 Dst(const Bytes& p) { return {{p[16], p[17], p[18], p[19]}, Get16(p, Ihl(p) + 2)}; }
std::string Str(const Endpoint4& e) {
  return std::to_string(e.ip[0]) + "." + std::to_string(e.ip[1]) + "." + std::to_string(e.ip[2]) + "." +
         std::to_string(e.ip[3]) + ":" + std::to_string(e.port);
}

// The packet went from `src` to `dst` and both its checksums are what summing it from scratch gives.
void ExpectPacket(const Bytes& p, const Endpoint4& src, const Endpoint4& dst) {
  EXPECT_EQ(Str(Src(p)), Str(src));
  EXPECT_EQ(Str(Dst(p)), Str(dst));
  EXPECT_EQ(Get16(p, 10), RefIpChecksum(p));
  EXPECT_EQ(Get16(p, L4Checksum(p)), RefL4Checksum(p));
}

uint16_t Mss(const Bytes& p) {
  size_t t = Ihl(p), end = t + size_t(p[t + 12] >> 4) * 4;
  for (size_t i = t + 20; i < end && p[i] != 0;) {
    if (p[i] == 1) {
      ++i;
    } else if (p[i] == 2) {
      return Get16(p, i + 2);
    } else {
      i += p[i + 1];
    }
  }
  return 0;
}

class FlowNatTest : public ::testing::Test {
 protected:
  static NatConfig Config() {
    NatConfig c;
    c.host = kHost;
    c.peer = kPeer;
    c.listen_port = kListen;
    c.tunnel = kTunnelIp;
    c.tunnel_mss = 1380;
    return c;
  }
  explicit FlowNatTest(NatConfig c = Config()) : nat_(c, [this] { return now_; }) {}

  FlowNat::Outcome Device(Bytes& p, bool partial = false) { return nat_.FromDevice(p, partial); }
  FlowNat::Outcome Tunnel(Bytes& p) { return nat_.FromTunnel(p); }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  FlowNat nat_;
};

TEST_F(FlowNatTest, RedirectedTcpReachesTheListenerAndItsAnswersReachTheApp) {
  FlowKey key{kTcp, kApp, kServer};
  Bytes syn = Tcp(kApp, kServer, kS, {}, kMssSyn);
  auto first = Device(syn);
  ASSERT_EQ(first.verdict, FlowNat::Verdict::kUnknown);
  EXPECT_EQ(first.key, key);
  uint64_t id = nat_.Open(key, FlowPath::kRedirect);
  ASSERT_NE(id, 0u);

  struct Case {
    const char* name;
    Bytes packet;
    bool to_app;
  };
  Endpoint4 peer;  // learnt from the SYN
  Case cases[] = {
      {"SYN with options", Tcp(kApp, kServer, kS, {}, kMssSyn), false},
      {"SYN-ACK", Tcp({kHost, kListen}, {kPeer, 0}, kS | kA, {}, {2, 4, 0xff, 0xd7}), true},
      {"data", Tcp(kApp, kServer, kA, Bytes(1000, 0x5a)), false},
      {"odd-sized data", Tcp(kApp, kServer, kA, Bytes(333, 0xa5)), false},
      {"answer data", Tcp({kHost, kListen}, {kPeer, 0}, kA, Bytes(77, 0x11)), true},
      {"IPv4 options", Tcp(kApp, kServer, kA, {1, 2, 3}, {}, {0x94, 4, 0, 0, 1, 1, 1, 0}), false},
      {"FIN", Tcp(kApp, kServer, kF | kA), false},
      {"answer FIN", Tcp({kHost, kListen}, {kPeer, 0}, kF | kA), true},
      {"RST", Tcp(kApp, kServer, kR), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.to_app) {  // the listener answers the peer port the SYN was given
      Put16(c.packet, Ihl(c.packet) + 2, peer.port);
      Put16(c.packet, L4Checksum(c.packet), RefL4Checksum(c.packet));
    }
    size_t payload = c.packet.size() - Ihl(c.packet) - size_t(c.packet[Ihl(c.packet) + 12] >> 4) * 4;
    auto out = Device(c.packet);
    ASSERT_EQ(out.verdict, FlowNat::Verdict::kToDevice);
    EXPECT_EQ(out.session, id);
    EXPECT_EQ(out.key, key);
    EXPECT_EQ(out.to_app, c.to_app);
    EXPECT_EQ(out.payload, payload);
    EXPECT_EQ(out.payload_offset, c.packet.size() - payload);
    if (c.to_app) {
      ExpectPacket(c.packet, kServer, kApp);
      continue;
    }
    if (peer.port == 0) peer = Src(c.packet);
    ExpectPacket(c.packet, peer, {kHost, kListen});
    EXPECT_EQ(peer.ip, kPeer);
  }
  EXPECT_EQ(nat_.Redirected(peer.port), key);
  EXPECT_EQ(Mss(cases[0].packet), 1460) << "only tunnel flows are clamped";
}

TEST_F(FlowNatTest, MalformedFragmentedAndForeignPacketsAreDropped) {
  ASSERT_NE(nat_.Open({kUdp, kApp, kGame}, FlowPath::kTunnel), 0u);
  Bytes udp = Udp(kApp, kGame, {1, 2, 3, 4});
  auto edit = [](Bytes p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes icmp = udp;
  icmp[9] = 1;
  Bytes long_total = udp;
  Put16(long_total, 2, static_cast<uint16_t>(udp.size() + 1));
  Case cases[] = {
      {"empty", {}},
      {"IPv6", edit(udp, 0, 0x60)},
      {"IHL below 5", edit(udp, 0, 0x44)},
      {"IHL past the packet", edit(udp, 0, 0x4f)},
      {"total length past the buffer", long_total},
      {"total length below the header", edit(udp, 3, 19)},
      {"more fragments", edit(udp, 6, 0x20)},
      {"fragment offset", edit(udp, 7, 0x01)},
      {"ICMP", icmp},
      {"UDP length past the packet", edit(udp, 25, 13)},
      {"UDP length below 8", edit(udp, 25, 7)},
      {"TCP data offset below 5", edit(Tcp(kApp, kServer, kS), 32, 0x40)},
      {"TCP data offset past the packet", edit(Tcp(kApp, kServer, kS), 32, 0x60)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes copy = c.packet;
    EXPECT_EQ(Device(copy).verdict, FlowNat::Verdict::kDrop);
    EXPECT_EQ(Tunnel(copy).verdict, FlowNat::Verdict::kDrop);
    EXPECT_EQ(copy, c.packet) << "a dropped packet is left as it came";
  }
  for (size_t n = 0; n < udp.size(); ++n) {  // every truncation, in a buffer of exactly that size
    Bytes cut(udp.begin(), udp.begin() + static_cast<long>(n));
    EXPECT_EQ(Device(cut).verdict, FlowNat::Verdict::kDrop) << n;
  }
  Bytes padded = udp;  // bytes after the total length (a padded frame) are not the packet's
  padded.resize(udp.size() + 6, 0xee);
  EXPECT_EQ(Device(padded).verdict, FlowNat::Verdict::kToTunnel);
  EXPECT_EQ(Bytes(padded.begin() + static_cast<long>(udp.size()), padded.end()), Bytes(6, 0xee));
}

TEST_F(FlowNatTest, OnlyUdpAndABareSynStartAFlowAndOtherTcpCanBeReset) {
  Bytes udp = Udp(kApp, kGame, {9});
  auto u = Device(udp);
  EXPECT_EQ(u.verdict, FlowNat::Verdict::kUnknown);
  EXPECT_EQ(u.key, (FlowKey{kUdp, kApp, kGame}));
  EXPECT_EQ(u.payload, 1u);
  EXPECT_EQ(u.payload_offset, 28u);
  Bytes syn = Tcp(kApp, kServer, kS);
  EXPECT_EQ(Device(syn).verdict, FlowNat::Verdict::kUnknown);
  for (uint8_t flags : {uint8_t(kA), uint8_t(kS | kA), uint8_t(kF | kA), uint8_t(kR), uint8_t(kS | kF)}) {
    Bytes p = Tcp(kApp, kServer, flags, {1, 2, 3});
    EXPECT_EQ(Device(p).verdict, FlowNat::Verdict::kDrop) << int(flags);
  }
  EXPECT_EQ(nat_.Size(), 0u);
  Bytes listener = Tcp({kHost, kListen}, {kPeer, 1234}, kA);  // an answer no session owns
  EXPECT_EQ(Device(listener).verdict, FlowNat::Verdict::kDrop);

  Bytes rst(64);
  Bytes data = Tcp(kApp, kServer, kA, {1, 2, 3});
  ASSERT_EQ(BuildTcpReset(data, rst), 40u);
  rst.resize(40);
  ExpectPacket(rst, kServer, kApp);
  EXPECT_EQ(rst[33], kR);
  EXPECT_EQ(Bytes(rst.begin() + 24, rst.begin() + 28), Bytes(data.begin() + 28, data.begin() + 32)) << "seq = ack";
  rst.assign(64, 0);
  Bytes syn_data = Tcp(kApp, kServer, kS, {7, 7});
  ASSERT_EQ(BuildTcpReset(syn_data, rst), 40u);
  rst.resize(40);
  ExpectPacket(rst, kServer, kApp);
  EXPECT_EQ(rst[33], kR | kA);
  EXPECT_EQ(Get16(rst, 30), 0x5678 + 3) << "acknowledges the SYN and its two bytes";
  Bytes reset = Tcp(kApp, kServer, kR | kA);
  EXPECT_EQ(BuildTcpReset(reset, rst), 0u);
  EXPECT_EQ(BuildTcpReset(udp, rst), 0u);
  EXPECT_EQ(BuildTcpReset(data, std::span<uint8_t>(rst).first(39)), 0u);
}

TEST_F(FlowNatTest, ASourcePortReusedTowardsAnotherDestinationIsANewFlow) {
  FlowKey live{kTcp, kApp, kServer}, reused{kTcp, kApp, {{198, 51, 100, 7}, 80}};
  uint64_t a = nat_.Open(live, FlowPath::kRedirect);
  Bytes syn = Tcp(kApp, reused.dst, kS);
  EXPECT_EQ(Device(syn).verdict, FlowNat::Verdict::kUnknown);
  uint64_t b = nat_.Open(reused, FlowPath::kRedirect);
  ASSERT_NE(b, 0u);
  ASSERT_NE(a, b);
  Bytes pa = Tcp(kApp, kServer, kA, {1}), pb = Tcp(kApp, reused.dst, kA, {2});
  auto oa = Device(pa);
  auto ob = Device(pb);
  EXPECT_EQ(oa.session, a);
  EXPECT_EQ(ob.session, b);
  ASSERT_NE(Src(pa).port, Src(pb).port);
  EXPECT_EQ(nat_.Redirected(Src(pa).port), live);
  EXPECT_EQ(nat_.Redirected(Src(pb).port), reused);
  nat_.Close(b);
  Bytes again = Tcp(kApp, kServer, kA, {3});
  EXPECT_EQ(Device(again).session, a);
  EXPECT_EQ(Src(again), Src(pa));
}

TEST_F(FlowNatTest, TunnelTcpKeepsTheAppPortAndClampsTheMssBothWays) {
  FlowKey key{kTcp, kApp, kServer};
  uint64_t id = nat_.Open(key, FlowPath::kTunnel);
  ASSERT_NE(id, 0u);
  for (const Bytes& options : {kMssSyn, kOddMssSyn}) {
    Bytes syn = Tcp(kApp, kServer, kS, {}, options);
    auto out = Device(syn);
    ASSERT_EQ(out.verdict, FlowNat::Verdict::kToTunnel);
    EXPECT_EQ(out.session, id);
    ExpectPacket(syn, {kTunnelIp, kApp.port}, kServer);
    EXPECT_EQ(Mss(syn), 1380);
  }
  Bytes small = Tcp(kApp, kServer, kS, {}, {2, 4, 0x02, 0x00});  // 512 stays
  Device(small);
  EXPECT_EQ(Mss(small), 512);
  ExpectPacket(small, {kTunnelIp, kApp.port}, kServer);

  Bytes synack = Tcp(kServer, {kTunnelIp, kApp.port}, kS | kA, {}, kOddMssSyn);
  auto back = Tunnel(synack);
  ASSERT_EQ(back.verdict, FlowNat::Verdict::kToDevice);
  EXPECT_TRUE(back.to_app);
  EXPECT_EQ(back.key, key);
  ExpectPacket(synack, kServer, kApp);
  EXPECT_EQ(Mss(synack), 1380);
  Bytes data = Tcp(kServer, {kTunnelIp, kApp.port}, kA, Bytes(1380, 3));
  EXPECT_EQ(Tunnel(data).verdict, FlowNat::Verdict::kToDevice);
  ExpectPacket(data, kServer, kApp);

  Bytes stranger = Tcp(kGame, {kTunnelIp, kApp.port}, kA);  // another remote on the same port
  EXPECT_EQ(Tunnel(stranger).verdict, FlowNat::Verdict::kDrop);
  Bytes other_port = Tcp(kServer, {kTunnelIp, 40001}, kA);
  EXPECT_EQ(Tunnel(other_port).verdict, FlowNat::Verdict::kDrop);
  Bytes not_ours = Tcp(kServer, {{10, 7, 0, 3}, kApp.port}, kA);
  EXPECT_EQ(Tunnel(not_ours).verdict, FlowNat::Verdict::kDrop);

  // The same app port towards another server needs a port of its own.
  FlowKey second{kTcp, kApp, kGame};
  ASSERT_NE(nat_.Open(second, FlowPath::kTunnel), 0u);
  Bytes p = Tcp(kApp, kGame, kS);
  Device(p);
  EXPECT_NE(Src(p).port, kApp.port);
  ExpectPacket(p, {kTunnelIp, Src(p).port}, kGame);
}

TEST_F(FlowNatTest, TunnelUdpIsFullConePerAppSocket) {
  FlowKey first{kUdp, kApp, kGame}, second{kUdp, kApp, {{203, 0, 113, 10}, 27016}};
  uint64_t a = nat_.Open(first, FlowPath::kTunnel), b = nat_.Open(second, FlowPath::kTunnel);
  ASSERT_TRUE(a && b && a != b);
  Bytes pa = Udp(kApp, kGame, Bytes(64, 1)), pb = Udp(kApp, second.dst, Bytes(65, 2), false);
  EXPECT_EQ(Device(pa).verdict, FlowNat::Verdict::kToTunnel);
  EXPECT_EQ(Device(pb).verdict, FlowNat::Verdict::kToTunnel);
  ExpectPacket(pa, {kTunnelIp, kApp.port}, kGame);
  EXPECT_EQ(Str(Src(pb)), Str({kTunnelIp, kApp.port})) << "one port for the socket";
  EXPECT_EQ(Get16(pb, 26), 0) << "no checksum stays none";

  Bytes from_game = Udp(kGame, {kTunnelIp, kApp.port}, {5});
  auto ra = Tunnel(from_game);
  EXPECT_EQ(ra.session, a);
  ExpectPacket(from_game, kGame, kApp);
  Endpoint4 third{{198, 51, 100, 1}, 5000};  // a remote the app never sent to
  Bytes from_third = Udp(third, {kTunnelIp, kApp.port}, {6, 6});
  auto rc = Tunnel(from_third);
  ASSERT_EQ(rc.verdict, FlowNat::Verdict::kToDevice);
  EXPECT_EQ(rc.key, (FlowKey{kUdp, kApp, third}));
  EXPECT_TRUE(rc.session == a || rc.session == b);
  EXPECT_EQ(rc.payload, 2u);
  ExpectPacket(from_third, third, kApp);

  nat_.Close(b);
  Bytes again = Udp(third, {kTunnelIp, kApp.port}, {7});
  EXPECT_EQ(Tunnel(again).session, a) << "the port lives while a flow of the socket does";
  nat_.Close(a);
  Bytes late = Udp(kGame, {kTunnelIp, kApp.port}, {8});
  EXPECT_EQ(Tunnel(late).verdict, FlowNat::Verdict::kDrop);
  EXPECT_EQ(nat_.Size(), 0u);
}

TEST_F(FlowNatTest, AUdpChecksumThatComesToZeroIsSentAsAllOnes) {
  FlowKey key{kUdp, kApp, kGame};
  ASSERT_NE(nat_.Open(key, FlowPath::kTunnel), 0u);
  // The payload word that makes the translated datagram's sum all ones, so its checksum computes to 0.
  Bytes probe = Udp(kApp, kGame, {0, 0});
  Device(probe);
  Put16(probe, 26, 0);
  uint32_t rest = Sum(probe.data() + 20, probe.size() - 20, RefPseudoSum(probe));
  auto word = static_cast<uint16_t>(~rest);
  Bytes p = Udp(kApp, kGame, {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)});
  ASSERT_EQ(Device(p).verdict, FlowNat::Verdict::kToTunnel);
  EXPECT_EQ(Get16(p, 26), 0xffff);
  ExpectPacket(p, {kTunnelIp, kApp.port}, kGame);
}

TEST_F(FlowNatTest, DatagramSessionsHandThePayloadOverUntouched) {
  FlowKey key{kUdp, kApp, {{8, 8, 8, 8}, 53}};
  uint64_t id = nat_.Open(key, FlowPath::kDatagram);
  ASSERT_NE(id, 0u);
  Bytes q = Udp(kApp, key.dst, Bytes(30, 0x42)), copy = q;
  auto out = Device(q);
  EXPECT_EQ(out.verdict, FlowNat::Verdict::kDatagram);
  EXPECT_EQ(out.session, id);
  EXPECT_EQ(out.payload_offset, 28u);
  EXPECT_EQ(out.payload, 30u);
  EXPECT_EQ(q, copy);
  EXPECT_EQ(nat_.Open(key, FlowPath::kDatagram), id) << "opening again names the same session";
  EXPECT_EQ(nat_.Open(key, FlowPath::kTunnel), 0u);
}

TEST_F(FlowNatTest, APartialChecksumFollowsTheAddressesOnly) {
  // As an offloading device hands it over: the field holds the pseudo-header sum, not complemented.
  auto partial = [](Bytes p) {
    Put16(p, L4Checksum(p), RefPseudoSum(p));
    return p;
  };
  nat_.Open({kTcp, kApp, kServer}, FlowPath::kRedirect);
  nat_.Open({kTcp, kApp, kGame}, FlowPath::kTunnel);
  nat_.Open({kUdp, kApp, kGame}, FlowPath::kTunnel);
  for (Bytes p : {partial(Tcp(kApp, kServer, kA, Bytes(999, 1))), partial(Tcp(kApp, kGame, kS, {}, kOddMssSyn)),
                  partial(Udp(kApp, kGame, Bytes(100, 2)))}) {
    ASSERT_NE(Device(p, true).verdict, FlowNat::Verdict::kDrop);
    EXPECT_EQ(Get16(p, 10), RefIpChecksum(p));
    EXPECT_EQ(Get16(p, L4Checksum(p)), RefPseudoSum(p));
  }
}

TEST_F(FlowNatTest, SessionsEndWithTheirFlowAndIdleTime) {
  struct Case {
    const char* name;
    uint8_t protocol;
    std::vector<std::pair<uint8_t, bool>> flags;  // TCP flags, from the app
    std::chrono::seconds alive, gone;             // still there after `alive` idle, gone after `gone`
  };
  Case cases[] = {
      {"SYN unanswered", kTcp, {{kS, true}}, 29s, 30s},
      {"established", kTcp, {{kS, true}, {kS | kA, false}, {kA, true}}, 7199s, 7200s},
      {"FIN one way", kTcp, {{kS, true}, {kS | kA, false}, {kF | kA, true}}, 7199s, 7200s},
      {"FIN both ways", kTcp, {{kS, true}, {kS | kA, false}, {kF | kA, true}, {kF | kA, false}}, 9s, 10s},
      {"RST from the app", kTcp, {{kS, true}, {kS | kA, false}, {kR, true}}, 9s, 10s},
      {"RST from the far end", kTcp, {{kS, true}, {kR | kA, false}}, 9s, 10s},
      {"UDP", kUdp, {{0, true}, {0, false}}, 59s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowKey key{c.protocol, kApp, kGame};
    uint64_t id = nat_.Open(key, FlowPath::kTunnel);
    ASSERT_NE(id, 0u);
    for (auto [flags, from_app] : c.flags) {
      now_ += 1s;
      Bytes p = c.protocol == kUdp ? (from_app ? Udp(kApp, kGame, {1}) : Udp(kGame, {kTunnelIp, kApp.port}, {1}))
                                   : (from_app ? Tcp(kApp, kGame, flags) : Tcp(kGame, {kTunnelIp, kApp.port}, flags));
      ASSERT_NE((from_app ? Device(p) : Tunnel(p)).verdict, FlowNat::Verdict::kDrop);
    }
    now_ += c.alive;
    EXPECT_TRUE(nat_.Expire().empty());
    EXPECT_EQ(nat_.Size(), 1u);
    now_ += c.gone - c.alive;
    EXPECT_EQ(nat_.Expire(), std::vector<uint64_t>{id});
    EXPECT_EQ(nat_.Size(), 0u);
  }
}

TEST_F(FlowNatTest, APacketOfAnExpiredFlowFindsNoSession) {
  uint64_t tcp = nat_.Open({kTcp, kApp, kServer}, FlowPath::kRedirect);
  uint64_t udp = nat_.Open({kUdp, kApp, kGame}, FlowPath::kTunnel);
  now_ += 2h;  // past every idle time-out, with no Expire call in between
  Bytes data = Tcp(kApp, kServer, kA, {1});
  EXPECT_EQ(Device(data).verdict, FlowNat::Verdict::kDrop);
  Bytes answer = Udp(kGame, {kTunnelIp, kApp.port}, {1});
  EXPECT_EQ(Tunnel(answer).verdict, FlowNat::Verdict::kDrop);
  Bytes datagram = Udp(kApp, kGame, {1});
  EXPECT_EQ(Device(datagram).verdict, FlowNat::Verdict::kUnknown);
  auto gone = nat_.Expire();
  std::sort(gone.begin(), gone.end());
  std::vector<uint64_t> both{tcp, udp};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(gone, both);
  EXPECT_EQ(nat_.Size(), 0u);
}

TEST_F(FlowNatTest, ASynOnTheTupleOfAClosingFlowStartsANewOne) {
  FlowKey key{kTcp, kApp, kServer};
  uint64_t old = nat_.Open(key, FlowPath::kRedirect);
  Bytes rst = Tcp(kApp, kServer, kR);
  Device(rst);
  uint16_t old_port = Src(rst).port;
  Bytes syn = Tcp(kApp, kServer, kS);
  EXPECT_EQ(Device(syn).verdict, FlowNat::Verdict::kUnknown);
  EXPECT_EQ(nat_.Expire(), std::vector<uint64_t>{old});
  uint64_t fresh = nat_.Open(key, FlowPath::kRedirect);
  ASSERT_NE(fresh, 0u);
  EXPECT_NE(fresh, old);
  Device(syn);
  EXPECT_NE(Src(syn).port, old_port) << "the listener may still hold the old port in TIME_WAIT";
  nat_.Close(old);  // a stale id is ignored
  EXPECT_EQ(nat_.Size(), 1u);
}

class SmallFlowNatTest : public FlowNatTest {
 protected:
  static NatConfig Small() {
    NatConfig c = Config();
    c.redirect_port_min = 2000, c.redirect_port_max = 2002;
    c.tunnel_port_min = 3000, c.tunnel_port_max = 3001;
    c.max_flows = 5;
    return c;
  }
  SmallFlowNatTest() : FlowNatTest(Small()) {}
  static FlowKey To(uint8_t protocol, uint8_t host) { return {protocol, kApp, {{198, 51, 100, host}, 80}}; }
};

TEST_F(SmallFlowNatTest, PortsRotateRunOutAndTheCapHoldsLiveFlows) {
  auto peer_port = [&](const FlowKey& key) {
    Bytes p = Tcp(key.src, key.dst, kS);
    Device(p);
    return Src(p).port;
  };
  // A freed port comes back only once the others have had their turn.
  nat_.Close(nat_.Open(To(kTcp, 1), FlowPath::kRedirect));
  nat_.Close(nat_.Open(To(kTcp, 2), FlowPath::kRedirect));
  ASSERT_NE(nat_.Open(To(kTcp, 3), FlowPath::kRedirect), 0u);
  ASSERT_NE(nat_.Open(To(kTcp, 4), FlowPath::kRedirect), 0u);
  ASSERT_NE(nat_.Open(To(kTcp, 5), FlowPath::kRedirect), 0u);
  EXPECT_EQ(peer_port(To(kTcp, 3)), 2002);
  EXPECT_EQ(peer_port(To(kTcp, 4)), 2000);
  EXPECT_EQ(peer_port(To(kTcp, 5)), 2001);
  EXPECT_EQ(nat_.Redirected(2000), To(kTcp, 4));
  EXPECT_EQ(nat_.Open(To(kTcp, 6), FlowPath::kRedirect), 0u) << "no redirect port left";

  // The app's port 40000 is out of the tunnel range: the cursor hands out 3000, 3001, then nothing.
  ASSERT_NE(nat_.Open(To(kTcp, 7), FlowPath::kTunnel), 0u);
  ASSERT_NE(nat_.Open(To(kTcp, 8), FlowPath::kTunnel), 0u);
  EXPECT_EQ(nat_.Size(), 5u);
  EXPECT_EQ(nat_.Open(To(kUdp, 9), FlowPath::kDatagram), 0u) << "the table is full of live flows";
  EXPECT_TRUE(nat_.Expire().empty());

  now_ += 20s;  // no SYN was answered; a packet of flow 3 keeps it from being due with the others
  peer_port(To(kTcp, 3));
  now_ += 10s;
  EXPECT_NE(nat_.Open(To(kUdp, 9), FlowPath::kDatagram), 0u);
  EXPECT_EQ(nat_.Size(), 2u);
  EXPECT_EQ(nat_.Expire().size(), 4u) << "what Open made room with is reported";
  FlowKey own = To(kTcp, 10);
  own.src.port = 3001;
  ASSERT_NE(nat_.Open(own, FlowPath::kTunnel), 0u);
  EXPECT_EQ(peer_port(own), 3001) << "the app's own port where free";
}

TEST(FlowNatHelpers, ChecksumsAndBuiltDatagramsMatchTheReference) {
  Bytes data(1001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t n : std::initializer_list<size_t>{0, 1, 2, 7, 8, 9, 64, 1000, 1001}) {
    EXPECT_EQ(ChecksumAdd({data.data(), n}), Sum(data.data(), n)) << n;
  }
  EXPECT_EQ(ChecksumAdd({data.data() + 8, 992}, ChecksumAdd({data.data(), 8})), Sum(data.data(), 1000));
  EXPECT_EQ(ChecksumFold(0x1fffe), 0);
  EXPECT_EQ(ChecksumFold(0x1234), 0xedcb);

  Bytes out(100);
  Bytes payload = {1, 2, 3, 4, 5};
  ASSERT_EQ(BuildUdp4(kGame, kApp, payload, out), 33u);
  out.resize(33);
  ExpectPacket(out, kGame, kApp);
  Bytes by_hand = Udp(kGame, kApp, payload);
  by_hand[6] = 0x40;  // don't fragment
  Put16(by_hand, 10, RefIpChecksum(by_hand));
  EXPECT_EQ(out, by_hand);
  EXPECT_EQ(BuildUdp4(kGame, kApp, payload, std::span<uint8_t>(out).first(32)), 0u);
}

}  // namespace
}  // namespace corvex::tun
