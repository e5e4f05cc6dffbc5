// The Clash API server as an engine service.
#pragma once

#include <corvex/error.h>
#include <corvex/options.h>

#include <memory>

#include "engine/control.h"
#include "engine/inbound.h"

namespace corvex {

// Builds the Clash API server for experimental.clash_api (external_controller not empty). Engine::Start
// starts it after every inbound and closes it first; `view` outlives it.
Result<std::unique_ptr<Service>> MakeClashApiServer(ControlView& view, const ClashApiOptions& options);

}  // namespace corvex
