// Elsewhere the adapter is left to the command itself, which finds none.
#include "platform/netif.h"

namespace zt {

std::optional<bool> defaultAdapterPresent(const std::string&) { return std::nullopt; }

}  // namespace zt
