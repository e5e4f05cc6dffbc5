// The "wireguard" endpoint kind of the engine's registry.
#pragma once

#include "engine/outbound.h"

#include <corvex/registry.h>

namespace corvex {

// Builds the "wireguard" endpoint from WireGuardEndpointOptions (already validated by the parser).
KindConstructor<Outbound> WireGuardEndpointConstructor();

}  // namespace corvex
