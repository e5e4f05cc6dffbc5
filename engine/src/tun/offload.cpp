// The offload helpers. Field offsets are those of RFC 791 (IPv4), RFC 8200 (IPv6) and RFC 9293 (TCP);
// checksums are the Internet checksum of RFC 1071 with the pseudo headers of RFC 9293 and RFC 8200.
#include "tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace corvex::tun {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40,
                  kCwr = 0x80;
constexpr size_t kTcpChecksumAt = 16;
constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kGsoEcn = 0x80;  // VIRTIO_NET_HDR_GSO_ECN, a flag on the GSO type

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v >> 16)), Put16(p + 2, uint16_t(v)); }
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }

uint16_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// `s` plus the sum of the 16-bit big-endian words of d. Words are added eight bytes at a time in the
// machine's order and swapped once at the end, which one's complement addition allows (RFC 1071 2.B).
uint64_t Sum(const uint8_t* d, size_t n, uint64_t s = 0) {
  uint64_t acc = 0;
  for (; n >= 8; d += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, d, 8);
    acc += (w & 0xffffffff) + (w >> 32);
  }
  for (; n >= 2; d += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, d, 2);
    acc += w;
  }
  if (n) {
    uint16_t w = 0;
    std::memcpy(&w, d, 1);
    acc += w;
  }
  uint16_t folded = Fold(acc);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  return s + folded;
}

// Where a TCP packet's headers lie. An IPv6 packet's extension headers count as IP header.
struct TcpLayout {
  bool v6 = false;
  size_t ip_len = 0;   // where the TCP header starts
  size_t hdr_len = 0;  // where the payload starts
};

// The layout of a TCP packet, or false. `ip6_len` is where an IPv6 packet's TCP header starts (a
// device's csum_start; 40 when it has no extension headers).
bool FindTcp(std::span<const uint8_t> p, size_t ip6_len, TcpLayout* l) {
  if (p.size() < 40) return false;
  l->v6 = p[0] >> 4 == 6;
  if (l->v6) {
    l->ip_len = std::max<size_t>(ip6_len, 40);
    if (l->ip_len == 40 && p[6] != kTcp) return false;
  } else {
    l->ip_len = size_t(p[0] & 15) * 4;
    if (p[0] >> 4 != 4 || l->ip_len < 20 || p[9] != kTcp) return false;
  }
  if (p.size() < l->ip_len + 20) return false;
  size_t tcp_len = size_t(p[l->ip_len + 12] >> 4) * 4;
  l->hdr_len = l->ip_len + tcp_len;
  return tcp_len >= 20 && l->hdr_len <= p.size();
}

// The pseudo header's sum for a transport segment of `len` bytes (addresses from the IP header).
uint64_t PseudoSum(const uint8_t* ip, bool v6, size_t len) {
  uint64_t s = v6 ? Sum(ip + 8, 32) : Sum(ip + 12, 8);
  return s + kTcp + (len >> 16) + (len & 0xffff);
}

// Sets the length fields and the IPv4 header checksum of a packet of `total` bytes.
void SetIpLength(uint8_t* p, const TcpLayout& l, size_t total) {
  if (l.v6) return Put16(p + 4, static_cast<uint16_t>(total - 40));
  Put16(p + 2, static_cast<uint16_t>(total));
  Put16(p + 10, 0);
  Put16(p + 10, static_cast<uint16_t>(~Fold(Sum(p, l.ip_len))));
}

void SetTcpChecksum(uint8_t* p, const TcpLayout& l, size_t total) {
  uint8_t* tcp = p + l.ip_len;
  Put16(tcp + kTcpChecksumAt, 0);
  size_t len = total - l.ip_len;
  Put16(tcp + kTcpChecksumAt, static_cast<uint16_t>(~Fold(Sum(tcp, len, PseudoSum(p, l.v6, len)))));
}

