// Untrusted datagrams into a WireGuard device: the raw parser and MAC checks, the handshake consumers
// (which a fuzzer cannot reach through mac1), cookie replies, and transport packets carrying a live
// receiver index so that decryption, the replay window and the source check see arbitrary bytes.
#include <cstring>
#include <vector>

#include "wireguard/cookie.h"
#include "wireguard/device.h"

namespace {

using namespace corvex::wg;

class NullTransport : public Transport {
 public:
  void Send(const UdpEndpoint&, Bytes d) override { last.assign(d.begin(), d.end()); }
  std::vector<uint8_t> last;
};
class NullSink : public PacketSink {
 public:
  void Deliver(MutBytes) override {}
};
class StillClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::hours(1); }
  std::chrono::nanoseconds WallNow() override { return std::chrono::hours(500000); }
};

struct World {
  World() {
    Key a = GeneratePrivateKey(), b = GeneratePrivateKey();
    DeviceConfig ca{a, 1420, {}}, cb{b, 1420, {}};
    ca.peers.push_back(
        {PublicKey(b), {}, {*corvex::IpPrefix::Parse("0.0.0.0/0")}, UdpEndpoint({}, 2), std::chrono::seconds(0)});
    cb.peers.push_back(
        {PublicKey(a), {}, {*corvex::IpPrefix::Parse("10.0.0.1/32")}, std::nullopt, std::chrono::seconds(0)});
    identity.private_key = b;
    identity.public_key = PublicKey(b);
    alice = std::make_unique<Device>(ca, ta, sink, clock);
    bob = std::make_unique<Device>(cb, tb, sink, clock);
    // Handshake by hand so that bob holds a session whose receiver index we know.
    std::vector<uint8_t> pkt(40, 0);
    pkt[0] = 0x45, pkt[3] = 40, pkt[19] = 9;
    alice->SendPacket(pkt);
    auto init = ta.last;
    bob->ReceiveDatagram(init, UdpEndpoint({}, 1));
    auto resp = tb.last;
    alice->ReceiveDatagram(resp, UdpEndpoint({}, 2));
    std::memcpy(&bob_index, tb.last.data() + 4, 4);  // the responder's sender index
    ta.last.clear();
    alice->SendPacket(pkt);
    data = ta.last;
  }
  StillClock clock;
  NullTransport ta, tb;
  NullSink sink;
  Identity identity;
  std::unique_ptr<Device> alice, bob;
  uint32_t bob_index = 0;
  std::vector<uint8_t> data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size == 0) return 0;
  std::vector<uint8_t> buf(data + 1, data + size);
  switch (data[0] % 4) {
    case 0:
      w.bob->ReceiveDatagram(buf, UdpEndpoint({}, 1));
      break;
    case 1:
      if (buf.size() >= kInitiationSize) {
        OpenedInitiation opened;
        OpenInitiation(w.identity, buf.data(), &opened);
      }
      break;
    case 2:
      if (buf.size() >= 16) {
        buf[0] = kTransport, buf[1] = buf[2] = buf[3] = 0;
        std::memcpy(buf.data() + 4, &w.bob_index, 4);
        w.bob->ReceiveDatagram(buf, UdpEndpoint({}, 1));
      }
      break;
    default:
      if (buf.size() >= kCookieReplySize) {
        CookieGenerator g;
        g.Init(w.identity.public_key);
        std::vector<uint8_t> msg(kInitiationSize, 1);
        g.AddMacs(msg.data(), msg.size(), std::chrono::hours(1));
        g.ConsumeReply(buf.data(), std::chrono::hours(1));
      }
  }
  return 0;
}
