// Parts built by other libraries of this engine, chosen by the build. Each is defined either by its
// OBJECT library (which then sets the CMake target property CORVEX_PROVIDES to name it) or by a stub
// in engine/src/engine/unavailable_*.cpp whose Start fails with "<thing> is not available yet".
//
//   corvex_wireguard  CORVEX_PROVIDES "wireguard"  -> WireGuardEndpointConstructor
//   corvex_tun        CORVEX_PROVIDES "tun"        -> TunInboundConstructor, MakeSocketProtector
//   corvex_clashapi   CORVEX_PROVIDES "clashapi"   -> MakeClashApiServer
#pragma once

#include "engine/control.h"
#include "engine/inbound.h"
#include "engine/outbound.h"

#include <corvex/error.h>
#include <corvex/options.h>
#include <corvex/registry.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvex {

// Builds the "wireguard" endpoint from WireGuardEndpointOptions (already validated by the parser).
KindConstructor<Outbound> WireGuardEndpointConstructor();
// Builds the "tun" inbound from TunInboundOptions (already validated by the parser).
KindConstructor<Inbound> TunInboundConstructor();
// What keeps the engine's own sockets out of the routes of a TUN inbound with auto_route; empty when
// no inbound of `options` routes traffic into a device.
using SocketProtector = std::function<std::string(std::intptr_t handle, bool v6)>;
SocketProtector MakeSocketProtector(const Options& options);
// Removes the routes and rules an earlier engine's auto_route left behind (RemoveLeftoverRoutes).
Result<int> RemoveTunRouteLeftovers();
// Builds the Clash API server for experimental.clash_api (external_controller not empty). Engine::Start
// starts it after every inbound and closes it first; `view` outlives it.
Result<std::unique_ptr<Service>> MakeClashApiServer(ControlView& view, const ClashApiOptions& options);

}  // namespace corvex