bool TcpChecksumValid(std::span<const uint8_t> p, const TcpLayout& l) {
  size_t len = p.size() - l.ip_len;
  return Fold(Sum(p.data() + l.ip_len, len, PseudoSum(p.data(), l.v6, len))) == 0xffff;
}

}  // namespace

bool DecodeVirtioHeader(const uint8_t* h, std::span<const uint8_t> packet, Offload* off) {
  *off = Offload{};
  off->needs_csum = h[0] & kNeedsCsum;
  off->hdr_len = GetLe16(h + 2);
  off->gso_size = GetLe16(h + 4);
  off->csum_start = GetLe16(h + 6);
  off->csum_offset = GetLe16(h + 8);
  switch (h[1] & ~kGsoEcn) {
    case 0:  // VIRTIO_NET_HDR_GSO_NONE
      return !off->needs_csum || size_t(off->csum_start) + off->csum_offset + 2 <= packet.size();
    case 1:  // VIRTIO_NET_HDR_GSO_TCPV4
      off->gso = Offload::Gso::kTcp4;
      break;
    case 4:  // VIRTIO_NET_HDR_GSO_TCPV6
      off->gso = Offload::Gso::kTcp6;
      break;
    default:  // UFO (never asked for) and kinds this code does not know
      return false;
  }
  TcpLayout l;
  if (!FindTcp(packet, off->csum_start, &l) || l.v6 != (off->gso == Offload::Gso::kTcp6) || off->gso_size == 0)
    return false;
  off->hdr_len = static_cast<uint16_t>(l.hdr_len);
  return true;
}

void EncodeVirtioHeader(const Offload& off, uint8_t* h) {
  h[0] = off.needs_csum ? kNeedsCsum : 0;
  h[1] = off.gso == Offload::Gso::kTcp4   ? 1
         : off.gso == Offload::Gso::kTcp6 ? 4
         : off.gso == Offload::Gso::kUdp4 ? 3
                                          : 0;
  PutLe16(h + 2, off.hdr_len);
  PutLe16(h + 4, off.gso_size);
  PutLe16(h + 6, off.csum_start);
  PutLe16(h + 8, off.csum_offset);
}

bool CompleteChecksum(std::span<uint8_t> p, const Offload& off) {
  if (!off.needs_csum) return true;
  size_t at = size_t(off.csum_start) + off.csum_offset;
  if (off.csum_start >= p.size() || at + 2 > p.size()) return false;
  uint16_t c = static_cast<uint16_t>(~Fold(Sum(p.data() + off.csum_start, p.size() - off.csum_start)));
  Put16(p.data() + at, c == 0 ? 0xffff : c);  // UDP reserves 0 for "no checksum"; to TCP both are the same
  return true;
}

size_t SplitSegments(std::span<const uint8_t> p, const Offload& off, std::span<const std::span<uint8_t>> out,
                     std::span<size_t> sizes) {
  if (out.empty() || sizes.empty()) return 0;
  if (off.gso == Offload::Gso::kNone) {
    if (out[0].size() < p.size()) return 0;
    std::memcpy(out[0].data(), p.data(), p.size());
    sizes[0] = p.size();
    return CompleteChecksum(out[0].first(p.size()), off) ? 1 : 0;
  }
  TcpLayout l;
  if (off.gso == Offload::Gso::kUdp4 || !FindTcp(p, off.csum_start, &l) || off.gso_size == 0 ||
      l.v6 != (off.gso == Offload::Gso::kTcp6) || p.size() > kMaxOffloadPacket)
    return 0;
  size_t payload = p.size() - l.hdr_len, count = (payload + off.gso_size - 1) / off.gso_size;
  if (count == 0 || count > out.size() || count > sizes.size()) return 0;
  uint32_t seq = Get32(p.data() + l.ip_len + 4);
  uint16_t id = Get16(p.data() + 4);
  for (size_t i = 0; i < count; ++i) {
    size_t from = l.hdr_len + i * off.gso_size, len = std::min<size_t>(off.gso_size, p.size() - from);
    size_t total = l.hdr_len + len;
    uint8_t* s = out[i].data();
    if (out[i].size() < total) return 0;
    std::memcpy(s, p.data(), l.hdr_len);
    std::memcpy(s + l.hdr_len, p.data() + from, len);
    if (!l.v6) Put16(s + 4, static_cast<uint16_t>(id + i));
    SetIpLength(s, l, total);
    Put32(s + l.ip_len + 4, seq + static_cast<uint32_t>(i * off.gso_size));
    if (i + 1 < count) s[l.ip_len + 13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i > 0) s[l.ip_len + 13] &= static_cast<uint8_t>(~kCwr);
    SetTcpChecksum(s, l, total);
    sizes[i] = total;
  }
  return count;
}

