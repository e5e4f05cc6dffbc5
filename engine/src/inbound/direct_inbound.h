// The "direct" inbound: a fixed-destination forwarder. TCP connections and UDP datagrams that
// arrive on listen:listen_port go to override_address:override_port (the listen port when 0)
// through the rules, like any other traffic.
#pragma once

#include <corvex/registry.h>

#include "engine/context.h"
#include "engine/inbound.h"

namespace corvex {

KindConstructor<Inbound> DirectInboundConstructor();

}  // namespace corvex
