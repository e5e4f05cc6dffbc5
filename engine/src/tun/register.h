// The "tun" inbound kind of the engine's registry, and what keeps the engine's own sockets out of the
// routes a TUN inbound adds.
#pragma once

#include <corvex/error.h>
#include <corvex/options.h>
#include <corvex/registry.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/inbound.h"

namespace corvex {

// Builds the "tun" inbound from TunInboundOptions (already validated by the parser).
KindConstructor<Inbound> TunInboundConstructor();
// What keeps the engine's own sockets out of the routes of a TUN inbound with auto_route; empty when
// no inbound of `options` routes traffic into a device.
using SocketProtector = std::function<std::string(std::intptr_t handle, bool v6)>;
SocketProtector MakeSocketProtector(const Options& options);
// Removes the routes and rules an earlier engine's auto_route left behind (RemoveLeftoverRoutes).
Result<int> RemoveTunRouteLeftovers();

}  // namespace corvex
