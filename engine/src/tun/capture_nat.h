// Terminates any IPv4 TCP or UDP flow arriving from the TUN device in lwIP, which only accepts
// connections to its own address: inbound packets get their destination rewritten to the stack's
// address and listening port, and the flow's original destination is remembered by the client's
// (protocol, address, port); packets lwIP sends back get that original destination as their source.
// Checksums are updated for the rewritten words alone (RFC 1624). Pure byte rewriting, no I/O.
//
// Not thread-safe: the owner serialises calls (the TUN inbound holds the lwIP core lock).
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>

#include "tun/flow_nat.h"

namespace corvex::tun {

class CaptureNat {
 public:
  static constexpr size_t kMaxFlows = 16384;

  CaptureNat(std::array<uint8_t, 4> stack_ip, uint16_t tcp_port, uint16_t udp_port)
      : stack_ip_(stack_ip), tcp_port_(tcp_port), udp_port_(udp_port) {}

  // Rewrites a packet from the device towards the stack; false to drop it (not IPv4 TCP/UDP, malformed,
  // a fragment, or addressed to the stack's own ports).
  bool Inbound(std::span<uint8_t> packet);
  // Rewrites a packet from the stack towards the device. UDP answers take `udp_source` as their source
  // when given (one socket answers for every remote); false to drop it.
  bool Outbound(std::span<uint8_t> packet, const std::optional<Endpoint4>& udp_source = std::nullopt);
  // The original destination of the client's flow.
  std::optional<Endpoint4> Original(uint8_t protocol, const Endpoint4& client) const;

 private:
  static uint64_t Key(uint8_t protocol, const Endpoint4& e);
  void Remember(uint64_t key, const Endpoint4& original);

  std::array<uint8_t, 4> stack_ip_;
  uint16_t tcp_port_, udp_port_;
  std::list<uint64_t> order_;  // oldest first, for eviction
  struct Entry {
    Endpoint4 original;
    std::list<uint64_t>::iterator pos;
  };
  std::unordered_map<uint64_t, Entry> flows_;
};

}  // namespace corvex::tun
