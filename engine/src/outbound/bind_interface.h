// Binds a socket to a network interface by name. Standard library only.
#pragma once

#include <cstdint>
#include <string>

namespace corvex {

// Binds the open socket `handle` (a descriptor, or a SOCKET on Windows) of address family v6 (else v4) to interface
// `name`. Returns "" or the reason it failed.
std::string BindSocketToInterface(std::intptr_t handle, bool v6, const std::string& name);

}  // namespace corvex
