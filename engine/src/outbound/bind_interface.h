// Binds a socket to a network interface by name. Standard library only.
#pragma once

#include <string>

namespace corvex {

// Binds the open socket `fd` of address family v6 (else v4) to interface `name`. Returns "" or the
// reason it failed.
std::string BindSocketToInterface(int fd, bool v6, const std::string& name);

}  // namespace corvex
