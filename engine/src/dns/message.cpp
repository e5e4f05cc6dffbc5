/*
 * Encodes and decodes DNS messages in memory, with no sockets or state. The readers share one
 * cursor: ReadName moves a position past each name, and the caller checks that the fixed fields
 * behind it fit before fetching them with Get16. Names come out lower-cased, so AnswersQuery can
 * compare two questions with plain equality. The writers append to a growing byte vector in
 * network order, and PutName reports names it cannot encode.
 */
#include "dns/message.h"

#include <algorithm>

namespace corvex::dns {

namespace {

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xffff);
}

bool PutName(std::vector<uint8_t>& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return true;
}

// No bounds check: the caller makes sure that at + 1 is inside the message.
uint16_t Get16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>((m[at] << 8) | m[at + 1]); }

// Reads a possibly compressed name at *pos; advances *pos past it. Jumps are counted apart from labels
// (a name may have up to 127 labels, an ip6.arpa name has 34); bounded jumps defeat loops, and the
// name's length is held to 253 characters (255 octets on the wire).
std::optional<std::string> ReadName(std::span<const uint8_t> m, size_t* pos) {
  std::string name;
  size_t p = *pos;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (p >= m.size()) return std::nullopt;
    uint8_t len = m[p];
    if (len == 0) {
      if (!jumped) *pos = p + 1;
      return name;
    }
    if ((len & 0xc0) == 0xc0) {
      if (p + 1 >= m.size() || ++jumps > 32) return std::nullopt;
      // Parsing resumes behind the first pointer, not where it leads, so only the first jump sets
      // *pos.
      if (!jumped) *pos = p + 2;
      jumped = true;
      // A 14-bit offset from the start of the message: c0 0c gives 12. The check at the top of the
      // loop catches a target past the end.
      p = static_cast<size_t>(((len & 0x3f) << 8) | m[p + 1]);
      continue;
    }
    if (len > 63 || p + 1 + len > m.size()) return std::nullopt;
    if (name.size() + (name.empty() ? 0 : 1) + len > 253) return std::nullopt;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(m[p + 1 + i]);
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    p += 1 + len;
  }
}

}  // namespace

std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t qtype) {
  std::vector<uint8_t> out;
  Put16(out, id);
  Put16(out, 0x0100);  // RD
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  if (!PutName(out, name)) return {};
  Put16(out, qtype);
  Put16(out, 1);
  return out;
}

std::optional<Question> ParseQuestion(std::span<const uint8_t> m) {
  if (m.size() < 12 || Get16(m, 4) == 0) return std::nullopt;
  Question q;
  q.id = Get16(m, 0);
  size_t pos = 12;
  auto name = ReadName(m, &pos);
  if (!name || pos + 4 > m.size()) return std::nullopt;
  q.name = *name;
  q.qtype = Get16(m, pos);
  q.qclass = Get16(m, pos + 2);
  return q;
}

bool AnswersQuery(std::span<const uint8_t> query, std::span<const uint8_t> response) {
  auto q = ParseQuestion(query);
  auto r = ParseQuestion(response);
  // Byte 2 can be read because ParseQuestion has already refused anything under 12 bytes.
  if (!q || !r || (response[2] & 0x80) == 0) return false;
  return q->id == r->id && q->name == r->name && q->qtype == r->qtype && q->qclass == r->qclass;
}

std::optional<Answer> ParseAnswer(std::span<const uint8_t> m) {
  if (m.size() < 12) return std::nullopt;
  Answer a;
  a.rcode = m[3] & 0x0f;
  size_t qd = Get16(m, 4), an = Get16(m, 6);
  size_t pos = 12;
  for (size_t i = 0; i < qd; ++i) {
    if (!ReadName(m, &pos) || pos + 4 > m.size()) return std::nullopt;
    pos += 4;
  }
  bool first = true;
  for (size_t i = 0; i < an; ++i) {
    if (!ReadName(m, &pos) || pos + 10 > m.size()) return std::nullopt;
    uint16_t type = Get16(m, pos);
    uint32_t ttl = (uint32_t{Get16(m, pos + 4)} << 16) | Get16(m, pos + 6);
    size_t rdlen = Get16(m, pos + 8);
    pos += 10;
    if (pos + rdlen > m.size()) return std::nullopt;
    if (type == kTypeA && rdlen == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(m.begin() + pos, 4, b.begin());
      a.addresses.push_back(boost::asio::ip::address_v4(b));
    } else if (type == kTypeAAAA && rdlen == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(m.begin() + pos, 16, b.begin());
      a.addresses.push_back(boost::asio::ip::address_v6(b));
    }
    // `first` is needed since min_ttl starts at 0, which std::min would keep: TTLs 300 and 60 give
    // 60. Without address records it stays 0.
    if (type == kTypeA || type == kTypeAAAA) {
      a.min_ttl = first ? ttl : std::min(a.min_ttl, ttl);
      first = false;
    }
    pos += rdlen;
  }
  return a;
}

std::vector<uint8_t> BuildResponse(const Question& q, uint8_t rcode, const std::vector<boost::asio::ip::address>& addrs,
                                   uint32_t ttl) {
  // Filtered before anything is written, because the header carries the record count.
  std::vector<boost::asio::ip::address> kept;
  for (const auto& a : addrs)
    if ((q.qtype == kTypeA && a.is_v4()) || (q.qtype == kTypeAAAA && a.is_v6())) kept.push_back(a);
  std::vector<uint8_t> out;
  Put16(out, q.id);
  Put16(out, 0x8180 | rcode);  // QR, RD, RA
  Put16(out, 1);
  Put16(out, kept.size());
  Put16(out, 0);
  Put16(out, 0);
  // ReadName copies label bytes as they are, so a label holding a dot can yield a name with an
  // empty label, which PutName refuses. Cutting back to 12 bytes drops the half-written name.
  if (!PutName(out, q.name)) {
    out.resize(12);
    out[5] = 0;  // no question we could write back
    out[7] = 0;
    out[3] = static_cast<uint8_t>((out[3] & 0xf0) | kRcodeServFail);
    return out;
  }
  Put16(out, q.qtype);
  Put16(out, q.qclass);
  for (const auto& a : kept) {
    Put16(out, 0xc00c);  // pointer to the question name
    Put16(out, q.qtype);
    Put16(out, 1);
    Put32(out, ttl);
    if (a.is_v4()) {
      Put16(out, 4);
      auto b = a.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      Put16(out, 16);
      auto b = a.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  return out;
}

}  // namespace corvex::dns
