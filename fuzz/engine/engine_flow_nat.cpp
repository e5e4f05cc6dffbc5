// The full-mode flow table fed a sequence of packets from the device and the tunnel, with sessions
// opened, closed and expired between them. Input: one byte of configuration, then records of an op
// byte and (for packets) a 16-bit length and that many bytes. A "fixed" packet gets version, lengths
// and checksums made right and its addresses and ports drawn from a few, so that flows meet their
// sessions. Checks: no out-of-bounds access (ASan), a packet whose checksums held before translation
// holds them after, outcomes stay inside the packet, the table keeps its cap.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tun/flow_nat.h"

namespace {

using namespace corvex::tun;

const Ip4 kHost{172, 19, 0, 1}, kPeer{172, 19, 0, 2}, kTunnelIp{10, 7, 0, 2}, kRemote{203, 0, 113, 9};
constexpr uint16_t kListen = 7000;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

struct Layout {
  size_t ihl = 0, total = 0;
  bool ok = false;
};
Layout Measure(const std::vector<uint8_t>& p) {
  Layout l;
  if (p.size() < 20) return l;
  l.ihl = size_t(p[0] & 0x0f) * 4;
  l.total = Get16(&p[2]);
  size_t min = p[9] == kTcp ? 20 : 8;
  l.ok = (p[0] >> 4) == 4 && l.ihl >= 20 && l.total <= p.size() && l.total >= l.ihl + min;
  return l;
}

// Pseudo-header plus segment, or the IP header alone: 0xffff when the checksum holds.
uint16_t TransportSum(const std::vector<uint8_t>& p, const Layout& l) {
  uint8_t pseudo[4] = {0, p[9], static_cast<uint8_t>((l.total - l.ihl) >> 8), static_cast<uint8_t>(l.total - l.ihl)};
  uint32_t sum = ChecksumAdd(std::span(p).subspan(12, 8));
  sum = ChecksumAdd(pseudo, sum);
  return static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(std::span(p).subspan(l.ihl, l.total - l.ihl), sum)));
}
uint16_t HeaderSum(const std::vector<uint8_t>& p, const Layout& l) {
  return static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(std::span(p).first(l.ihl))));
}

void Fix(std::vector<uint8_t>& p) {
  if (p.size() < 28) p.resize(28);
  if (p.size() > 1500) p.resize(1500);
  p[0] = static_cast<uint8_t>(0x40 | std::max(5, p[0] & 0x0f));
  p[9] = (p[9] & 1) ? kTcp : kUdp;
  size_t ihl = size_t(p[0] & 0x0f) * 4, min = p[9] == kTcp ? 20 : 8;
  if (ihl + min > p.size()) p.resize(ihl + min);
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  Put16(&p[6], 0);
  static const Ip4 kAddresses[] = {kHost, kPeer, kTunnelIp, kRemote};
  static const uint16_t kPorts[] = {kListen, 40000, 2000, 443};
  std::memcpy(&p[12], kAddresses[p[12] & 3].data(), 4);
  std::memcpy(&p[16], kAddresses[p[16] & 3].data(), 4);
  uint8_t* l4 = &p[ihl];
  Put16(l4, kPorts[l4[0] & 3]);
  Put16(l4 + 2, kPorts[l4[2] & 3]);
  if (p[9] == kTcp) {
    size_t off = std::max<size_t>(5, l4[12] >> 4);
    if (ihl + off * 4 > p.size()) off = 5;
    l4[12] = static_cast<uint8_t>(off << 4);
  } else {
    Put16(l4 + 4, static_cast<uint16_t>(p.size() - ihl));
  }
  Layout l = Measure(p);
  size_t at = ihl + (p[9] == kTcp ? 16 : 6);
  Put16(&p[10], 0);
  Put16(&p[10], ChecksumFold(ChecksumAdd(std::span(p).first(ihl))));
  Put16(&p[at], 0);
  uint16_t c = ChecksumFold(~TransportSum(p, l) & 0xffff);
  Put16(&p[at], c == 0 && p[9] == kUdp ? 0xffff : c);
}

void Check(const FlowNat::Outcome& out, const std::vector<uint8_t>& p, bool header_ok, bool transport_ok) {
  if (out.payload_offset + out.payload > p.size()) __builtin_trap();
  if (out.verdict != FlowNat::Verdict::kToDevice && out.verdict != FlowNat::Verdict::kToTunnel) return;
  Layout l = Measure(p);
  if (!l.ok) __builtin_trap();
  if (header_ok && HeaderSum(p, l) != 0xffff) __builtin_trap();
  if (transport_ok && TransportSum(p, l) != 0xffff) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  NatConfig config;
  config.host = kHost;
  config.peer = kPeer;
  config.listen_port = kListen;
  if (!(data[0] & 1)) config.tunnel = kTunnelIp;
  if (data[0] & 2) config.redirect_port_min = 2000, config.redirect_port_max = 2003;
  if (data[0] & 4) config.tunnel_port_min = 40000, config.tunnel_port_max = 40001;
  if (data[0] & 8) config.tunnel_mss = 536;
  config.max_flows = (data[0] & 16) ? 3 : 64;
  auto now = std::chrono::steady_clock::time_point{};
  FlowNat nat(config, [&now] { return now; });

  FlowKey last_key;
  uint64_t last_session = 0;
  std::vector<uint8_t> p;
  uint8_t scratch[128];
  for (size_t i = 1; i < size;) {
    uint8_t op = data[i++];
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {  // a packet from the device (1: with a partial checksum) or from the tunnel
        if (i + 2 > size) return 0;
        size_t n = std::min<size_t>(Get16(data + i), size - i - 2);
        p.assign(data + i + 2, data + i + 2 + n);
        i += 2 + n;
        if (op & 8) Fix(p);
        Layout l = Measure(p);
        bool header_ok = l.ok && HeaderSum(p, l) == 0xffff;
        bool udp_none = l.ok && p[9] == kUdp && Get16(&p[l.ihl + 6]) == 0;
        bool transport_ok = l.ok && (op & 7) != 1 && !udp_none && TransportSum(p, l) == 0xffff;
        auto out = (op & 7) == 2 ? nat.FromTunnel(p) : nat.FromDevice(p, (op & 7) == 1);
        Check(out, p, header_ok, transport_ok);
        if (out.verdict != FlowNat::Verdict::kDrop) last_key = out.key;
        if (out.session != 0) last_session = out.session;
        (void)BuildTcpReset(p, scratch);
        break;
      }
      case 3:
        if (uint64_t id = nat.Open(last_key, static_cast<FlowPath>((op >> 3) % 3))) last_session = id;
        break;
      case 4:
        now += std::chrono::seconds(uint64_t(op >> 3) * (op & 0x80 ? 600 : 1));
        break;
      case 5:
        (void)nat.Expire();
        break;
      case 6:
        nat.Close(op & 8 ? last_session : last_session + (op >> 4));
        break;
      case 7:
        (void)BuildUdp4({kHost, 1}, {kRemote, 2}, std::span(data + i, size - i), scratch);
        break;
    }
    if (nat.Size() > config.max_flows) __builtin_trap();
  }
  return 0;
}
