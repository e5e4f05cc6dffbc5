/*
 * Parses and builds SOCKS5 messages as pure functions over bytes, with no state between calls. The
 * greeting and request parsers work on a growing buffer: too little input leaves the result
 * unfinished, and the caller tries again from the start with more bytes, then drops the consumed
 * ones after kOk. The datagram parser treats short input as an error instead. Requests and
 * datagrams share ParseAddress for reading, and replies and datagram headers share PutAddress for
 * writing.
 */
#include "inbound/socks5.h"

#include <algorithm>

namespace corvex::socks5 {

namespace {

constexpr uint8_t kAtypV4 = 1, kAtypDomain = 3, kAtypV6 = 4;

// ATYP ADDR PORT at the start of `in`.
Parsed<Destination> ParseAddress(std::span<const uint8_t> in) {
  Parsed<Destination> p;
  if (in.empty()) return p;
  size_t need;
  switch (in[0]) {
    case kAtypV4:
      need = 1 + 4 + 2;
      break;
    case kAtypV6:
      need = 1 + 16 + 2;
      break;
    case kAtypDomain:
      if (in.size() < 2) return p;
      // Type, length byte, name and port: an 11-byte name such as example.com needs 2 + 11 + 2 =
      // 15 bytes. The length is a single byte, so this never exceeds 259.
      need = 2 + in[1] + 2;
      break;
    default:
      p.status = Parse::kBad;
      p.error = "address type not supported";
      return p;
  }
  // Nothing past the length byte is read before this check, which keeps the copies and the port
  // below within the input.
  if (in.size() < need) return p;
  if (in[0] == kAtypV4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(in.begin() + 1, 4, b.begin());
    p.value.ip = boost::asio::ip::address_v4(b);
  } else if (in[0] == kAtypV6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(in.begin() + 1, 16, b.begin());
    p.value.ip = boost::asio::ip::address_v6(b);
  } else {
    if (in[1] == 0) {
      p.status = Parse::kBad;
      p.error = "empty domain";
      return p;
    }
    p.value.host.assign(in.begin() + 2, in.begin() + 2 + in[1]);
  }
  // The port is the last two bytes, high byte first: 0x01 0xBB gives 443.
  p.value.port = static_cast<uint16_t>((in[need - 2] << 8) | in[need - 1]);
  p.status = Parse::kOk;
  p.consumed = need;
  return p;
}

}  // namespace

Parsed<Greeting> ParseGreeting(std::span<const uint8_t> in) {
  Parsed<Greeting> p;
  if (in.empty()) return p;
  if (in[0] != 5) {
    p.status = Parse::kBad;
    p.error = "not SOCKS5";
    return p;
  }
  // The second byte counts the methods that follow, so 05 01 00 is complete at three bytes. A
  // count of zero is also complete, with no_auth_offered false.
  if (in.size() < 2 || in.size() < 2u + in[1]) return p;
  auto methods = in.subspan(2, in[1]);
  p.value.no_auth_offered = std::find(methods.begin(), methods.end(), 0) != methods.end();
  p.status = Parse::kOk;
  p.consumed = 2u + in[1];
  return p;
}

Parsed<Request> ParseRequest(std::span<const uint8_t> in) {
  Parsed<Request> p;
  // Four bytes reach the address type at offset 3. A wrong version is reported from the first byte
  // on, so the caller does not wait for more of a message that can never become valid.
  if (in.size() < 4) {
    if (!in.empty() && in[0] != 5) p.status = Parse::kBad, p.error = "not SOCKS5";
    return p;
  }
  if (in[0] != 5) {
    p.status = Parse::kBad;
    p.error = "not SOCKS5";
    return p;
  }
  // Passed on as received, without a check; judging the command is left to the caller.
  p.value.command = in[1];
  auto addr = ParseAddress(in.subspan(3));
  p.status = addr.status;
  p.error = addr.error;
  if (addr.status != Parse::kOk) return p;
  p.value.destination = addr.value;
  p.consumed = 3 + addr.consumed;
  return p;
}

Parsed<UdpHeader> ParseUdpHeader(std::span<const uint8_t> in) {
  Parsed<UdpHeader> p;
  // A datagram arrives whole and cannot grow, so the result starts as bad and turns to kOk only at
  // the end; a kNeedMore from ParseAddress becomes an error here.
  p.status = Parse::kBad;
  if (in.size() < 4) {
    p.error = "short datagram";
    return p;
  }
  if (in[2] != 0) {
    p.error = "fragments not supported";
    return p;
  }
  auto addr = ParseAddress(in.subspan(3));
  if (addr.status != Parse::kOk) {
    p.error = addr.status == Parse::kNeedMore ? "short datagram" : addr.error;
    return p;
  }
  p.status = Parse::kOk;
  p.value.destination = addr.value;
  // Offset at which the payload starts: 3 + 7 = 10 for an IPv4 address.
  p.value.header_size = 3 + addr.consumed;
  p.consumed = p.value.header_size;
  return p;
}

std::vector<uint8_t> EncodeMethod(bool accept) { return {5, static_cast<uint8_t>(accept ? 0x00 : 0xff)}; }

namespace {
void PutAddress(std::vector<uint8_t>& out, const boost::asio::ip::address& a, uint16_t port) {
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    out.push_back(kAtypV6);
    auto b = a.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kAtypV4);
    auto v4 = a.is_v6() ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()) : a.to_v4();
    auto b = v4.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}
}  // namespace

std::vector<uint8_t> EncodeReply(uint8_t rep, const boost::asio::ip::address& bound, uint16_t port) {
  std::vector<uint8_t> out{5, rep, 0};
  PutAddress(out, bound, port);
  return out;
}

std::vector<uint8_t> EncodeUdpHeader(const Destination& from) {
  std::vector<uint8_t> out{0, 0, 0};
  if (!from.host.empty() && from.host.size() <= 255) {
    out.push_back(kAtypDomain);
    out.push_back(static_cast<uint8_t>(from.host.size()));
    out.insert(out.end(), from.host.begin(), from.host.end());
    out.push_back(static_cast<uint8_t>(from.port >> 8));
    out.push_back(static_cast<uint8_t>(from.port));
    return out;
  }
  PutAddress(out, from.ip ? *from.ip : boost::asio::ip::address(boost::asio::ip::address_v4::any()), from.port);
  return out;
}

}  // namespace corvex::socks5
