/*
 * Converts between prefix text and IpPrefix, with the address bytes in network order and unused
 * bytes left zero for IPv4.
 */
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "tun/route_table.h"

namespace corvex::tun {

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  IpPrefix p;
  p.v6 = ip.is_v6();
  if (p.v6) {
    auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p.addr.begin());
  } else {
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.addr.begin());
  }
  int max = p.v6 ? 128 : 32;
  p.bits = max;
  if (slash != std::string_view::npos) {
    auto rest = text.substr(slash + 1);
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), p.bits);
    // The whole rest must be a number in range: "/", "/8x" and "/33" on an IPv4 address all fail.
    // Address bits beyond the prefix length are kept as written.
    if (err != std::errc() || end != rest.data() + rest.size() || p.bits < 0 || p.bits > max) return std::nullopt;
  }
  return p;
}

std::string IpPrefix::ToString() const {
  std::string ip;
  if (v6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    ip = boost::asio::ip::address_v6(b).to_string();
  } else {
    ip = boost::asio::ip::address_v4({addr[0], addr[1], addr[2], addr[3]}).to_string();
  }
  return ip + "/" + std::to_string(bits);
}

}  // namespace corvex::tun
