// Network adapters as the system lists them (netif_windows.cpp: IP Helper; netif_default.cpp elsewhere).
#pragma once

#include <optional>
#include <string>

namespace zt {

// Whether an adapter with that friendly name exists; nothing when the system cannot tell.
std::optional<bool> defaultAdapterPresent(const std::string& name);

}  // namespace zt
