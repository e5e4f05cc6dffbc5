/*
 * Resolves the interface name to its index, then sets that index through the socket option of the
 * given address family. Index 0 means the name is unknown, and no option is set.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "outbound/bind_interface.h"

namespace corvex {

std::string BindSocketToInterface(std::intptr_t handle, bool v6, const std::string& name) {
  int fd = static_cast<int>(handle);
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return "bind to interface " + name + ": no such interface";
  int rc = v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index)
              : setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index);
  if (rc == 0) return "";
  return "bind to interface " + name + ": " + std::strerror(errno);
}

}  // namespace corvex
