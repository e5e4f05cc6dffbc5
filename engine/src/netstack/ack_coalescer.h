// Pure ACKs of one input batch, folded per connection. lwIP acknowledges every second segment it takes
// in; when the tcpip thread hands it a batch of segments at once, all but the last of those ACKs of a
// connection are already outdated when they leave, and each costs a seal and a datagram on both ends of
// the tunnel (the way a kernel with GRO acknowledges a coalesced burst once). A held ACK leaves when its
// batch ends, or before the next packet of its connection that is not a pure ACK, so the order of a
// connection's packets stays; an ACK that does not advance the acknowledged sequence (a duplicate ACK, a
// window update) never replaces the one before it, so loss signals and window openings all reach the peer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace corvex::netstack {

class AckCoalescer {
 public:
  using Output = std::function<void(std::span<const uint8_t> packet)>;

  // Sends `packet` through `out` now, or holds it when it is a pure ACK of TCP over IPv4 or IPv6.
  void Offer(std::span<const uint8_t> packet, const Output& out);
  // Sends every held ACK, oldest connection first.
  void Flush(const Output& out);
  size_t Held() const { return held_.size(); }

 private:
  struct HeldAck {
    std::array<uint8_t, 36> flow{};  // addresses and ports
    size_t flow_size = 0;
    uint32_t ack = 0;
    std::vector<uint8_t> packet;
  };
  std::vector<HeldAck> held_;
};

}  // namespace corvex::netstack
