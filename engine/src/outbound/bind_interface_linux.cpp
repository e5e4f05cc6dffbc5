/*
 * Pins a socket to a named interface with SO_BINDTODEVICE, which covers both address families, so
 * the v6 flag goes unused.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "outbound/bind_interface.h"

namespace corvex {

std::string BindSocketToInterface(std::intptr_t handle, bool, const std::string& name) {
  int fd = static_cast<int>(handle);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) == 0) return "";
  return "bind to interface " + name + ": " + std::strerror(errno);
}

}  // namespace corvex
