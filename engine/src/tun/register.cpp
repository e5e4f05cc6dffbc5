// The "tun" inbound kind of the engine's registry (see engine/seams.h).
#include "engine/context.h"
#include "engine/seams.h"
#include "tun/tun_inbound.h"

namespace corvex {

KindConstructor<Inbound> TunInboundConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<Inbound>> {
    const auto* options = dynamic_cast<const TunInboundOptions*>(&o);
    if (!options) return Error{"tun: options of another kind"};
    return std::unique_ptr<Inbound>(new tun::TunInbound(ctx.io(), ctx.dispatcher(), *options));
  };
}

}  // namespace corvex
