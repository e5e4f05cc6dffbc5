// An IP prefix: what route rules (ip_cidr), routes and policy rules of the TUN, and a WireGuard peer's
// allowed IPs are written in. Standard library only, so the platform files of the route table can
// include it beside the system's headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

struct IpPrefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  int bits = 0;

  // "10.0.0.0/8", "::/0" or a bare address (a host prefix), the address kept as written; nullopt when
  // malformed.
  static std::optional<IpPrefix> Parse(std::string_view text);
  // The address of `address` as a host prefix (/32 or /128).
  static IpPrefix Host(const IpPrefix& address) { return IpPrefix{address.v6, address.addr, address.v6 ? 128 : 32}; }
  // The network part only: 10.1.2.3/8 becomes 10.0.0.0/8.
  IpPrefix Network() const;
  // True when the address (4 bytes, or 16 with is_v6) lies inside.
  bool Contains(bool is_v6, const uint8_t* address) const;
  std::string ToString() const;
  size_t Size() const { return v6 ? 16 : 4; }
  bool operator==(const IpPrefix&) const = default;
};

}  // namespace corvex
