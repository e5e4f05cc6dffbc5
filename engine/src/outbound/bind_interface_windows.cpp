// Windows: IP_UNICAST_IF / IPV6_UNICAST_IF pin outgoing packets to the interface's index.
#include "outbound/bind_interface.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "platform/wintext.h"

namespace corvex {

std::string BindSocketToInterface(std::intptr_t handle, bool v6, const std::string& name) {
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  if (ConvertInterfaceAliasToLuid(Widen(name).c_str(), &luid) != NO_ERROR ||
      ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR)
    return "bind to interface " + name + ": no such interface";
  SOCKET s = static_cast<SOCKET>(handle);
  int rc;
  if (v6) {
    DWORD idx = index;
    rc = setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&idx), sizeof idx);
  } else {
    DWORD idx = htonl(index);  // IP_UNICAST_IF takes the index in network byte order
    rc = setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&idx), sizeof idx);
  }
  if (rc == 0) return "";
  return "bind to interface " + name + ": error " + std::to_string(WSAGetLastError());
}

}  // namespace corvex
