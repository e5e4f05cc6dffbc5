/*
 * Feeds hand-built IP packets to an ACK coalescer and checks which leave at once, which wait for
 * the flush and which are dropped as superseded. Each table case turns short packet descriptions
 * into bytes, offers them in order and maps whatever comes out back to its index in the input. A
 * second test offers cut-off packets, which must come out unchanged and leave nothing held.
 */
#include "netstack/ack_coalescer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::netstack {
namespace {

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02;

struct Pkt {
  int v = 4;          // IP version
  uint16_t port = 1;  // the local port: one connection per port
  uint8_t flags = kAck;
  uint32_t ack = 0;
  size_t payload = 0;
  uint8_t proto = 6;
  bool fragment = false;
};

// Writes the low 16 bits of `v` in network order; higher bits are cut off.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// An IP packet from 10.0.0.2 (fd00::2) to 10.0.0.1 (fd00::1), TCP with 12 bytes of options (as lwIP's
// ACKs with timestamps or SACK carry them), then the payload. `id` tells equal segments apart (IPv4's
// identification, IPv6's flow label).
std::vector<uint8_t> Build(const Pkt& p, uint16_t id = 0) {
  // The TCP header is 20 fixed bytes plus the 12 of options, which stay zero.
  size_t ip = p.v == 4 ? 20 : 40, tcp = 32;
  std::vector<uint8_t> b(ip + tcp + p.payload, 0);
  if (p.v == 4) {
    b[0] = 0x45;
    Put16(b, 2, uint32_t(b.size()));
    Put16(b, 4, id);
    if (p.fragment) b[6] = 0x20;  // more fragments
    b[8] = 64;
    b[9] = p.proto;
    b[12] = 10, b[15] = 2, b[16] = 10, b[19] = 1;
  } else {
    b[0] = 0x60;
    Put16(b, 2, id);
    Put16(b, 4, uint32_t(tcp + p.payload));
    b[6] = p.proto;
    b[7] = 64;
    b[8] = 0xfd, b[23] = 2, b[24] = 0xfd, b[39] = 1;
  }
  Put16(b, ip, p.port);
  Put16(b, ip + 2, 80);
  // The acknowledgment number, high byte first, at offset 8 of the TCP header.
  for (int i = 0; i < 4; ++i) b[ip + 8 + i] = uint8_t(p.ack >> (24 - 8 * i));
  // The data offset counts 32-bit words in the high nibble: 32 / 4 = 8 gives 0x80.
  b[ip + 12] = uint8_t((tcp / 4) << 4);
  b[ip + 13] = p.flags;
  return b;
}

// An index found in neither list is an ACK that a newer one replaced: of 100, 200, 300 only index
// 2 is listed.
struct Case {
  std::string name;
  std::vector<Pkt> in;
  std::vector<int> sent_at_once;  // indices into `in`, in the order they left on Offer
  std::vector<int> sent_at_flush;
};

TEST(AckCoalescer, KeepsTheNewestAckPerConnectionAndEveryOtherPacketInOrder) {
  const Case cases[] = {
      {"advancing ACKs of one connection: the newest only, at the batch's end",
       {{.ack = 100}, {.ack = 200}, {.ack = 300}},
       {},
       {2}},
      {"IPv6 alike", {{.v = 6, .ack = 100}, {.v = 6, .ack = 200}}, {}, {1}},
      {"across the sequence wrap", {{.ack = 0xfffffff0}, {.ack = 0x10}}, {}, {1}},
      {"duplicate ACKs (loss signals) all leave", {{.ack = 100}, {.ack = 100}, {.ack = 100}}, {0, 1}, {2}},
      {"an older ACK after a newer one is not folded either", {{.ack = 300}, {.ack = 200}}, {0}, {1}},
      {"data of the connection sends its held ACK first",
       {{.ack = 100}, {.flags = kAck | kPsh, .ack = 200, .payload = 10}, {.ack = 300}},
       {0, 1},
       {2}},
      {"FIN and SYN are never held",
       {{.ack = 100}, {.flags = kAck | kFin, .ack = 100}, {.port = 2, .flags = kSyn | kAck, .ack = 5}},
       {0, 1, 2},
       {}},
      {"connections fold apart, flushed in the order they first held one",
       {{.port = 1, .ack = 100}, {.port = 2, .ack = 100}, {.port = 1, .ack = 200}, {.port = 2, .ack = 200}},
       {},
       {2, 3}},
      {"the same ports over IPv4 and IPv6 are two connections", {{.v = 4, .ack = 1}, {.v = 6, .ack = 2}}, {}, {0, 1}},
      {"UDP and fragments pass untouched", {{.proto = 17}, {.fragment = true}}, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> in;
    // The size before the push is the packet's own index, so it serves as a unique id and even the
    // three equal ACKs of the duplicate case differ in bytes.
    for (const auto& p : c.in) in.push_back(Build(p, uint16_t(in.size())));
    std::vector<int> sent;
    // Finds the packet by its whole content, so an altered packet fails here just as an invented
    // one does.
    auto out = [&](std::span<const uint8_t> packet) {
      for (size_t i = 0; i < in.size(); ++i) {
        if (std::vector<uint8_t>(packet.begin(), packet.end()) == in[i]) {
          sent.push_back(int(i));
          return;
        }
      }
      ADD_FAILURE() << "a packet that was never offered";
    };
    AckCoalescer acks;
    for (const auto& p : in) acks.Offer(p, out);
    EXPECT_EQ(sent, c.sent_at_once);
    sent.clear();
    acks.Flush(out);
    EXPECT_EQ(sent, c.sent_at_flush);
    // The flush must also empty the coalescer, or an old ACK could leave again with a later batch.
    EXPECT_EQ(acks.Held(), 0u);
  }
}

TEST(AckCoalescer, TruncatedPacketsPassAsTheyAre) {
  auto whole = Build({.ack = 1});
  std::vector<size_t> sizes;
  AckCoalescer acks;
  // The whole packet has 52 bytes. The cuts are: nothing, one byte short of the IP header, the IP
  // header alone, one byte short of the fixed TCP header, and one byte short of the end of the
  // options.
  for (size_t n : {size_t(0), size_t(19), size_t(20), size_t(39), size_t(51)}) {
    acks.Offer(std::span<const uint8_t>(whole.data(), n),
               [&](std::span<const uint8_t> p) { sizes.push_back(p.size()); });
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 19, 20, 39, 51}));
  EXPECT_EQ(acks.Held(), 0u);
}

}  // namespace
}  // namespace corvex::netstack
