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

// Flows to the tunnel either terminated (kernel listener, then the endpoint's stack) or as packets.
class TunInboundPaths : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(TunInbound, TunInboundPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Packets" : "Terminated"; });

TEST_P(TunInboundPaths, ProcessInNamespaceReachesTunnelAndDirectTargets) {
  const bool packets = GetParam();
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
  dispatcher.packets = packets;
  TunInboundOptions to;
  to.tag = "tun-in";
  to.interface_name = "zttun" + std::to_string(getpid() % 100000);
  to.address = {"172.19.0.1/30"};
  to.mtu = 1500;
  tun::TunInbound in(io, dispatcher, to, std::make_unique<NamespacedTun>(ns), nullptr, {}, ep.Packets());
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
  if (packets) {
    EXPECT_EQ(in.UdpFlowCount(), 0u) << "tunnel datagrams never reach the engine's UDP flows";
    EXPECT_GE(dispatcher.tracker.Count(), 1u) << "packet flows are tracked";
  } else {
    EXPECT_EQ(in.UdpFlowCount(), 1u);
  }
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
