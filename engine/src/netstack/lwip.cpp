/*
 * Starts lwIP's tcpip thread once per process and converts addresses between Boost.Asio and lwIP
 * by copying raw bytes, as both keep them in network order.
 */
#include "netstack/lwip.h"

#include <cstring>
#include <future>
#include <mutex>

namespace corvex::netstack {

void EnsureLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
    // The callback writes to a promise on this stack frame, so returning earlier would leave it a
    // dangling pointer. Callers can also rely on a running stack afterwards.
    ready.get_future().wait();
  });
}

ip_addr_t ToLwip(const boost::asio::ip::address& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

boost::asio::ip::address FromLwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return boost::asio::ip::address_v6(b);
  }
  boost::asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return boost::asio::ip::address_v4(b);
}

}  // namespace corvex::netstack
