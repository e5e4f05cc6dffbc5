#include "tun/flow_nat.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace corvex::tun {
namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
// Session::tcp: what each side has sent.
constexpr uint8_t kSynApp = 0x01, kSynFar = 0x02, kFinApp = 0x04, kFinFar = 0x08, kReset = 0x10;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Folded to 16 bits, not complemented.
uint16_t Fold16(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The change to a one's-complement sum from the 16-bit words of `old` to those of `now` (RFC 1624).
uint32_t Delta(const uint8_t* old, const uint8_t* now, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 2) sum += static_cast<uint16_t>(~Load16(old + i)) + uint32_t(Load16(now + i));
  return sum;
}

// A complete checksum field after its data changed by `delta`: HC' = ~(~HC + ~m + m') (RFC 1624, eqn. 3).
// UDP's 0 means "no checksum" and stays; a computed 0 is sent as 0xffff there (RFC 768).
void AdjustComplete(uint8_t* field, uint32_t delta, bool udp) {
  uint16_t old = Load16(field);
  if (udp && old == 0) return;
  auto c = static_cast<uint16_t>(~Fold16(uint64_t(static_cast<uint16_t>(~old)) + delta));
  if (udp && c == 0) c = 0xffff;
  Store16(field, c);
}

// A partial checksum field (the pseudo-header sum, not complemented) after its addresses changed by
// `delta`: the sum itself moves by the change.
void AdjustPartial(uint8_t* field, uint32_t delta) { Store16(field, Fold16(uint64_t(Load16(field)) + delta)); }

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// One IPv4 TCP or UDP packet whose headers lie inside the buffer.
struct NatPacket {
  uint8_t* ip;
  uint8_t* l4;
  size_t l4_size;    // transport header and payload, within the IP total length
  size_t l4_header;  // TCP: data offset; UDP: 8
  size_t payload;    // transport payload bytes
  uint8_t protocol;
  uint8_t flags;  // TCP flags (0 for UDP)
  uint8_t* Checksum() const { return l4 + (protocol == kTcp ? 16 : 6); }
  Endpoint4 Source() const { return {{ip[12], ip[13], ip[14], ip[15]}, Load16(l4)}; }
  Endpoint4 Dest() const { return {{ip[16], ip[17], ip[18], ip[19]}, Load16(l4 + 2)}; }
};

