#include "options/ip_prefix.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace corvex {

namespace ip = boost::asio::ip;

namespace {

// The mask of byte `i` of a prefix of `bits` bits.
uint8_t MaskOfByte(int bits, int i) { return static_cast<uint8_t>(0xff00 >> std::clamp(bits - 8 * i, 0, 8)); }

}  // namespace

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  IpPrefix p;
  p.v6 = address.is_v6();
  if (p.v6) {
    auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p.addr.begin());
  } else {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.addr.begin());
  }
  const int max = p.v6 ? 128 : 32;
  p.bits = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), p.bits);
    if (err != std::errc() || end != digits.data() + digits.size() || p.bits < 0 || p.bits > max) return std::nullopt;
  }
  return p;
}

IpPrefix IpPrefix::Network() const {
  IpPrefix n = *this;
  for (int i = 0; i < 16; ++i) n.addr[i] &= MaskOfByte(bits, i);
  return n;
}

bool IpPrefix::Contains(bool is_v6, const uint8_t* address) const {
  if (is_v6 != v6) return false;
  for (int i = 0; i < bits / 8; ++i)
    if (addr[i] != address[i]) return false;
  if (bits % 8 == 0) return true;
  const uint8_t mask = MaskOfByte(bits, bits / 8);
  return (addr[bits / 8] & mask) == (address[bits / 8] & mask);
}

std::string IpPrefix::ToString() const {
  std::string text;
  if (v6) {
    ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    text = ip::address_v6(b).to_string();
  } else {
    text = ip::address_v4({addr[0], addr[1], addr[2], addr[3]}).to_string();
  }
  return text + "/" + std::to_string(bits);
}

}  // namespace corvex
