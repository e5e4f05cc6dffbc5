#include "tun/capture_nat.h"

#include <cstring>

namespace corvex::tun {
namespace {

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Adds the carries back into the low 16 bits until none is left, then complements: 0x11dd4 becomes
// 0x1dd5 and is returned as 0xe22a.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

struct View {
  uint8_t* ip;
  size_t header;
  size_t total;
  uint8_t protocol;
  uint8_t* l4;
  size_t l4_len;
};

std::optional<View> Parse(std::span<uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t header = size_t(p[0] & 0x0f) * 4;
  size_t total = Load16(p.data() + 2);
  if (header < 20 || total < header || total > p.size()) return std::nullopt;
  // The mask covers the more-fragments bit and the offset but not don't-fragment, so a field of
  // 0x4000 passes.
  if ((Load16(p.data() + 6) & 0x3fff) != 0) return std::nullopt;  // fragments are not terminated here
  View v{p.data(), header, total, p[9], p.data() + header, total - header};
  size_t min = v.protocol == kTcp ? 20 : v.protocol == kUdp ? 8 : 0;
  if (min == 0 || v.l4_len < min) return std::nullopt;
  return v;
}

// Adds to a one's-complement sum the change from the 16-bit words of `old` to those of `now` (RFC 1624).
uint32_t Delta(const uint8_t* old, const uint8_t* now, size_t n, uint32_t sum) {
  for (size_t i = 0; i < n; i += 2) sum += static_cast<uint16_t>(~Load16(old + i)) + uint32_t(Load16(now + i));
  return sum;
}

// Writes the endpoint `e` over the packet's source (or destination) address and port, and updates both
// checksums for the change alone instead of summing the whole payload again: the bulk data path would
// otherwise read every byte twice more per packet.
void Rewrite(const View& v, bool source, const Endpoint4& e) {
  uint8_t* addr = v.ip + (source ? 12 : 16);
  uint8_t* port = v.l4 + (source ? 0 : 2);
  uint8_t now[6];
  std::memcpy(now, e.ip.data(), 4);
  Store16(now + 4, e.port);
  // Both sums read the old address and port from the packet, so they must be taken before the
  // copies below.
  uint32_t header = Delta(addr, now, 4, static_cast<uint16_t>(~Load16(v.ip + 10)));
  size_t at = v.protocol == kTcp ? 16 : 6;
  uint16_t old_l4 = Load16(v.l4 + at);
  // The TCP and UDP checksums also cover the addresses through the pseudo-header, so the address
  // change counts here too.
  uint32_t l4 = Delta(port, now + 4, 2, Delta(addr, now, 4, static_cast<uint16_t>(~old_l4)));
  std::memcpy(addr, now, 4);
  std::memcpy(port, now + 4, 2);
  Store16(v.ip + 10, Fold(header));
  if (v.protocol == kUdp && old_l4 == 0) return;  // a UDP datagram sent without a checksum keeps none
  uint16_t c = Fold(l4);
  // Zero would mean "no checksum" in UDP; 0xffff is the same value in one's-complement arithmetic.
  if (v.protocol == kUdp && c == 0) c = 0xffff;
  Store16(v.l4 + at, c);
}

Endpoint4 Source(const View& v) {
  Endpoint4 e;
  std::memcpy(e.ip.data(), v.ip + 12, 4);
  e.port = Load16(v.l4);
  return e;
}

Endpoint4 Dest(const View& v) {
  Endpoint4 e;
  std::memcpy(e.ip.data(), v.ip + 16, 4);
  e.port = Load16(v.l4 + 2);
  return e;
}

}  // namespace

uint64_t CaptureNat::Key(uint8_t protocol, const Endpoint4& e) {
  uint32_t ip;
  std::memcpy(&ip, e.ip.data(), 4);
  return uint64_t(protocol) << 48 | uint64_t(e.port) << 32 | ip;
}

void CaptureNat::Remember(uint64_t key, const Endpoint4& original) {
  auto it = flows_.find(key);
  if (it != flows_.end()) {
    // The list node goes first, since its iterator is stored in the map entry. Removing the old
    // entry before the size check keeps a replaced flow from evicting another.
    order_.erase(it->second.pos);
    flows_.erase(it);
  }
  if (flows_.size() >= kMaxFlows) {
    flows_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  flows_[key] = Entry{original, std::prev(order_.end())};
}

bool CaptureNat::Inbound(std::span<uint8_t> packet) {
  auto v = Parse(packet);
  if (!v) return false;
  Endpoint4 dst = Dest(*v);
  if (dst.ip == stack_ip_) return false;
  uint64_t key = Key(v->protocol, Source(*v));
  // SYN without ACK, the start of a new connection: a client port used again may now lead to
  // another destination.
  bool syn = v->protocol == kTcp && (v->l4[13] & 0x12) == 0x02;
  auto it = flows_.find(key);
  if (syn || v->protocol == kUdp || it == flows_.end()) {
    if (it == flows_.end() || !(it->second.original == dst)) Remember(key, dst);
  }
  Rewrite(*v, false, Endpoint4{stack_ip_, v->protocol == kTcp ? tcp_port_ : udp_port_});
  return true;
}

bool CaptureNat::Outbound(std::span<uint8_t> packet, const std::optional<Endpoint4>& udp_source) {
  auto v = Parse(packet);
  if (!v) return false;
  std::optional<Endpoint4> src;
  if (v->protocol == kUdp && udp_source) {
    src = udp_source;
  } else {
    src = Original(v->protocol, Dest(*v));
  }
  if (!src) return false;
  Rewrite(*v, true, *src);
  return true;
}

std::optional<Endpoint4> CaptureNat::Original(uint8_t protocol, const Endpoint4& client) const {
  auto it = flows_.find(Key(protocol, client));
  if (it == flows_.end()) return std::nullopt;
  return it->second.original;
}

}  // namespace corvex::tun
