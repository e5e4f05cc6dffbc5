// Built only while no corvex_clashapi library provides the server (see seams.h).
#include "engine/seams.h"
#include "engine/unavailable.h"

namespace corvex {

Result<std::unique_ptr<Service>> MakeClashApiServer(ControlView&, const ClashApiOptions&) {
  return std::unique_ptr<Service>(new UnavailableService("clash api is not available yet"));
}

}  // namespace corvex