namespace {

// Fragments are dropped: a translated flow needs the ports of every packet, which only the first
// fragment carries, and reassembling would mean buffering per flow. The system sends whole datagrams
// over a TUN whose MTU it knows unless an app sends UDP larger than that, which games do not.
std::optional<NatPacket> Parse(std::span<uint8_t> b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(b[0] & 0x0f) * 4;
  size_t total = Load16(b.data() + 2);
  if (ihl < 20 || total < ihl || total > b.size()) return std::nullopt;
  if ((Load16(b.data() + 6) & 0x3fff) != 0) return std::nullopt;  // MF set or a fragment offset
  NatPacket p{b.data(), b.data() + ihl, total - ihl, 0, 0, b[9], 0};
  if (p.protocol == kTcp) {
    if (p.l4_size < 20) return std::nullopt;
    p.l4_header = size_t(p.l4[12] >> 4) * 4;
    if (p.l4_header < 20 || p.l4_header > p.l4_size) return std::nullopt;
    p.payload = p.l4_size - p.l4_header;
    p.flags = p.l4[13];
  } else if (p.protocol == kUdp) {
    if (p.l4_size < 8) return std::nullopt;
    size_t length = Load16(p.l4 + 4);
    if (length < 8 || length > p.l4_size) return std::nullopt;
    p.l4_header = 8;
    p.payload = length - 8;
  } else {
    return std::nullopt;
  }
  return p;
}

// Writes `src` and `dst` over the packet's addresses and ports, updating the checksums for the changed
// words alone: summing the whole segment again would read every byte of bulk traffic once more. A
// partial transport checksum covers the addresses (the pseudo-header) but not the ports.
void Translate(const NatPacket& p, const Endpoint4& src, const Endpoint4& dst, bool partial) {
  uint8_t now[12];
  std::memcpy(now, src.ip.data(), 4);
  std::memcpy(now + 4, dst.ip.data(), 4);
  Store16(now + 8, src.port);
  Store16(now + 10, dst.port);
  uint32_t addresses = Delta(p.ip + 12, now, 8);
  uint32_t ports = Delta(p.l4, now + 8, 4);
  std::memcpy(p.ip + 12, now, 8);
  std::memcpy(p.l4, now + 8, 4);
  AdjustComplete(p.ip + 10, addresses, false);
  if (partial) {
    AdjustPartial(p.Checksum(), addresses);
  } else {
    AdjustComplete(p.Checksum(), addresses + ports, p.protocol == kUdp);
  }
}

// Lowers the MSS option of a TCP SYN to `mss` where it is larger (RFC 9293 3.7.1), so that segments
// fit the tunnel without fragmenting.
void ClampMss(const NatPacket& p, uint16_t mss, bool partial) {
  const uint8_t* opt = p.l4 + 20;
  size_t end = p.l4_header - 20, i = 0;
  while (i < end && opt[i] != 0) {
    if (opt[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= end || opt[i + 1] < 2 || i + opt[i + 1] > end) return;
    if (opt[i] == 2 && opt[i + 1] == 4 && Load16(opt + i + 2) > mss) {
      // The value may sit at an odd offset: the change is taken over the whole words that hold it.
      size_t at = 20 + i + 2, from = at & ~size_t(1), n = (at & 1) ? 4 : 2;
      uint8_t old[4];
      std::memcpy(old, p.l4 + from, n);
      Store16(p.l4 + at, mss);
      if (!partial) AdjustComplete(p.Checksum(), Delta(old, p.l4 + from, n), false);
      return;
    }
    i += opt[i + 1];
  }
}

}  // namespace

size_t FlowNat::PackedHash::operator()(const PackedKey& k) const noexcept {
  // Two rounds of multiply and fold: every input bit reaches the bits the table indexes with.
  uint64_t h = (k.addresses ^ (k.rest * 0x9e3779b97f4a7c15ULL)) * 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 31;
  h *= 0x94d049bb133111ebULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

FlowNat::PackedKey FlowNat::Pack(const FlowKey& key) {
  return {uint64_t(Load32(key.src.ip.data())) << 32 | Load32(key.dst.ip.data()),
          uint64_t(key.protocol) << 32 | uint64_t(key.src.port) << 16 | key.dst.port};
}

FlowNat::PortTable::PortTable(uint16_t min, uint16_t max) : min_(std::max<uint16_t>(min, 1)), cursor_(min_) {
  if (max >= min_) owner_.assign(size_t(max - min_) + 1, 0);
}

uint32_t FlowNat::PortTable::Slot(uint16_t port) const {
  if (port < min_ || size_t(port - min_) >= owner_.size()) return kNone;
  return owner_[port - min_] - 1;  // 0 (free) wraps to kNone
}

void FlowNat::PortTable::Set(uint16_t port, uint32_t slot) { owner_[port - min_] = slot + 1; }

uint16_t FlowNat::PortTable::Take(uint16_t preferred) {
  size_t n = owner_.size();
  if (preferred >= min_ && size_t(preferred - min_) < n && owner_[preferred - min_] == 0) return preferred;
  // Round the range from where the last search ended, so a freed port is handed out again as late as
  // possible: the far side may still hold the old connection in TIME_WAIT.
  for (size_t tried = 0; tried < n; ++tried) {
    size_t at = cursor_ - min_;
    cursor_ = at + 1 == n ? min_ : static_cast<uint16_t>(cursor_ + 1);
    if (owner_[at] == 0) return static_cast<uint16_t>(min_ + at);
  }
  return 0;
}

FlowNat::FlowNat(NatConfig config, NatClock clock)
    : config_(config),
      clock_(std::move(clock)),
      redirect_ports_(config.redirect_port_min, config.redirect_port_max),
      tcp_tunnel_ports_(config.tunnel ? config.tunnel_port_min : 1, config.tunnel ? config.tunnel_port_max : 0),
      udp_tunnel_ports_(config.tunnel ? config.tunnel_port_min : 1, config.tunnel ? config.tunnel_port_max : 0) {
  by_key_.reserve(std::min<size_t>(config_.max_flows, 1024));
}

FlowNat::Time FlowNat::Deadline(const Session& s) const {
  if (s.key.protocol == kUdp) return s.last + config_.udp_idle;
  if ((s.tcp & kReset) || (s.tcp & (kFinApp | kFinFar)) == (kFinApp | kFinFar)) return s.last + config_.tcp_closing;
  if ((s.tcp & (kSynApp | kSynFar)) == (kSynApp | kSynFar)) return s.last + config_.tcp_established;
  return s.last + config_.tcp_opening;
}

uint64_t FlowNat::Id(uint32_t slot) const { return uint64_t(sessions_[slot].generation) << 32 | slot; }

bool FlowNat::Expired(uint32_t slot, Time now) {
  if (now < Deadline(sessions_[slot])) return false;
  expired_.push_back(Id(slot));
  Remove(slot);
  return true;
}

uint32_t FlowNat::Find(const FlowKey& key, Time now) {
  auto it = by_key_.find(Pack(key));
  if (it == by_key_.end() || Expired(it->second, now)) return kNone;
  return it->second;
}

void FlowNat::Touch(Session& s, uint8_t tcp_flags, bool from_app, Time now) {
  s.last = now;
  if (s.key.protocol != kTcp) return;
  if (tcp_flags & kRst) s.tcp |= kReset;
  if (tcp_flags & kSyn) s.tcp |= from_app ? kSynApp : kSynFar;
  if (tcp_flags & kFin) s.tcp |= from_app ? kFinApp : kFinFar;
  // Only a closing flow's deadline moves earlier than the bound Expire relies on.
  if (tcp_flags & (kRst | kFin)) earliest_ = std::min(earliest_, Deadline(s));
}

void FlowNat::Remove(uint32_t slot) {
  Session& s = sessions_[slot];
  by_key_.erase(Pack(s.key));
  if (s.path == FlowPath::kRedirect) {
    redirect_ports_.Set(s.port, kNone);
  } else if (s.path == FlowPath::kTunnel && s.key.protocol == kTcp) {
    tcp_tunnel_ports_.Set(s.port, kNone);
  } else if (s.path == FlowPath::kTunnel) {
    if (s.prev != kNone) sessions_[s.prev].next = s.next;
    if (s.next != kNone) sessions_[s.next].prev = s.prev;
    if (s.prev == kNone) udp_tunnel_ports_.Set(s.port, s.next);  // the next one heads the list, if any
    if (s.prev == kNone && s.next == kNone) {
      udp_socket_ports_.erase(uint64_t(Load32(s.key.src.ip.data())) << 16 | s.key.src.port);
    }
  }
  s.live = false;
  s.tcp = 0;
  s.prev = kNone;
  s.next = free_;
  if (++s.generation == 0) s.generation = 1;  // ids are never 0
  free_ = slot;
  --live_;
}

void FlowNat::ExpireDue(Time now) {
  Time earliest = Time::max();
  for (uint32_t slot = 0; slot < sessions_.size(); ++slot) {
    if (!sessions_[slot].live || Expired(slot, now)) continue;
    earliest = std::min(earliest, Deadline(sessions_[slot]));
  }
  earliest_ = earliest;
}

std::vector<uint64_t> FlowNat::Expire() {
  Time now = clock_();
  if (now >= earliest_) ExpireDue(now);
  std::vector<uint64_t> out;
  out.swap(expired_);
  return out;
}

size_t FlowNat::Size() const { return live_; }

uint16_t FlowNat::TakePort(const FlowKey& key, FlowPath path) {
  if (path == FlowPath::kRedirect) return redirect_ports_.Take(0);
  if (key.protocol == kTcp) return tcp_tunnel_ports_.Take(key.src.port);
  auto it = udp_socket_ports_.find(uint64_t(Load32(key.src.ip.data())) << 16 | key.src.port);
  return it != udp_socket_ports_.end() ? it->second : udp_tunnel_ports_.Take(key.src.port);
}

uint64_t FlowNat::Open(const FlowKey& key, FlowPath path) {
  bool tcp = key.protocol == kTcp;
  if (!tcp && key.protocol != kUdp) return 0;
  if ((path == FlowPath::kRedirect && !tcp) || (path == FlowPath::kDatagram && tcp)) return 0;
  if (path == FlowPath::kTunnel && !config_.tunnel) return 0;
  Time now = clock_();
  if (uint32_t slot = Find(key, now); slot != kNone) return sessions_[slot].path == path ? Id(slot) : 0;
  if (live_ >= config_.max_flows && now >= earliest_) ExpireDue(now);
  if (live_ >= config_.max_flows) return 0;
  uint16_t port = path == FlowPath::kDatagram ? 0 : TakePort(key, path);
  if (path != FlowPath::kDatagram && port == 0) return 0;

  uint32_t slot = free_;
  if (slot == kNone) {
    slot = static_cast<uint32_t>(sessions_.size());
    sessions_.emplace_back();
  } else {
    free_ = sessions_[slot].next;
  }
  Session& s = sessions_[slot];
  s.key = key;
  s.path = path;
  s.port = port;
  s.last = now;
  s.live = true;
  s.next = kNone;
  ++live_;
  by_key_.emplace(Pack(key), slot);
  if (path == FlowPath::kRedirect) {
    redirect_ports_.Set(port, slot);
  } else if (path == FlowPath::kTunnel && tcp) {
    tcp_tunnel_ports_.Set(port, slot);
  } else if (path == FlowPath::kTunnel) {
    // The newest flow of the socket heads its list; the list ends when the socket's last flow does.
    uint32_t head = udp_tunnel_ports_.Slot(port);
    s.next = head;
    if (head != kNone) sessions_[head].prev = slot;
    udp_tunnel_ports_.Set(port, slot);
    udp_socket_ports_[uint64_t(Load32(key.src.ip.data())) << 16 | key.src.port] = port;
  }
  earliest_ = std::min(earliest_, Deadline(s));
  return Id(slot);
}

void FlowNat::Close(uint64_t session) {
  auto slot = static_cast<uint32_t>(session);
  if (slot >= sessions_.size() || !sessions_[slot].live || Id(slot) != session) return;
  Remove(slot);
}

std::optional<FlowKey> FlowNat::Redirected(uint16_t peer_port) const {
  uint32_t slot = redirect_ports_.Slot(peer_port);
  if (slot == kNone) return std::nullopt;
  return sessions_[slot].key;
}

FlowNat::Outcome FlowNat::FromDevice(std::span<uint8_t> packet, bool csum_partial) {
  Outcome out;
  auto p = Parse(packet);
  if (!p) return out;
  Endpoint4 src = p->Source(), dst = p->Dest();
  if (p->protocol == kTcp && src.ip == config_.host && src.port == config_.listen_port && dst.ip == config_.peer) {
    return FromListener(*p, csum_partial);
  }
  out.key = FlowKey{p->protocol, src, dst};
  out.payload = p->payload;
  out.payload_offset = size_t(p->l4 - p->ip) + p->l4_header;
  Time now = clock_();
  bool opening = (p->flags & (kSyn | kAck | kRst | kFin)) == kSyn;
  uint32_t slot = Find(out.key, now);
  if (slot != kNone && opening && (sessions_[slot].tcp & (kReset | kFinApp | kFinFar))) {
    // A new connection on the 5-tuple of one that is ending: that one is over.
    expired_.push_back(Id(slot));
    Remove(slot);
    slot = kNone;
  }
  if (slot == kNone) {
    // Without a session only a UDP datagram or a TCP SYN may start a flow; any other TCP segment belongs
    // to a connection nobody holds, and the caller may answer it with BuildTcpReset.
    if (p->protocol == kUdp || opening) out.verdict = Verdict::kUnknown;
    return out;
  }
  Session& s = sessions_[slot];
  Touch(s, p->flags, true, now);
  out.session = Id(slot);
  switch (s.path) {
    case FlowPath::kDatagram:
      out.verdict = Verdict::kDatagram;
      break;
    case FlowPath::kRedirect:
      Translate(*p, {config_.peer, s.port}, {config_.host, config_.listen_port}, csum_partial);
      out.verdict = Verdict::kToDevice;
      break;
    case FlowPath::kTunnel:
      if ((p->flags & kSyn) && config_.tunnel_mss != 0) ClampMss(*p, config_.tunnel_mss, csum_partial);
      Translate(*p, {*config_.tunnel, s.port}, dst, csum_partial);
      out.verdict = Verdict::kToTunnel;
      break;
  }
  return out;
}

FlowNat::Outcome FlowNat::FromListener(const NatPacket& p, bool csum_partial) {
  Outcome out;
  Time now = clock_();
  uint32_t slot = redirect_ports_.Slot(Load16(p.l4 + 2));
  if (slot == kNone || Expired(slot, now)) return out;
  Session& s = sessions_[slot];
  Touch(s, p.flags, false, now);
  Translate(p, s.key.dst, s.key.src, csum_partial);
  out.verdict = Verdict::kToDevice;
  out.session = Id(slot);
  out.key = s.key;
  out.to_app = true;
  out.payload = p.payload;
  out.payload_offset = size_t(p.l4 - p.ip) + p.l4_header;
  return out;
}

FlowNat::Outcome FlowNat::FromTunnel(std::span<uint8_t> packet) {
  Outcome out;
  auto p = Parse(packet);
  if (!p || !config_.tunnel) return out;
  Endpoint4 remote = p->Source(), local = p->Dest();
  if (local.ip != *config_.tunnel) return out;
  Time now = clock_();
  uint32_t slot = kNone;
  if (p->protocol == kTcp) {
    slot = tcp_tunnel_ports_.Slot(local.port);
    if (slot == kNone || !(sessions_[slot].key.dst == remote) || Expired(slot, now)) return out;
    out.key = sessions_[slot].key;
  } else {
    // Endpoint-independent: any remote may answer the socket that holds the port. Its own flow takes the
    // answer where it has one, else the socket's newest flow does.
    while ((slot = udp_tunnel_ports_.Slot(local.port)) != kNone) {
      out.key = FlowKey{kUdp, sessions_[slot].key.src, remote};
      auto it = by_key_.find(Pack(out.key));
      if (it != by_key_.end() && sessions_[it->second].path == FlowPath::kTunnel) slot = it->second;
      if (!Expired(slot, now)) break;
    }
    if (slot == kNone) return out;
  }
  Session& s = sessions_[slot];
  Touch(s, p->flags, false, now);
  if ((p->flags & kSyn) && config_.tunnel_mss != 0) ClampMss(*p, config_.tunnel_mss, false);
  Translate(*p, remote, out.key.src, false);
  out.verdict = Verdict::kToDevice;
  out.session = Id(slot);
  out.to_app = true;
  out.payload = p->payload;
  out.payload_offset = size_t(p->l4 - p->ip) + p->l4_header;
  return out;
}

uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t start) {
  // Native 32-bit words first: the one's-complement sum is the same in either byte order up to a swap
  // of the result (RFC 1071 2.B), and eight bytes a step keep bulk packets cheap.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t wide = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    wide += (w & 0xffffffff) + (w >> 32);
  }
  uint16_t native = Fold16(wide);
  if constexpr (std::endian::native == std::endian::little) native = static_cast<uint16_t>(native >> 8 | native << 8);
  uint64_t sum = uint64_t(start) + native;
  for (; n >= 2; p += 2, n -= 2) sum += Load16(p);
  if (n == 1) sum += uint32_t(p[0]) << 8;
  return Fold16(sum);
}

