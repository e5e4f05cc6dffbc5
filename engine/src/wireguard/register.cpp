// The "wireguard" endpoint kind of the engine's registry (see engine/seams.h).
#include "engine/context.h"
#include "engine/seams.h"
#include "wireguard/endpoint.h"

namespace corvex {

KindConstructor<Outbound> WireGuardEndpointConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<Outbound>> {
    const auto* options = dynamic_cast<const WireGuardEndpointOptions*>(&o);
    if (!options) return Error{"wireguard: options of another kind"};
    return std::unique_ptr<Outbound>(new wg::WireGuardEndpoint(ctx.io(), nullptr, *options));
  };
}

}  // namespace corvex
