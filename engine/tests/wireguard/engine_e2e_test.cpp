// The whole engine with the wireguard endpoint as its route: curl through the mixed inbound (HTTP
// proxy and SOCKS5) and a SOCKS5 UDP ASSOCIATE client reach the relay's servers through the tunnel.
#include <corvex/engine.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "relay_fixture.h"
#include "wireguard/crypto.h"

namespace corvex {
namespace {

using zt::relay::Relay;
using zt::relay::RunCommand;

// Port 0 lets the system pick a free port. The acceptor closes on return, which frees the port for
// the engine to bind.
uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Builds the engine from a JSON document, so option parsing is tested along with the traffic. The
// direct outbound is there too, but the route's final entry names the endpoint, which sends the
// clients' traffic into the tunnel.
class EngineThroughWireGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ZT_REQUIRE_NAMESPACES();
    relay_ = std::make_unique<Relay>("e");
    ASSERT_TRUE(relay_->ok()) << relay_->error();
    auto key = wg::GeneratePrivateKey();
    ASSERT_TRUE(relay_->AddPeer(wg::KeyToBase64(wg::PublicKey(key)), relay_->DeviceIp()));
    port_ = FreePort();
    // The braces matter: nlohmann::json turns a list of pairs that start with a string into an
    // object, so the extra pair of braces around an inbound, outbound, endpoint or peer makes an
    // array holding one object.
    nlohmann::json doc = {
        {"log", {{"level", "warn"}}},
        {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port_}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"endpoints",
         {{{"type", "wireguard"},
           {"tag", "wg-ep"},
           {"mtu", 1280},
           {"address", {relay_->DeviceIp() + "/32"}},
           {"private_key", wg::KeyToBase64(key)},
           {"peers",
            {{{"address", relay_->Env("RELAY_HOST")},
              {"port", std::stoi(relay_->Env("RELAY_PORT"))},
              {"public_key", relay_->Env("RELAY_PUBLIC_KEY")},
              {"allowed_ips", {"0.0.0.0/0", "::/0"}},
              {"persistent_keepalive_interval", 25}}}}}}},
        {"route", {{"final", "wg-ep"}}},
    };
    auto registry = DefaultRegistry();
    auto options = ParseOptions(registry, doc.dump());
    ASSERT_TRUE(options.ok()) << options.error().message;
    auto engine = Engine::Create(registry, options.take());
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    engine_ = engine.take();
    auto st = engine_->Start();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  void TearDown() override {
    // engine_ is still null when SetUp skipped or failed early.
    if (engine_) engine_->Close();
  }
  std::string Proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<Relay> relay_;
  uint16_t port_ = 0;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineThroughWireGuard, CurlReachesTheRelayThroughHttpProxyAndSocks5) {
  std::string base = "http://" + relay_->TunnelIp();
  EXPECT_EQ(
      RunCommand("curl -s -m 20 -o /dev/null -w '%{http_code}' -x http://" + Proxy() + " " + base + "/generate_204")
          .output,
      "204");
  // For a plain http URL curl would send the proxy an ordinary GET; -p forces a CONNECT tunnel,
  // the proxy's other path.
  EXPECT_EQ(
      RunCommand("curl -s -m 20 -o /dev/null -w '%{http_code}' -p -x http://" + Proxy() + " " + base + "/generate_204")
          .output,
      "204");  // CONNECT
  EXPECT_NE(RunCommand("curl -s -m 20 --socks5-hostname " + Proxy() + " " + base + "/").output.find("relay test page"),
            std::string::npos);
  // 8388608 bytes are 8 MiB. cut keeps the 64 hex digits and ends the line, which gives the same
  // form as the script's digest output.
  std::string big = RunCommand("curl -s -m 120 --socks5-hostname " + Proxy() + " '" + base +
                               "/large?bytes=8388608' | sha256sum | cut -c1-64")
                        .output;
  std::string want =
      RunCommand("/usr/bin/python3 " + std::string(CORVEX_SOURCE_DIR) + "/tools/relay/servers.py digest 8388608")
          .output;
  EXPECT_EQ(big, want);
}

TEST_F(EngineThroughWireGuard, Socks5UdpAssociateEchoesThroughTheTunnel) {
  // The client greets without authentication, asks for UDP ASSOCIATE (command 3) and reads the
  // relay's address and port from reply bytes 4 to 9. The TCP connection stays open because the
  // association ends with it. Datagrams carry a 10-byte header: 2 reserved, 1 fragment, 1 address
  // type, 4 address and 2 port, which d[10:] strips.
  std::string py = R"(import socket,struct,sys
c=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=10)
c.sendall(b'\x05\x01\x00'); assert c.recv(2)==b'\x05\x00'
c.sendall(b'\x05\x03\x00\x01'+bytes(4)+b'\x00\x00')
r=c.recv(10); assert r[1]==0
relay=(socket.inet_ntoa(r[4:8]),struct.unpack('!H',r[8:10])[0])
if relay[0]=='0.0.0.0': relay=('127.0.0.1',relay[1])
u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); u.settimeout(10)
u.sendto(b'\x00\x00\x00\x01'+socket.inet_aton(sys.argv[2])+struct.pack('!H',7)+b'udp-through-wg',relay)
d,_=u.recvfrom(2048); print(d[10:].decode())
)";
  // The quoted 'EOF' keeps the shell from expanding anything in the script. The proxy port becomes
  // argv[1] and the tunnel address argv[2].
  std::string out = RunCommand("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + py + "EOF\n)\" " + std::to_string(port_) +
                               " " + relay_->TunnelIp())
                        .output;
  EXPECT_EQ(out, "udp-through-wg\n");
}

}  // namespace
}  // namespace corvex
