/*
 * Connects the TUN code to the engine: it builds the inbound from its options and the engine
 * context, picks the socket protector for the first inbound with auto_route, and clears leftover
 * routes through a freshly made route table.
 */
#include "tun/register.h"

#include "engine/context.h"
#include "tun/auto_route.h"
#include "tun/route_table.h"
#include "tun/tun_inbound.h"

namespace corvex {

KindConstructor<Inbound> TunInboundConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<Inbound>> {
    const auto* options = dynamic_cast<const TunInboundOptions*>(&o);
    if (!options) return Error{"tun: options of another kind"};
    return std::unique_ptr<Inbound>(new tun::TunInbound(ctx.io(), ctx.dispatcher(), *options, nullptr, nullptr,
                                                        ctx.PeerHosts(), ctx.FindPacketTunnel()));
  };
}

SocketProtector MakeSocketProtector(const Options& options) {
  for (const auto& in : options.inbounds) {
    const auto* tun = dynamic_cast<const TunInboundOptions*>(in.get());
    if (!tun || !tun->auto_route) continue;
    // The name is captured by value, so the protector does not depend on `options` staying alive.
    return [name = tun->interface_name](std::intptr_t handle, bool v6) { return tun::ProtectSocket(handle, v6, name); };
  }
  return {};
}

Result<int> RemoveTunRouteLeftovers() {
  auto table = tun::MakeRouteTable();
  return tun::RemoveOwnedRoutes(*table);
}

}  // namespace corvex
