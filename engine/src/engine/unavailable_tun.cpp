// Built only while no corvex_tun library provides the inbound (see seams.h).
#include "engine/seams.h"
#include "engine/unavailable.h"

namespace corvex {

KindConstructor<Inbound> TunInboundConstructor() {
  return [](EngineContext&, const TypedOptions& o) -> Result<std::unique_ptr<Inbound>> {
    return std::unique_ptr<Inbound>(new UnavailableInbound(o.tag, "tun", "tun inbound is not available yet"));
  };
}

SocketProtector MakeSocketProtector(const Options&) { return {}; }
Result<int> RemoveTunRouteLeftovers() { return 0; }

}  // namespace corvex
