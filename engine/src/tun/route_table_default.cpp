// Platforms without a route table implementation: auto_route is refused with a clear message.
#include "tun/route_table.h"

namespace corvex::tun {
namespace {

// The text doubles as the failure signal: AddRoute and AddRule report success with an empty
// string, so any non-empty answer is a refusal.
const char* const kUnsupported = "routes cannot be changed on this platform";

class NoRouteTable : public RouteTable {
 public:
  bool HasRules() const override { return false; }
  int InterfaceIndex(const std::string&) override { return 0; }
  std::optional<Route> DefaultRoute(bool, int) override { return std::nullopt; }
  std::string AddRoute(const Route&) override { return kUnsupported; }
  // Succeeds because this table can never have added the route, which counts as already gone.
  std::string DeleteRoute(const Route&) override { return ""; }
  std::string AddRule(const Rule&) override { return kUnsupported; }
  std::string DeleteRule(const Rule&) override { return ""; }
  std::vector<IpPrefix> SystemResolvers() override { return {}; }
  std::vector<Route> OwnedRoutes() override { return {}; }
  std::vector<Rule> OwnedRules() override { return {}; }
};

}  // namespace

std::unique_ptr<RouteTable> MakeRouteTable() { return std::make_unique<NoRouteTable>(); }

// Reports success without touching the socket: no route can be added here that would capture it.
std::string ProtectSocket(std::intptr_t, bool, const std::string&) { return ""; }

}  // namespace corvex::tun
