// Our Device on a real UDP socket against wireguard-go in the relay's namespace, with raw IP packets
// (ICMP echo to the relay's tunnel address, answered by the relay's kernel).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <thread>

#include "relay_fixture.h"
#include "wg_fakes.h"
#include "wireguard/udp_bind.h"

namespace corvex::wg {
namespace {

using namespace std::chrono_literals;
using zt::relay::Relay;

// Computes the Internet checksum: big-endian 16-bit words are added, an odd last byte counts as
// the high half of a word, carries are folded back in, and the sum is inverted. The checksum field
// must be zero beforehand, and callers store the result high byte first.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The packet is 60 bytes long, so its total length fits in p[3] alone. More than 255 bytes would
// need p[2] as well.
std::vector<uint8_t> IcmpEcho(const std::string& src, const std::string& dst, uint16_t seq) {
  std::vector<uint8_t> p(20 + 8 + 32, 0x61);
  p[0] = 0x45, p[1] = 0, p[2] = 0, p[3] = static_cast<uint8_t>(p.size());
  p[4] = p[5] = 0, p[6] = 0x40, p[7] = 0, p[8] = 64, p[9] = 1, p[10] = p[11] = 0;
  auto s = boost::asio::ip::make_address_v4(src).to_bytes(), d = boost::asio::ip::make_address_v4(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // Taken after the addresses are copied in, because the IP header checksum covers them.
  uint16_t c = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  uint8_t* icmp = p.data() + 20;
  icmp[0] = 8, icmp[1] = 0, icmp[2] = icmp[3] = 0, icmp[4] = 0x12, icmp[5] = 0x34;
  icmp[6] = static_cast<uint8_t>(seq >> 8), icmp[7] = static_cast<uint8_t>(seq);
  // The ICMP checksum covers header and payload but no pseudo-header, and has to follow the
  // sequence number.
  c = Checksum(icmp, p.size() - 20);
  icmp[2] = static_cast<uint8_t>(c >> 8), icmp[3] = static_cast<uint8_t>(c);
  return p;
}

struct Endpoint {
  Endpoint(Relay& relay, Key private_key, Key psk = {}) {
    DeviceConfig config{private_key, 1280, {}};
    PeerConfig peer;
    // These values come from what the relay script printed, so the Relay passed in must have come
    // up.
    peer.public_key = *KeyFromBase64(relay.Env("RELAY_PUBLIC_KEY"));
    peer.preshared_key = psk;
    peer.allowed_ips = {*IpPrefix::Parse(relay.Env("RELAY_TUNNEL_NET"))};
    peer.endpoint = UdpEndpoint(boost::asio::ip::make_address(relay.Env("RELAY_HOST")),
                                static_cast<uint16_t>(std::stoi(relay.Env("RELAY_PORT"))));
    config.peers.push_back(peer);
    device = std::make_shared<Device>(config, bind, sink, clock);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(bind.Open(0).ok());
    bind.Run(device);
    thread = std::thread([this] { io.run(); });
  }
  // The loop thread uses the members, so it has to be joined before they are destroyed. Destroying
  // a joinable std::thread would also terminate the process.
  ~Endpoint() {
    bind.Close();
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is pending. It is optional so that the
  // destructor can release it early.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  UdpBind bind{io.get_executor()};
  SystemClock clock;
  testing::WaitSink sink;
  std::shared_ptr<Device> device;
  std::thread thread;
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from the function it stands in, so this must be called directly in SetUp,
    // before a relay is started.
    ZT_REQUIRE_NAMESPACES();
    relay_ = std::make_unique<Relay>("t");
    ASSERT_TRUE(relay_->ok()) << relay_->error();
  }
  std::unique_ptr<Relay> relay_;
};

TEST_F(Interop, HandshakeAndPingThroughWireguardGo) {
  Key priv = GeneratePrivateKey();
  ASSERT_TRUE(relay_->AddPeer(KeyToBase64(PublicKey(priv)), relay_->DeviceIp()));
  Endpoint ep(*relay_, priv);
  // Nothing waits for the handshake here, so packets sent before it completes must still get
  // through for all three replies to arrive.
  for (uint16_t seq = 1; seq <= 3; ++seq) ep.device->SendPacket(IcmpEcho(relay_->DeviceIp(), relay_->TunnelIp(), seq));
  ASSERT_TRUE(ep.sink.WaitFor(3, 10s));
  auto reply = ep.sink.At(0);
  EXPECT_EQ(reply[9], 1);   // ICMP
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_EQ(ep.device->Stats(0).handshakes, 1u);
  std::string shown = relay_->Wg("show all latest-handshakes");
  EXPECT_NE(shown.find(KeyToBase64(PublicKey(priv))), std::string::npos) << shown;
}

TEST_F(Interop, PresharedKeyIsHonoured) {
  Key priv = GeneratePrivateKey(), psk = GeneratePrivateKey();
  ASSERT_TRUE(relay_->AddPeer(KeyToBase64(PublicKey(priv)), relay_->DeviceIp(), KeyToBase64(psk)));
  Endpoint ep(*relay_, priv, psk);
  ep.device->SendPacket(IcmpEcho(relay_->DeviceIp(), relay_->TunnelIp(), 1));
  EXPECT_TRUE(ep.sink.WaitFor(1, 10s));
}

TEST_F(Interop, UnregisteredKeyNeverCompletes) {
  Key priv = GeneratePrivateKey();
  // The relay knows the tunnel address, but under another public key.
  ASSERT_TRUE(relay_->AddPeer(KeyToBase64(PublicKey(GeneratePrivateKey())), relay_->DeviceIp()));
  Endpoint ep(*relay_, priv);
  ep.device->SendPacket(IcmpEcho(relay_->DeviceIp(), relay_->TunnelIp(), 1));
  // The wait must stay below WireGuard's rekey timeout of 5 s, or a second initiation could be
  // counted below.
  EXPECT_FALSE(ep.sink.WaitFor(1, 3s));
  EXPECT_EQ(ep.device->Stats(0).handshakes, 0u);
  EXPECT_EQ(ep.device->Stats(0).initiations_sent, 1u);  // the retry waits for the rekey timeout
}

}  // namespace
}  // namespace corvex::wg
