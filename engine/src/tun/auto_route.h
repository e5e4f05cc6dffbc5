// auto_route and strict_route of the TUN inbound: which routes and rules send the machine's traffic into
// the device, and adding and removing exactly those through a RouteTable.
//
// Linux (a table with rules): table kRouteTableId holds "default dev <tun>"; rules send every packet
// without the engine's socket mark there, after rules that keep on their original path the relays, port
// 53 to the system's own resolvers (they answer the engine's system lookups, which would otherwise loop
// back into the device), link-local and multicast. Loopback and the machine's own addresses never get
// that far (the local table comes first). Without strict_route a "suppress_prefixlength 0" rule lets
// the main table's more specific routes (the LAN) win. The device carries IPv4 only, so IPv6 is left
// alone, or with strict_route answered "unreachable" at once so applications fall back to IPv4.
//
// Windows (routes only): 0.0.0.0/1 and 128.0.0.0/1 on the device beat the /0 default; host routes send
// the relays and resolvers through the original default gateway. The engine's sockets are bound to the
// physical interface (ProtectSocket).
#pragma once

#include <corvex/error.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tun/route_table.h"

namespace corvex::tun {

struct RouteSetup {
  int ifindex = 0;                  // the TUN device
  bool strict = false;              // strict_route
  std::vector<IpPrefix> bypass;     // hosts whose traffic keeps its original path (the relays)
  std::vector<IpPrefix> resolvers;  // the system's DNS servers: port 53 to them keeps its path
};

struct RoutePlan {
  std::vector<Route> routes;  // added first, removed last
  std::vector<Rule> rules;
};

RoutePlan PlanPolicyRoutes(const RouteSetup& setup);
// `v4_default` / `v6_default`: the original default routes (gateway and interface), when there are.
RoutePlan PlanSplitRoutes(const RouteSetup& setup, const std::optional<Route>& v4_default,
                          const std::optional<Route>& v6_default);

// The non-loopback name servers of resolv.conf-style files ("nameserver 192.0.2.53"); missing files
// are skipped.
std::vector<IpPrefix> ReadResolvers(const std::vector<std::string>& paths);

// Removes every route and rule that carries the engine's marker: what an engine that died left behind.
// The number removed, or the first failure.
Result<int> RemoveOwnedRoutes(RouteTable& table);

class AutoRoute {
 public:
  explicit AutoRoute(std::unique_ptr<RouteTable> table) : table_(std::move(table)) {}
  ~AutoRoute() { Remove(); }

  // Clears leftovers of an earlier process, then adds the plan for `setup`. On failure whatever it added
  // is removed again and the machine's routing is as before.
  Status Install(const RouteSetup& setup);
  // Removes exactly what Install added. Idempotent.
  void Remove();
  const RoutePlan& Installed() const { return installed_; }

 private:
  void RemoveLocked();

  std::unique_ptr<RouteTable> table_;
  std::mutex mu_;
  RoutePlan installed_;
};

}  // namespace corvex::tun
