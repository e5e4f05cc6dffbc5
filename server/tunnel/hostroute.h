// Host routes of the kernel tunnel: the relay node's own address keeps a /32 route through the default
// gateway so that the tunnel, which routes every address, does not swallow its own packets. Everything
// runs "route.exe" through the shared command runner, without a time-out.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "platform/runner.h"

namespace zt {

inline constexpr int hostRouteMetric = 5;

// Runs "route.exe" with `args` hidden, combined output and error, no time-out.
cmdResult routeHide(const std::vector<std::string>& args);
// The IPv4 default gateway from "route.exe print -4" (or "print" when that fails).
Result<std::string> defaultGateway();
// The same over a captured route table.
Result<std::string> parseDefaultGateway(const std::string& routePrint);
// Adds "address/32 -> default gateway, metric 5"; an existing route counts as added.
Status addHostRoute(const std::string& address);
// Deletes the /32 route; a route that is not there counts as deleted.
Status delHostRoute(const std::string& address);
// Whether a failed route command says the route already exists / was not found (output or error text).
bool isRouteAlreadyExists(const std::string& output, const std::string& errText);
bool isRouteNotFound(const std::string& output, const std::string& errText);

}  // namespace zt
