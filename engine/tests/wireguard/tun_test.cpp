// The TUN inbound in a network namespace made by the test: a process there reaches the relay's server
// through TUN -> wg-ep and a server of this process through TUN -> direct. A small dispatcher stands in
// for the engine's router (tunnel network -> wg-ep, anything else -> direct).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "relay_fixture.h"
#include "tun/capture_nat.h"
#include "tun/tun_inbound.h"
#include "tun_fixture.h"
#include "wireguard/endpoint.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
namespace asio = boost::asio;
using testing::NamespacedTun;
using testing::TestDispatcher;
using zt::relay::Relay;
using zt::relay::RunCommand;

// The one's-complement sums of a packet's IPv4 header and of its TCP/UDP segment with the pseudo header:
// both 0xffff when the checksums are right.
std::pair<uint16_t, uint16_t> ChecksumSums(const std::vector<uint8_t>& p) {
  auto sum = [](const uint8_t* d, size_t n, uint32_t s) {
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(d[i] << 8 | d[i + 1]);
    if (n & 1) s += uint32_t(d[n - 1]) << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
  };
  size_t h = size_t(p[0] & 15) * 4, len = p.size() - h;
  uint32_t pseudo = sum(p.data() + 12, 8, 0) + p[9] + uint32_t(len);
  return {sum(p.data(), h, 0), sum(p.data() + h, len, pseudo)};
}

// Fills in correct checksums, as the system's stack sends them.
std::vector<uint8_t> WithChecksums(std::vector<uint8_t> p) {
  size_t h = size_t(p[0] & 15) * 4, at = h + (p[9] == 6 ? 16 : 6);
  p[10] = p[11] = p[at] = p[at + 1] = 0;
  auto [ip, l4] = ChecksumSums(p);
  p[10] = uint8_t(~ip >> 8), p[11] = uint8_t(~ip);
  p[at] = uint8_t(~l4 >> 8), p[at + 1] = uint8_t(~l4);
  return p;
}

const std::pair<uint16_t, uint16_t> kRight{0xffff, 0xffff};

TEST(CaptureNat, RewritesToTheStackAndBack) {
  tun::CaptureNat nat({10, 0, 0, 2}, 1, 1);
  // A UDP packet 10.0.0.1:5000 -> 8.8.8.8:53 with a 4-byte payload.
  auto p = WithChecksums({0x45, 0, 0, 32, 0,    0,    0, 0,  64, 17, 0, 0, 10,  0,   0,   1,
                          8,    8, 8, 8,  0x13, 0x88, 0, 53, 0,  12, 0, 0, 'p', 'i', 'n', 'g'});
  ASSERT_TRUE(nat.Inbound(p));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.begin() + 20), (std::vector<uint8_t>{10, 0, 0, 2}));
  EXPECT_EQ(p[23], 1);
  EXPECT_EQ(ChecksumSums(p), kRight) << "checksums stay right";
  auto orig = nat.Original(17, tun::Endpoint4{{10, 0, 0, 1}, 5000});
  ASSERT_TRUE(orig);
  EXPECT_EQ(orig->port, 53);
  // The answer from the stack goes back with the original destination as its source.
  auto a = WithChecksums({0x45, 0, 0, 32, 0, 0, 0,    0,    64, 17, 0, 0, 10,  0,   0,   2,
                          10,   0, 0, 1,  0, 1, 0x13, 0x88, 0,  12, 0, 0, 'p', 'o', 'n', 'g'});
  ASSERT_TRUE(nat.Outbound(a));
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 12, a.begin() + 16), (std::vector<uint8_t>{8, 8, 8, 8}));
  EXPECT_EQ(a[21], 53);
  EXPECT_EQ(ChecksumSums(a), kRight);
  // A TCP SYN with an odd-length payload, and the stack's answer.
  auto syn = WithChecksums({0x45, 0,  0,    43,   0,    0,    0x40, 0,    64,   6, 0,   0,   10, 0, 0,
                            1,    93, 184,  216,  34,   0x9c, 0x40, 0x01, 0xbb, 0, 0,   0,   1,  0, 0,
                            0,    0,  0x50, 0x02, 0xff, 0xff, 0,    0,    0,    0, 'a', 'b', 'c'});
  ASSERT_TRUE(nat.Inbound(syn));
  EXPECT_EQ(ChecksumSums(syn), kRight);
  auto ack = WithChecksums({0x45, 0, 0,    40,   0, 0, 0x40, 0, 64, 6, 0, 0, 10,   0,    0,    2,    10, 0, 0, 1,
                            0,    1, 0x9c, 0x40, 0, 0, 0,    9, 0,  0, 0, 2, 0x50, 0x12, 0xff, 0xff, 0,  0, 0, 0});
  ASSERT_TRUE(nat.Outbound(ack));
  EXPECT_EQ(ack[12], 93);
  EXPECT_EQ(ChecksumSums(ack), kRight);
  // A UDP datagram without a checksum keeps none.
  auto bare = WithChecksums({0x45, 0, 0, 32, 0,    0,    0, 0,  64, 17, 0, 0, 10,  0,   0,   1,
                             8,    8, 8, 8,  0x13, 0x89, 0, 53, 0,  12, 0, 0, 'p', 'i', 'n', 'g'});
  bare[26] = bare[27] = 0;
  ASSERT_TRUE(nat.Inbound(bare));
  EXPECT_EQ(bare[26] | bare[27], 0);
  EXPECT_EQ(ChecksumSums(bare).first, 0xffff);
  std::vector<uint8_t> icmp = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0,
                               0,    1, 8, 8,  8, 8, 8, 0, 0,  0, 0, 0, 0,  0};
  EXPECT_FALSE(nat.Inbound(icmp));
}

