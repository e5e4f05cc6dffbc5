// The offload helpers against packets built here and a straightforward reference checksum: cutting
// super-segments, completing partial checksums, merging packets back, the virtio-net header.
#include "tun/offload.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tun_loopback.h"

namespace corvex::tun {
namespace {

using Bytes = std::vector<uint8_t>;
// Bits of the flags byte, at offset 13 of the TCP header.
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// Reads network byte order on a host of either endianness. There is no bounds check.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(Be16(p)) << 16 | Be16(p + 2); }

// The result is folded but not inverted, so callers invert it before storing it as a checksum. `s`
// seeds the sum, which is how the pseudo-header gets in.
uint16_t OnesSum(const Bytes& d, size_t from, size_t to, uint32_t s = 0) {
  return testing::OnesSum(d.data(), from, to, s);
}

// The low nibble of the first IPv4 byte counts 32-bit words: 0x47 means 28 bytes. For IPv6 only
// the fixed header is counted, without extension headers.
size_t IpLen(const Bytes& p) { return p[0] >> 4 == 6 ? 40 : size_t(p[0] & 15) * 4; }

// Sums both addresses, the protocol and the transport length. That length comes from the vector's
// size and not from the IP header, so `p` must hold exactly one packet.
uint32_t Pseudo(const Bytes& p, uint8_t proto) {
  bool v6 = p[0] >> 4 == 6;
  uint32_t len = static_cast<uint32_t>(p.size() - IpLen(p));
  return OnesSum(p, v6 ? 8 : 12, v6 ? 40 : 20) + proto + len;
}

// Data summed together with its own correct checksum gives 0xffff. IPv6 has no header checksum, so
// it passes.
bool IpChecksumOk(const Bytes& p) { return p[0] >> 4 == 6 || OnesSum(p, 0, IpLen(p)) == 0xffff; }
bool L4ChecksumOk(const Bytes& p, uint8_t proto) { return OnesSum(p, IpLen(p), p.size(), Pseudo(p, proto)) == 0xffff; }

// A TCP packet 10.1.0.1:40000 -> 10.2.0.2:443 (or fd00::1 -> fd00::2) with `payload` bytes counting up
// from `first`, with a timestamp option, its TCP checksum left partial as a device hands it over.
Bytes TcpPacket(bool v6, size_t ip_options, size_t payload, uint8_t flags, uint32_t seq = 1000, uint8_t first = 0) {
  // `ip_options` must be a multiple of 4, because the header length is stored in 32-bit words: 8
  // bytes of options make a 28-byte header and a first byte of 0x47. The TCP header is 20 bytes
  // plus 12 of options.
  size_t ip = v6 ? 40 : 20 + ip_options, tcp = 32;
  Bytes p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60, p[6] = 6, p[7] = 64;
    p[8] = p[24] = 0xfd, p[23] = 1, p[39] = 2;
  } else {
    p[0] = uint8_t(0x40 | ip / 4), p[4] = 0x12, p[5] = 0x34, p[6] = 0x40, p[8] = 64, p[9] = 6;
    p[12] = 10, p[13] = 1, p[15] = 1, p[16] = 10, p[17] = 2, p[19] = 2;
    for (size_t i = 20; i < ip; ++i) p[i] = 1;  // NOP options
  }
  uint8_t* t = p.data() + ip;
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x01, t[3] = 0xbb;
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
  // 0x80 is a data offset of 8 words, the 32 bytes of `tcp`.
  t[11] = 7, t[12] = 0x80, t[13] = flags, t[14] = 0x10;
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10, t[27] = 5, t[31] = 9;  // NOP NOP timestamps 5 9
  for (size_t i = 0; i < payload; ++i) p[ip + tcp + i] = uint8_t(first + i);
  size_t len = p.size() - ip;
  // The IPv4 length field counts the whole packet, the IPv6 one only what follows the 40-byte
  // header.
  if (!v6) p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  if (v6) p[4] = uint8_t(len >> 8), p[5] = uint8_t(len);
  // A partial checksum is the folded pseudo-header sum, not inverted. Whoever completes it sums
  // from the TCP header to the end, this field included, and stores the inverse.
  uint16_t partial = OnesSum(p, v6 ? 8 : 12, v6 ? 40 : 20, 6 + uint32_t(len));
  t[16] = uint8_t(partial >> 8), t[17] = uint8_t(partial);
  if (!v6) {
    // The IP header checksum is complete even though the TCP one is partial. It has to come after
    // the length is written, while its own field is still zero.
    uint16_t h = static_cast<uint16_t>(~OnesSum(p, 0, ip));
    p[10] = uint8_t(h >> 8), p[11] = uint8_t(h);
  }
  return p;
}

// The same packet with its TCP checksum complete, as a sender that offloads nothing writes it.
Bytes Completed(Bytes p) {
  size_t ip = IpLen(p);
  // The old value is cleared first, so this works on a partial checksum as well as on a packet
  // whose fields were changed after an earlier completion.
  p[ip + 16] = p[ip + 17] = 0;
  uint16_t c = static_cast<uint16_t>(~OnesSum(p, ip, p.size(), Pseudo(p, 6)));
  p[ip + 16] = uint8_t(c >> 8), p[ip + 17] = uint8_t(c);
  return p;
}

// Describes a packet from TcpPacket, whose TCP header is 32 bytes with the checksum at offset 16.
// For IPv6 this gives a header length of 72 and a checksum start of 40.
Offload Super(const Bytes& p, uint16_t gso_size) {
  bool v6 = p[0] >> 4 == 6;
  auto ip = static_cast<uint16_t>(IpLen(p));
  return {v6 ? Offload::Gso::kTcp6 : Offload::Gso::kTcp4, gso_size, uint16_t(ip + 32), true, ip, 16};
}

// Room for up to 64 packets of up to 1500 bytes, handed to SplitSegments as spans.
struct Segments {
  // The spans point into this storage, so it must not be resized, and a copied Segments would
  // still refer to the original's buffers.
  std::vector<std::array<uint8_t, 1500>> store = std::vector<std::array<uint8_t, 1500>>(64);
  std::vector<std::span<uint8_t>> spans;
  std::array<size_t, 64> sizes{};
  explicit Segments(size_t count = 64, size_t room = 1500) {
    // `count` may not exceed 64. A smaller `room` shortens the spans, not the arrays, to imitate
    // small buffers.
    for (size_t i = 0; i < count; ++i) spans.emplace_back(store[i].data(), room);
  }
  size_t Split(const Bytes& p, const Offload& off) { return SplitSegments(p, off, spans, sizes); }
  // Valid only for an index below the count that Split returned, as only those sizes are filled
  // in.
  Bytes Packet(size_t i) const { return Bytes(store[i].begin(), store[i].begin() + long(sizes[i])); }
};

TEST(SplitSegments, CutsSuperSegmentsIntoPacketsWithCompleteChecksums) {
  struct Case {
    const char* name;
    bool v6;
    size_t ip_options, payload;
    uint16_t gso;
    uint8_t flags;
    size_t count, last;
  };
  // `last` is what remains after the full segments: 4000 - 2 * 1388 = 1224. The final case makes
  // an IPv4 packet of 65535 bytes, the most its length field can hold; 47 full segments leave 1187
  // bytes for the 48th.
  const Case cases[] = {
      {"IPv4, full segments, FIN and PSH", false, 0, 3000, 1000, kAck | kPsh | kFin, 3, 1000},
      {"IPv4 with options, last shorter, CWR", false, 8, 2500, 1000, kAck | kCwr, 3, 500},
      {"IPv6, last shorter", true, 0, 4000, 1388, kAck | kPsh, 3, 1224},
      {"IPv6, exactly one segment", true, 0, 800, 1388, kAck | kFin, 1, 800},
      {"IPv4 at the tunnel's size", false, 0, 65535 - 52, 1368, kAck, 48, (65535 - 52) % 1368},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes super = TcpPacket(c.v6, c.ip_options, c.payload, c.flags);
    Segments out;
    ASSERT_EQ(out.Split(super, Super(super, c.gso)), c.count);
    size_t hdr = IpLen(super) + 32;
    Bytes payload;
    for (size_t i = 0; i < c.count; ++i) {
      Bytes s = out.Packet(i);
      bool last = i + 1 == c.count;
      EXPECT_EQ(s.size(), hdr + (last ? c.last : c.gso));
      EXPECT_TRUE(IpChecksumOk(s)) << i;
      EXPECT_TRUE(L4ChecksumOk(s, 6)) << i;
      if (c.v6) {
        EXPECT_EQ(Be16(&s[4]), s.size() - 40);
      } else {
        EXPECT_EQ(Be16(&s[2]), s.size());
        // Each IPv4 segment gets its own identification, counting up from that of the
        // super-segment.
        EXPECT_EQ(Be16(&s[4]), 0x1234 + i);
      }
      const uint8_t* t = &s[IpLen(s)];
      // Sequence numbers advance by the payload already cut: 1000, 2000 and 3000 in the first
      // case.
      EXPECT_EQ(Be32(t + 4), 1000 + i * c.gso);
      // FIN and PSH may appear only on the last segment and CWR only on the first. A lone segment
      // is both, so it keeps all its flags.
      EXPECT_EQ(t[13], last ? (i == 0 ? c.flags : c.flags & ~kCwr) : (c.flags & ~(kFin | kPsh) & (i ? ~kCwr : 0xff)));
      payload.insert(payload.end(), s.begin() + long(hdr), s.end());
    }
    // The joined payloads must equal the original, which catches lost, repeated or misplaced
    // bytes.
    EXPECT_EQ(payload, Bytes(super.begin() + long(hdr), super.end()));
  }
}

TEST(SplitSegments, RefusesWhatItCannotCutOrHold) {
  Bytes v4 = TcpPacket(false, 0, 3000, kAck);
  // This description is valid, and each refusal below changes one thing about the packet, its
  // description or the buffers.
  Offload off = Super(v4, 1000);
  // 3000 bytes at 1000 each need three buffers, and every packet takes 1052 bytes with its
  // headers.
  EXPECT_EQ(Segments(2).Split(v4, off), 0u) << "too few buffers";
  EXPECT_EQ(Segments(3, 1000).Split(v4, off), 0u) << "buffers too small";
  Offload v6 = off;
  v6.gso = Offload::Gso::kTcp6;
  EXPECT_EQ(Segments().Split(v4, v6), 0u) << "IPv4 packet described as IPv6";
  Offload udp = off;
  udp.gso = Offload::Gso::kUdp4;
  EXPECT_EQ(Segments().Split(v4, udp), 0u);
  Offload zero = off;
  zero.gso_size = 0;
  EXPECT_EQ(Segments().Split(v4, zero), 0u);
  Bytes bad = v4;
  bad[20 + 12] = 0x40;  // a TCP header of 16 bytes
  EXPECT_EQ(Segments().Split(bad, off), 0u);
  // 30 bytes end inside the TCP header, which starts at 20.
  EXPECT_EQ(Segments().Split(Bytes(v4.begin(), v4.begin() + 30), off), 0u) << "truncated";
  Bytes header_only = TcpPacket(false, 0, 0, kAck);
  EXPECT_EQ(Segments().Split(header_only, Super(header_only, 1000)), 0u);
}

TEST(CompleteChecksum, FillsInPartialChecksums) {
  // A plain TCP packet over IPv4 with options, and a UDP datagram over IPv6 of odd length.
  Bytes tcp = TcpPacket(false, 4, 333, kAck | kPsh);
  // The checksum starts at 24 because 4 bytes of options follow the 20-byte IPv4 header.
  Offload off{Offload::Gso::kNone, 0, 0, true, 24, 16};
  ASSERT_TRUE(CompleteChecksum(tcp, off));
  EXPECT_TRUE(L4ChecksumOk(tcp, 6));
  // Comparing whole packets also shows that nothing but the checksum changed.
  EXPECT_EQ(tcp, Completed(TcpPacket(false, 4, 333, kAck | kPsh)));

  Bytes udp(40 + 8 + 13, 0x5a);
  // 21 is the UDP header plus 13 payload bytes, and serves as both the IPv6 payload length and the
  // UDP length.
  udp[0] = 0x60, udp[4] = 0, udp[5] = 21, udp[6] = 17;
  udp[40] = 0x13, udp[41] = 0x88, udp[42] = 0x69, udp[43] = 0x87, udp[44] = 0, udp[45] = 21;
  uint16_t partial = OnesSum(udp, 8, 40, 17 + 21);
  udp[46] = uint8_t(partial >> 8), udp[47] = uint8_t(partial);
  Segments out;
  // Split has to run before CompleteChecksum below, which overwrites the partial checksum in
  // `udp`. Both ways must produce the same bytes.
  ASSERT_EQ(out.Split(udp, {Offload::Gso::kNone, 0, 0, true, 40, 6}), 1u) << "a packet that needs no cutting";
  EXPECT_TRUE(L4ChecksumOk(out.Packet(0), 17));
  ASSERT_TRUE(CompleteChecksum(udp, {Offload::Gso::kNone, 0, 0, true, 40, 6}));
  EXPECT_EQ(udp, out.Packet(0));

  Bytes plain = Completed(tcp);
  EXPECT_TRUE(CompleteChecksum(plain, Offload{}));
  EXPECT_EQ(plain, Completed(tcp)) << "nothing to do";
  // The two-byte checksum field would begin at the last byte and run past the end.
  EXPECT_FALSE(CompleteChecksum(plain, {Offload::Gso::kNone, 0, 0, true, uint16_t(plain.size() - 1), 0}));
}

TEST(Coalesce, MergesInOrderPacketsBackIntoTheSuperSegment) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Bytes super = TcpPacket(v6, 0, 5000, kAck | kPsh);
    Segments seg;
    // Four segments of 1200 bytes and one of 200. The short one also carries the PSH, so it can
    // only be merged last.
    ASSERT_EQ(seg.Split(super, Super(super, 1200)), 5u);
    // The buffer has its full size from the start to give Coalesce room to append, while `size`
    // tracks how much of it is packet.
    Bytes buf(kMaxOffloadPacket);
    Bytes first = seg.Packet(0);
    std::copy(first.begin(), first.end(), buf.begin());
    size_t size = first.size();
    Offload off;
    for (size_t i = 1; i < 5; ++i) ASSERT_TRUE(Coalesce(buf, &size, &off, seg.Packet(i))) << i;
    // Trimmed because the comparison and CompleteChecksum take the vector's size as the packet's
    // length.
    buf.resize(size);
    Offload want = Super(super, 1200);
    EXPECT_EQ(off.gso, want.gso);
    EXPECT_EQ(off.gso_size, 1200);
    EXPECT_EQ(off.hdr_len, want.hdr_len);
    EXPECT_TRUE(off.needs_csum);
    EXPECT_EQ(off.csum_start, want.csum_start);
    EXPECT_EQ(off.csum_offset, 16);
    EXPECT_EQ(buf, super) << "headers, payload and the partial checksum of the original";
    // Complete, the merged packet verifies.
    ASSERT_TRUE(CompleteChecksum(buf, off));
    EXPECT_TRUE(L4ChecksumOk(buf, 6));
  }
}