uint16_t ChecksumFold(uint32_t sum) { return static_cast<uint16_t>(~Fold16(sum)); }

namespace {

// An IPv4 header of 20 bytes without options, its checksum included.
void WriteIp4(uint8_t* out, size_t total, uint8_t protocol, const Ip4& src, const Ip4& dst) {
  std::memset(out, 0, 20);
  out[0] = 0x45;
  Store16(out + 2, static_cast<uint16_t>(total));
  out[6] = 0x40;  // don't fragment
  out[8] = 64;
  out[9] = protocol;
  std::memcpy(out + 12, src.data(), 4);
  std::memcpy(out + 16, dst.data(), 4);
  Store16(out + 10, ChecksumFold(ChecksumAdd({out, 20})));
}

// The transport checksum over the pseudo-header and the segment of `packet` (IPv4 header of 20 bytes).
uint16_t TransportChecksum(const uint8_t* packet, size_t total) {
  uint8_t pseudo[4] = {0, packet[9], static_cast<uint8_t>((total - 20) >> 8), static_cast<uint8_t>(total - 20)};
  uint32_t sum = ChecksumAdd({packet + 12, 8});
  sum = ChecksumAdd(pseudo, sum);
  return ChecksumFold(ChecksumAdd({packet + 20, total - 20}, sum));
}

}  // namespace

