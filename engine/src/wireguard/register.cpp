/*
 * Wraps endpoint construction in a function the registry can call later, which rejects options of
 * another type before building anything.
 */
#include "wireguard/register.h"

#include "engine/context.h"
#include "wireguard/endpoint.h"

namespace corvex {

KindConstructor<Outbound> WireGuardEndpointConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<Outbound>> {
    const auto* options = dynamic_cast<const WireGuardEndpointOptions*>(&o);
    if (!options) return Error{"wireguard: options of another kind"};
    auto endpoint = std::make_unique<wg::WireGuardEndpoint>(ctx.io(), nullptr, *options);
    // The hook holds ctx by reference, so the context must outlive the endpoint.
    endpoint->SetSocketProtector([&ctx](std::intptr_t handle, bool v6) { return ctx.Protect(handle, v6); });
    return std::unique_ptr<Outbound>(std::move(endpoint));
  };
}

}  // namespace corvex