TEST(Coalesce, KeepsApartWhatMayNotBeMerged) {
  // This packet covers sequence numbers 1000 to 1999, so the next in order starts at 2000.
  Bytes a = Completed(TcpPacket(false, 0, 1000, kAck));
  auto follows = [&](uint8_t flags, uint32_t seq, size_t payload) {
    return Completed(TcpPacket(false, 0, payload, flags, seq));
  };
  struct Case {
    const char* name;
    Bytes next;
  };
  Bytes other_ack = follows(kAck, 2000, 1000);
  other_ack[20 + 11] = 8;
  // Completed again so that the ACK number, not a wrong checksum, is what sets this packet apart.
  other_ack = Completed(other_ack);
  Bytes bad_sum = follows(kAck, 2000, 1000);
  // Flips a payload bit and deliberately leaves the checksum stale.
  bad_sum[100] ^= 1;
  Bytes other_port = follows(kAck, 2000, 1000);
  other_port[21] = 0x41;
  other_port = Completed(other_port);
  Bytes other_ttl = follows(kAck, 2000, 1000);
  other_ttl[8] = 63;
  other_ttl = Completed(other_ttl);
  const Case cases[] = {
      {"a gap in sequence", follows(kAck, 2001, 1000)},
      {"a FIN", follows(kAck | kFin, 2000, 1000)},
      {"more than the first packet's payload", follows(kAck, 2000, 1001)},
      {"no payload", follows(kAck, 2000, 0)},
      {"another ACK", other_ack},
      {"a checksum that does not verify", bad_sum},
      {"another port", other_port},
      {"another TTL", other_ttl},
  };
  for (const auto& c : cases) {
    Bytes buf(kMaxOffloadPacket);
    std::copy(a.begin(), a.end(), buf.begin());
    size_t size = a.size();
    Offload off;
    EXPECT_FALSE(Coalesce(buf, &size, &off, c.next)) << c.name;
    // A refusal must leave the size and the description untouched, since the buffer still holds a
    // packet of its own.
    EXPECT_EQ(size, a.size()) << c.name;
    EXPECT_EQ(off.gso, Offload::Gso::kNone) << c.name;
  }
  // After a shorter packet or one with PSH nothing more is appended; a PSH itself is.
  Bytes buf(kMaxOffloadPacket);
  std::copy(a.begin(), a.end(), buf.begin());
  size_t size = a.size();
  Offload off;
  ASSERT_TRUE(Coalesce(buf, &size, &off, follows(kAck | kPsh, 2000, 1000)));
  // Sequence 3000 is in order here, so the PSH before it is what ends the merging.
  EXPECT_FALSE(Coalesce(buf, &size, &off, follows(kAck, 3000, 1000)));
  std::copy(a.begin(), a.end(), buf.begin());
  // `off` carries the state of the earlier merge and must be reset along with the size.
  size = a.size(), off = Offload{};
  ASSERT_TRUE(Coalesce(buf, &size, &off, follows(kAck, 2000, 500)));
  // Again in order at 2500; the 500-byte packet before it closed the super-segment.
  EXPECT_FALSE(Coalesce(buf, &size, &off, follows(kAck, 2500, 500)));
  EXPECT_FALSE(Coalesce(std::span<uint8_t>(buf.data(), size + 10), &size, &off, follows(kAck, 2500, 500))) << "no room";
}

