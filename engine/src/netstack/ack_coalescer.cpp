#include "netstack/ack_coalescer.h"

#include <algorithm>
#include <cstring>

namespace corvex::netstack {
namespace {

// Connections an input batch acknowledges at most before further ACKs go out unheld.
constexpr size_t kMaxHeld = 64;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kAckOnly = 0x10;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Segment {
  std::array<uint8_t, 36> flow{};
  size_t flow_size = 0;
  uint32_t ack = 0;
  bool pure_ack = false;
};

// The TCP segment in an IP packet, when it is one (IPv6 without extension headers, IPv4 unfragmented).
bool Parse(std::span<const uint8_t> p, Segment* s) {
  size_t ip_header = 0, ip_total = 0;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    ip_header = size_t(p[0] & 0x0f) * 4;
    ip_total = Be16(&p[2]);
    if (p[9] != kTcp || ip_header < 20 || (Be16(&p[6]) & 0x3fff) != 0) return false;
    std::memcpy(s->flow.data(), &p[12], 8);
    s->flow_size = 8;
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    ip_header = 40;
    ip_total = 40 + size_t(Be16(&p[4]));
    if (p[6] != kTcp) return false;
    std::memcpy(s->flow.data(), &p[8], 32);
    s->flow_size = 32;
  } else {
    return false;
  }
  if (ip_total > p.size() || ip_total < ip_header + 20) return false;
  const uint8_t* tcp = p.data() + ip_header;
  size_t tcp_header = size_t(tcp[12] >> 4) * 4;
  if (tcp_header < 20 || ip_header + tcp_header > ip_total) return false;
  std::memcpy(s->flow.data() + s->flow_size, tcp, 4);
  s->flow_size += 4;
  s->ack = Be32(tcp + 8);
  s->pure_ack = tcp[13] == kAckOnly && ip_header + tcp_header == ip_total;
  return true;
}

}  // namespace

void AckCoalescer::Offer(std::span<const uint8_t> packet, const Output& out) {
  Segment s;
  if (!Parse(packet, &s)) {
    out(packet);
    return;
  }
  auto it = std::find_if(held_.begin(), held_.end(), [&](const HeldAck& h) {
    return h.flow_size == s.flow_size && std::memcmp(h.flow.data(), s.flow.data(), s.flow_size) == 0;
  });
  if (!s.pure_ack) {
    if (it != held_.end()) {
      out(it->packet);
      held_.erase(it);
    }
    out(packet);
    return;
  }
  if (it == held_.end()) {
    if (held_.size() >= kMaxHeld) {
      out(packet);
      return;
    }
    it = held_.emplace(held_.end());
    it->flow = s.flow;
    it->flow_size = s.flow_size;
  } else if (static_cast<int32_t>(s.ack - it->ack) <= 0) {
    out(it->packet);  // not superseded: the peer sees both
  }
  it->ack = s.ack;
  it->packet.assign(packet.begin(), packet.end());
}

void AckCoalescer::Flush(const Output& out) {
  for (const HeldAck& h : held_) out(h.packet);
  held_.clear();
}

}  // namespace corvex::netstack
