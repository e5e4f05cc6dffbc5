// The process-wide lwIP stack (Debian's source built with port/lwipopts.h: NO_SYS=0 with core locking).
// The tcpip thread is started once per process; every raw-API call made outside lwIP's own callbacks
// holds CoreLock. lwIP callbacks already run with the core lock held and must never take it again.
#pragma once

#include <boost/asio/ip/address.hpp>

extern "C" {
#include <lwip/ip_addr.h>
#include <lwip/tcpip.h>
}

namespace corvex::netstack {

// Starts lwIP's tcpip thread the first time; later calls return at once.
void EnsureLwip();

class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

ip_addr_t ToLwip(const boost::asio::ip::address& a);
boost::asio::ip::address FromLwip(const ip_addr_t& a);

}  // namespace corvex::netstack