TEST(VirtioHeader, RoundTripsAndTakesHeaderLengthFromThePacket) {
  Bytes super = TcpPacket(true, 0, 3000, kAck);
  Offload off = Super(super, 1388);
  uint8_t h[kVirtioHeaderSize];
  EncodeVirtioHeader(off, h);
  // In the virtio-net header, byte 0 is the flags, where 1 asks for a checksum, and byte 1 the
  // segmentation type, where 4 is TCP over IPv6 and 1 is TCP over IPv4.
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[1], 4);
  EXPECT_EQ(h[4] | h[5] << 8, 1388) << "little-endian";
  h[2] = 0xff, h[3] = 0x0b;  // a forwarding path's hdr_len: the whole first packet
  Offload got;
  ASSERT_TRUE(DecodeVirtioHeader(h, super, &got));
  EXPECT_EQ(got.gso, Offload::Gso::kTcp6);
  EXPECT_EQ(got.gso_size, 1388);
  // 40 bytes of IPv6 plus 32 of TCP, read from the packet and not from the 3071 written into the
  // header above.
  EXPECT_EQ(got.hdr_len, 72);
  EXPECT_TRUE(got.needs_csum);
  EXPECT_EQ(got.csum_start, 40);
  EXPECT_EQ(got.csum_offset, 16);
  h[1] = 1;
  EXPECT_FALSE(DecodeVirtioHeader(h, super, &got)) << "an IPv6 packet described as IPv4";
  h[1] = 5;  // UDP segmentation, never asked for
  EXPECT_FALSE(DecodeVirtioHeader(h, super, &got));
  EncodeVirtioHeader(Offload{}, h);
  EXPECT_EQ(Bytes(h, h + kVirtioHeaderSize), Bytes(kVirtioHeaderSize, 0));
  // `got` still holds values from the first decode, so decoding has to overwrite them even when
  // nothing is offloaded.
  ASSERT_TRUE(DecodeVirtioHeader(h, super, &got));
  EXPECT_EQ(got.gso, Offload::Gso::kNone);
  EXPECT_FALSE(got.needs_csum);
}

}  // namespace
}  // namespace corvex::tun