namespace {

// True when packets a and b of layouts la and lb may form one super-segment: same IP header fields but
// for the lengths, id and checksum; same TCP header but for sequence number, window and checksum.
bool SameFlow(const uint8_t* a, const TcpLayout& la, const uint8_t* b, const TcpLayout& lb) {
  if (la.v6 != lb.v6 || la.ip_len != lb.ip_len || la.hdr_len != lb.hdr_len) return false;
  if (la.v6) {
    if (la.ip_len != 40 || std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    if (a[1] != b[1] || std::memcmp(a + 6, b + 6, 4) != 0 || std::memcmp(a + 12, b + 12, la.ip_len - 12) != 0)
      return false;
    if ((Get16(a + 6) & 0x3fff) != 0) return false;  // a fragment (MF or an offset)
  }
  const uint8_t *ta = a + la.ip_len, *tb = b + lb.ip_len;
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
         std::memcmp(ta + 18, tb + 18, la.hdr_len - la.ip_len - 18) == 0;
}

bool PlainAck(uint8_t flags) { return (flags & (kFin | kSyn | kRst | kUrg | kEce | kCwr)) == 0 && (flags & kAck); }

}  // namespace

bool Coalesce(std::span<uint8_t> buf, size_t* size, Offload* off, std::span<const uint8_t> next) {
  TcpLayout la, lb;
  std::span<const uint8_t> head(buf.data(), *size);
  if (!FindTcp(head, 40, &la) || !FindTcp(next, 40, &lb) || !SameFlow(head.data(), la, next.data(), lb)) return false;
  uint8_t* tcp = buf.data() + la.ip_len;
  size_t have = *size - la.hdr_len, add = next.size() - lb.hdr_len;
  bool first = off->gso == Offload::Gso::kNone;
  size_t gso = first ? have : off->gso_size;
  if (have == 0 || add == 0 || add > gso || have % gso != 0 || tcp[13] & kPsh || !PlainAck(tcp[13]) ||
      !PlainAck(next[lb.ip_len + 13]))
    return false;
  if (Get32(next.data() + lb.ip_len + 4) != Get32(tcp + 4) + have) return false;
  size_t total = *size + add;
  if (total > buf.size() || total > kMaxOffloadPacket) return false;
  if ((first && (off->needs_csum || !TcpChecksumValid(head, la))) || !TcpChecksumValid(next, lb)) return false;
  std::memcpy(buf.data() + *size, next.data() + lb.hdr_len, add);
  tcp[13] |= next[lb.ip_len + 13] & kPsh;
  std::memcpy(tcp + 14, next.data() + lb.ip_len + 14, 2);  // the latest window
  SetIpLength(buf.data(), la, total);
  size_t len = total - la.ip_len;
  Put16(tcp + kTcpChecksumAt, Fold(PseudoSum(buf.data(), la.v6, len)));
  *size = total;
  *off = Offload{la.v6 ? Offload::Gso::kTcp6 : Offload::Gso::kTcp4,
                 static_cast<uint16_t>(gso),
                 static_cast<uint16_t>(la.hdr_len),
                 true,
                 static_cast<uint16_t>(la.ip_len),
                 kTcpChecksumAt};
  return true;
}

}  // namespace corvex::tun
