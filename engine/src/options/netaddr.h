// Address and text forms the document uses: IP addresses (prefixes in options/ip_prefix.h), port ranges, WireGuard
// keys, durations.
#pragma once

#include <corvex/options.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "options/ip_prefix.h"

namespace corvex {

// True when `ip` lies inside `prefix`; an IPv4-mapped IPv6 address counts as its IPv4 address.
bool PrefixContains(const IpPrefix& prefix, const boost::asio::ip::address& ip);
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