size_t BuildUdp4(const Endpoint4& src, const Endpoint4& dst, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  size_t total = 28 + payload.size();
  if (total > 0xffff || total > out.size()) return 0;
  uint8_t* p = out.data();
  WriteIp4(p, total, kUdp, src.ip, dst.ip);
  Store16(p + 20, src.port);
  Store16(p + 22, dst.port);
  Store16(p + 24, static_cast<uint16_t>(total - 20));
  Store16(p + 26, 0);
  if (!payload.empty()) std::memcpy(p + 28, payload.data(), payload.size());
  uint16_t c = TransportChecksum(p, total);
  Store16(p + 26, c == 0 ? 0xffff : c);
  return total;
}

size_t BuildTcpReset(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  // Parse hands out writable pointers for the translators; nothing here writes through them.
  auto p = Parse({const_cast<uint8_t*>(packet.data()), packet.size()});
  if (!p || p->protocol != kTcp || (p->flags & kRst) || out.size() < 40) return 0;
  Endpoint4 from = p->Dest(), to = p->Source();
  uint8_t* r = out.data();
  WriteIp4(r, 40, kTcp, from.ip, to.ip);
  std::memset(r + 20, 0, 20);
  Store16(r + 20, from.port);
  Store16(r + 22, to.port);
  // RFC 9293 3.10.7.1: an ACK's acknowledgment number becomes the reset's sequence number; without an
  // ACK the reset acknowledges everything the segment occupied.
  if (p->flags & kAck) {
    std::memcpy(r + 24, p->l4 + 8, 4);
    r[33] = kRst;
  } else {
    uint32_t seq = uint32_t(p->l4[4]) << 24 | uint32_t(p->l4[5]) << 16 | uint32_t(p->l4[6]) << 8 | p->l4[7];
    seq += static_cast<uint32_t>(p->payload) + ((p->flags & kSyn) ? 1 : 0) + ((p->flags & kFin) ? 1 : 0);
    for (int i = 0; i < 4; ++i) r[28 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    r[33] = kRst | kAck;
  }
  r[32] = 5 << 4;
  Store16(r + 36, TransportChecksum(r, 40));
  return 40;
}

}  // namespace corvex::tun
