// The TUN inbound in a network namespace made by the test: a process there reaches the relay's server
// through TUN -> wg-ep and a server of this process through TUN -> direct. A small dispatcher stands in
// for the engine's router (tunnel network -> wg-ep, anything else -> direct); it sends tunnel flows
// either through the endpoint's own stack (terminated) or into it as packets.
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

class TunInboundPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ZT_REQUIRE_NAMESPACES();
    relay_ = std::make_unique<Relay>(GetParam() ? "up" : "ut");
    ASSERT_TRUE(relay_->ok()) << relay_->error();
    auto key = wg::GeneratePrivateKey();
    ASSERT_TRUE(relay_->AddPeer(wg::KeyToBase64(wg::PublicKey(key)), relay_->DeviceIp()));
    ns_ = "ztc" + std::to_string(getpid()) + (GetParam() ? "p" : "t");
    RunCommand("ip netns del " + ns_ + " 2>/dev/null");
    ASSERT_EQ(RunCommand("ip netns add " + ns_ + " && echo ok").output, "ok\n");
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    WireGuardEndpointOptions o;
    o.tag = "wg-ep";
    o.mtu = 1280;
    o.address = {relay_->DeviceIp() + "/32"};
    o.private_key = wg::KeyToBase64(key);
    WireGuardPeerOptions peer;
    peer.address = relay_->Env("RELAY_HOST");
    peer.port = static_cast<uint16_t>(std::stoi(relay_->Env("RELAY_PORT")));
    peer.public_key = relay_->Env("RELAY_PUBLIC_KEY");
    peer.allowed_ips = {"0.0.0.0/0"};
    o.peers = {peer};
    ep_ = std::make_unique<wg::WireGuardEndpoint>(io_, nullptr, o);
    ASSERT_TRUE(ep_->Start().ok());

    dispatcher_ =
        std::make_unique<TestDispatcher>(io_, *ep_, asio::ip::make_network_v4(relay_->Env("RELAY_TUNNEL_NET")));
    dispatcher_->packets = GetParam();
    TunInboundOptions to;
    to.tag = "tun-in";
    to.interface_name = "zttun" + std::to_string(getpid() % 10000) + (GetParam() ? "p" : "t");
    to.address = {"172.19.0.1/30"};
    to.mtu = 1500;
    in_ = std::make_unique<tun::TunInbound>(io_, *dispatcher_, to, std::make_unique<NamespacedTun>(ns_), nullptr,
                                            std::vector<std::string>{}, ep_->Packets());
    in_->SetUdpIdle(4s, 100ms);  // longer than nc lingers after the answer (-w2)
    auto st = in_->Start();
    ASSERT_TRUE(st.ok()) << st.message();
    RunCommand("ip netns exec " + ns_ + " ip link set lo up");
    RunCommand("ip netns exec " + ns_ + " ip route add default dev " + in_->InterfaceName());
  }

  void TearDown() override {
    if (in_) in_->Close();
    if (ep_) ep_->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    if (!ns_.empty()) RunCommand("ip netns del " + ns_);
  }

  // A server of this process on the host side of the relay's link (reached through the direct route)
  // that answers every connection with `body`.
  uint16_t ServeDirect(std::string body) {
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address(relay_->Env("RELAY_LINK_HOST_IP")), 0));
    auto reply = std::make_shared<std::string>("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                               "\r\n\r\n" + body);
    AcceptDirect(reply);
    return acceptor_->local_endpoint().port();
  }
  void AcceptDirect(std::shared_ptr<std::string> reply) {
    acceptor_->async_accept([this, reply](error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      std::thread([reply, s = std::move(s)]() mutable {
        error_code e;
        asio::streambuf req;
        asio::read_until(s, req, "\r\n\r\n", e);
        asio::write(s, asio::buffer(*reply), e);
      }).detach();
      AcceptDirect(reply);
    });
  }
  std::string InNs(const std::string& command) { return RunCommand("ip netns exec " + ns_ + " " + command).output; }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Relay> relay_;
  std::string ns_;
  std::unique_ptr<wg::WireGuardEndpoint> ep_;
  std::unique_ptr<TestDispatcher> dispatcher_;
  std::unique_ptr<tun::TunInbound> in_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
};

INSTANTIATE_TEST_SUITE_P(TunInbound, TunInboundPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Packets" : "Terminated"; });

TEST_P(TunInboundPaths, ProcessInNamespaceReachesTunnelAndDirectTargets) {
  uint16_t port = ServeDirect("direct-ok");
  EXPECT_EQ(InNs("curl -s -m 15 -o /dev/null -w '%{http_code}' http://" + relay_->TunnelIp() + "/generate_204"), "204");
  EXPECT_EQ(InNs("curl -s -m 15 http://" + relay_->Env("RELAY_LINK_HOST_IP") + ":" + std::to_string(port) + "/"),
            "direct-ok");
  EXPECT_EQ(
      RunCommand("echo hello-udp | ip netns exec " + ns_ + " timeout 5 nc -u -w2 " + relay_->TunnelIp() + " 7").output,
      "hello-udp\n");
  if (GetParam()) {
    EXPECT_EQ(in_->UdpFlowCount(), 0u) << "tunnel datagrams never reach the engine's UDP flows";
    EXPECT_GE(dispatcher_->tracker.Count(), 1u) << "packet flows are tracked";
  } else {
    EXPECT_EQ(in_->UdpFlowCount(), 1u);
  }
  for (int i = 0; i < 200 && in_->UdpFlowCount() > 0; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(in_->UdpFlowCount(), 0u) << "an idle UDP flow is released with its sockets";
}

// A game's datagrams through the tunnel while a bulk download runs on the direct path: the download
// arrives whole and the game keeps getting its answers.
TEST_P(TunInboundPaths, GameDatagramsKeepFlowingBesideADirectDownload) {
  constexpr size_t kBody = 32 << 20;
  uint16_t port = ServeDirect(std::string(kBody, 'x'));
  std::string url = "http://" + relay_->Env("RELAY_LINK_HOST_IP") + ":" + std::to_string(port) + "/";
  std::string download;
  std::thread bulk([&] { download = InNs("curl -s -m 60 -o /dev/null -w '%{size_download}' " + url); });
  // 300 datagrams 5 ms apart, each waiting up to 1 s for its echo; prints how many came back.
  std::string game = InNs(
      "/usr/bin/python3 -c \"import socket,time\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(1); n=0\n"
      "for i in range(300):\n"
      "  s.sendto(b'g%d'%i,('" +
      relay_->TunnelIp() +
      "',7))\n"
      "  try:\n"
      "    n+= s.recv(64)==b'g%d'%i\n"
      "  except OSError: pass\n"
      "  time.sleep(0.005)\n"
      "print(n)\"");
  bulk.join();
  EXPECT_EQ(download, std::to_string(kBody));
  ASSERT_FALSE(game.empty());
  EXPECT_GE(std::stoi(game), 285) << "the game's datagrams are answered while the download runs";
}

}  // namespace
}  // namespace corvex
