// The "direct" outbound: plain sockets of this machine, optionally bound to one interface
// (SO_BINDTODEVICE on Linux, IP_BOUND_IF on macOS, IP_UNICAST_IF on Windows; see bind_interface_*.cpp).
#pragma once

#include <corvex/registry.h>

#include "engine/context.h"
#include "engine/outbound.h"

namespace corvex {

KindConstructor<Outbound> DirectOutboundConstructor();

}  // namespace corvex
