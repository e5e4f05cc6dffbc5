// Built only while no corvex_wireguard library provides the endpoint (see seams.h).
#include "engine/seams.h"
#include "engine/unavailable.h"

namespace corvex {

KindConstructor<Outbound> WireGuardEndpointConstructor() {
  return [](EngineContext&, const TypedOptions& o) -> Result<std::unique_ptr<Outbound>> {
    return std::unique_ptr<Outbound>(
        new UnavailableOutbound(o.tag, "wireguard", "WireGuard", "wireguard endpoint is not available yet"));
  };
}

}  // namespace corvex
