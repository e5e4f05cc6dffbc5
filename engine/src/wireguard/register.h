// The "wireguard" endpoint kind of the engine's registry.
#pragma once

#include <corvex/registry.h>

#include "engine/outbound.h"

namespace corvex {

// Builds the "wireguard" endpoint from WireGuardEndpointOptions (already validated by the parser).
KindConstructor<Outbound> WireGuardEndpointConstructor();

}  // namespace corvex