TEST(TunInbound, ProcessInNamespaceReachesTunnelAndDirectTargets) {
  ZT_REQUIRE_NAMESPACES();
  Relay relay("u");
  ASSERT_TRUE(relay.ok()) << relay.error();
  auto key = wg::GeneratePrivateKey();
  ASSERT_TRUE(relay.AddPeer(wg::KeyToBase64(wg::PublicKey(key)), relay.DeviceIp()));
  std::string ns = "ztc" + std::to_string(getpid());
  RunCommand("ip netns del " + ns + " 2>/dev/null");
  ASSERT_EQ(RunCommand("ip netns add " + ns + " && echo ok").output, "ok\n");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  WireGuardEndpointOptions o;
  o.tag = "wg-ep";
  o.mtu = 1280;
  o.address = {relay.DeviceIp() + "/32"};
  o.private_key = wg::KeyToBase64(key);
  WireGuardPeerOptions peer;
  peer.address = relay.Env("RELAY_HOST");
  peer.port = static_cast<uint16_t>(std::stoi(relay.Env("RELAY_PORT")));
  peer.public_key = relay.Env("RELAY_PUBLIC_KEY");
  peer.allowed_ips = {"0.0.0.0/0"};
  o.peers = {peer};
  wg::WireGuardEndpoint ep(io, nullptr, o);
  ASSERT_TRUE(ep.Start().ok());

  // A direct target: a server of this process on the host side of the relay's link.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(relay.Env("RELAY_LINK_HOST_IP")), 0});
  uint16_t direct_port = acceptor.local_endpoint().port();
  acceptor.async_accept([](error_code ec, asio::ip::tcp::socket s) {
    if (ec) return;
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\ndirect-ok";
    asio::streambuf req;
    asio::read_until(s, req, "\r\n\r\n", ec);
    asio::write(s, asio::buffer(reply), ec);
  });

  TestDispatcher dispatcher(io, ep, asio::ip::make_network_v4(relay.Env("RELAY_TUNNEL_NET")));
  TunInboundOptions to;
  to.tag = "tun-in";
  to.interface_name = "zttun" + std::to_string(getpid() % 100000);
  to.address = {"172.19.0.1/30"};
  to.mtu = 1500;
  tun::TunInbound in(io, dispatcher, to, std::make_unique<NamespacedTun>(ns));
  in.SetUdpIdle(4s, 100ms);  // longer than nc lingers after the answer (-w2)
  auto st = in.Start();
  ASSERT_TRUE(st.ok()) << st.message();
  RunCommand("ip netns exec " + ns + " ip link set lo up");
  RunCommand("ip netns exec " + ns + " ip route add default dev " + in.InterfaceName());

  std::string via_wg = RunCommand("ip netns exec " + ns + " curl -s -m 15 -o /dev/null -w '%{http_code}' http://" +
                                  relay.TunnelIp() + "/generate_204")
                           .output;
  EXPECT_EQ(via_wg, "204");
  std::string direct = RunCommand("ip netns exec " + ns + " curl -s -m 15 http://" + relay.Env("RELAY_LINK_HOST_IP") +
                                  ":" + std::to_string(direct_port) + "/")
                           .output;
  EXPECT_EQ(direct, "direct-ok");
  std::string udp =
      RunCommand("echo hello-udp | ip netns exec " + ns + " timeout 5 nc -u -w2 " + relay.TunnelIp() + " 7").output;
  EXPECT_EQ(udp, "hello-udp\n");
  EXPECT_EQ(in.UdpFlowCount(), 1u);
  for (int i = 0; i < 200 && in.UdpFlowCount() > 0; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(in.UdpFlowCount(), 0u) << "an idle UDP flow is released with its sockets";

  in.Close();
  ep.Close();
  acceptor.close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  RunCommand("ip netns del " + ns);
}

}  // namespace
}  // namespace corvex
