// SOCKS5 (RFC 1928) without authentication, as pure parsers and encoders over bytes. The session
// feeds what it has read; a parser answers "need more", "bad" or a value with the bytes it used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/stream.h"

namespace corvex::socks5 {

enum class Parse { kNeedMore, kBad, kOk };

constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdUdpAssociate = 3;
constexpr uint8_t kRepSucceeded = 0;
constexpr uint8_t kRepGeneralFailure = 1;
constexpr uint8_t kRepCommandNotSupported = 7;
constexpr uint8_t kRepAddressNotSupported = 8;

struct Greeting {
  bool no_auth_offered = false;
};

struct Request {
  uint8_t command = 0;
  Destination destination;
};

struct UdpHeader {
  Destination destination;
  size_t header_size = 0;  // payload starts here
};

template <typename T>
struct Parsed {
  Parse status = Parse::kNeedMore;
  size_t consumed = 0;
  T value{};
  std::string error;  // for kBad
};

// VER NMETHODS METHODS...
Parsed<Greeting> ParseGreeting(std::span<const uint8_t> in);
// VER CMD RSV ATYP DST.ADDR DST.PORT
Parsed<Request> ParseRequest(std::span<const uint8_t> in);
// RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA; fragments (FRAG != 0) are refused.
Parsed<UdpHeader> ParseUdpHeader(std::span<const uint8_t> in);

// The method-selection answer: no authentication, or "no acceptable methods".
std::vector<uint8_t> EncodeMethod(bool accept);
// A reply with a bound address (IPv4/IPv6).
std::vector<uint8_t> EncodeReply(uint8_t rep, const boost::asio::ip::address& bound, uint16_t port);
// The UDP header for a datagram coming from `from` (a domain when from.host is set and short enough).
std::vector<uint8_t> EncodeUdpHeader(const Destination& from);

}  // namespace corvex::socks5
