// Address and text forms the document uses: IP prefixes, port ranges, WireGuard keys, durations.
#pragma once

#include <corvex/options.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace corvex {

struct Prefix {
  boost::asio::ip::address address;  // network address as written
  int bits = 0;
  // True when `ip` lies inside; an IPv4 address also matches inside ::ffff:0:0/96 forms.
  bool Contains(const boost::asio::ip::address& ip) const;
};

// "10.0.0.0/8", "::/0"; a bare IP counts as a host prefix (/32 or /128).
std::optional<Prefix> ParsePrefix(const std::string& text);
std::optional<boost::asio::ip::address> ParseIp(const std::string& text);
// "a:b", ":b" (1..b), "a:" (a..65535); a <= b.
std::optional<PortRange> ParsePortRange(const std::string& text);
// Base64 of exactly 32 bytes (WireGuard keys).
std::optional<std::array<uint8_t, 32>> ParseKey32(const std::string& text);
// "300ms", "1s", "1.5s", "2m"; a plain integer counts as seconds.
std::optional<uint32_t> ParseDurationMs(const std::string& text);
// True for RFC 1918, loopback, link-local, CGNAT, ULA and unspecified addresses.
bool IsPrivateIp(const boost::asio::ip::address& ip);

}  // namespace corvex
