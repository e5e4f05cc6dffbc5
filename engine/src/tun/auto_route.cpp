/*
 * Plans and applies the routes and rules that steer the machine's traffic into the TUN device. The
 * two Plan functions only compute a RoutePlan; AutoRoute::Install picks one by whether the table
 * supports rules, applies it and records each entry that succeeded in installed_. RemoveLocked
 * works from that record, both for a normal removal and to undo a half-finished install, and mu_
 * serialises the two.
 */
#include "tun/auto_route.h"

#include <fstream>
#include <sstream>

namespace corvex::tun {
namespace {

// For literals known to parse only: the result is dereferenced unchecked.
IpPrefix Prefix(const char* text) { return *IpPrefix::Parse(text); }

// Destinations that never belong in the device: link-local and multicast (and IPv4's broadcast).
std::vector<IpPrefix> KeptLocal(bool v6) {
  if (v6) return {Prefix("fe80::/10"), Prefix("ff00::/8")};
  return {Prefix("169.254.0.0/16"), Prefix("224.0.0.0/4"), Prefix("255.255.255.255/32")};
}

bool IsLoopback(const IpPrefix& p) {
  if (!p.v6) return p.addr[0] == 127;
  static const std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return p.addr == one;
}

// Lower priority numbers are tried first, so the exceptions at prio to prio + 2 must stay ahead of
// the catch-all at prio + 3.
void AddFamilyRules(const RouteSetup& s, bool v6, RoutePlan* plan) {
  uint32_t prio = kRulePriority;
  for (const auto& host : s.bypass)
    if (host.v6 == v6) plan->rules.push_back(Rule{.v6 = v6, .priority = prio, .dst = IpPrefix::Host(host)});
  // Limited to port 53, so other traffic to a resolver's address is still subject to the later
  // rules.
  for (const auto& ns : s.resolvers)
    if (ns.v6 == v6) plan->rules.push_back(Rule{.v6 = v6, .priority = prio, .dst = IpPrefix::Host(ns), .dport = 53});
  for (const auto& p : KeptLocal(v6)) plan->rules.push_back(Rule{.v6 = v6, .priority = prio + 1, .dst = p});
  // This rule ignores results with prefix length 0. A LAN destination with a /24 route is settled
  // here, while one that only the default route covers falls through to the next rule.
  if (!s.strict) plan->rules.push_back(Rule{.v6 = v6, .priority = prio + 2, .suppress_prefixlength = 0});
  plan->rules.push_back(
      Rule{.v6 = v6, .priority = prio + 3, .fwmark = kSocketMark, .invert = true, .table = kRouteTableId});
}

}  // namespace

RoutePlan PlanPolicyRoutes(const RouteSetup& s) {
  RoutePlan plan;
  // The default route goes into a table of its own, so the system's main table stays unchanged.
  plan.routes.push_back(Route{.dst = Prefix("0.0.0.0/0"), .table = kRouteTableId, .ifindex = s.ifindex});
  AddFamilyRules(s, false, &plan);
  // Without strict no IPv6 entry is planned at all, so IPv6 hosts in bypass and resolvers have no
  // effect then.
  if (s.strict) {
    plan.routes.push_back(Route{.dst = Prefix("::/0"), .kind = RouteKind::kUnreachable, .table = kRouteTableId});
    AddFamilyRules(s, true, &plan);
  }
  return plan;
}

RoutePlan PlanSplitRoutes(const RouteSetup& s, const std::optional<Route>& v4_default,
                          const std::optional<Route>& v6_default) {
  RoutePlan plan;
  auto via_original = [&](const IpPrefix& host) {
    const auto& def = host.v6 ? v6_default : v4_default;
    // With no original default route for the host's family there is no gateway to point at, so the
    // host gets no route.
    if (!def) return;
    plan.routes.push_back(
        Route{.dst = IpPrefix::Host(host), .ifindex = def->ifindex, .gateway = def->gateway, .metric = kRouteMetric});
  };
  for (const auto& host : s.bypass) via_original(host);
  for (const auto& ns : s.resolvers) via_original(ns);
  // The two halves together cover the whole address space. Being more specific than /0, they win
  // while the original default route stays in place, so deleting them is enough to restore it.
  std::vector<const char*> halves = {"0.0.0.0/1", "128.0.0.0/1"};
  if (s.strict) halves.insert(halves.end(), {"::/1", "8000::/1"});
  for (const char* half : halves)
    plan.routes.push_back(Route{.dst = Prefix(half), .ifindex = s.ifindex, .metric = kRouteMetric});
  return plan;
}

std::vector<IpPrefix> ReadResolvers(const std::vector<std::string>& paths) {
  std::vector<IpPrefix> out;
  for (const auto& path : paths) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key, value;
      if (!(words >> key >> value) || key != "nameserver") continue;
      // Without a '%' find returns npos and substr keeps the whole value.
      value = value.substr(0, value.find('%'));  // "fe80::1%eth0"
      auto ip = IpPrefix::Parse(value);
      if (!ip || IsLoopback(*ip)) continue;
      // The same server may appear in several files; the first occurrence sets its place in the
      // result.
      bool seen = false;
      for (const auto& o : out) seen = seen || o == *ip;
      if (!seen) out.push_back(*ip);
    }
  }
  return out;
}

// A failure does not stop the sweep: the remaining entries are still tried, and only the first
// error is kept for the result.
Result<int> RemoveOwnedRoutes(RouteTable& table) {
  int removed = 0;
  std::string first;
  auto note = [&](const std::string& err) {
    if (err.empty())
      removed++;
    else if (first.empty())
      first = err;
  };
  for (const auto& rule : table.OwnedRules()) note(table.DeleteRule(rule));
  for (const auto& route : table.OwnedRoutes()) note(table.DeleteRoute(route));
  if (!first.empty()) return Error{"remove leftover routes: " + first};
  return removed;
}

Status AutoRoute::Install(const RouteSetup& setup) {
  std::lock_guard lock(mu_);
  if (auto left = RemoveOwnedRoutes(*table_); !left) return left.error();
  // The original default routes are looked up after the leftovers are gone and before any new
  // route is added.
  RoutePlan plan = table_->HasRules() ? PlanPolicyRoutes(setup)
                                      : PlanSplitRoutes(setup, table_->DefaultRoute(false, setup.ifindex),
                                                        table_->DefaultRoute(true, setup.ifindex));
  std::string err;
  // Routes go in before rules, so the table already has its default when the first rule directs
  // traffic to it. After an error both loops stop adding.
  for (const auto& r : plan.routes) {
    if (!err.empty()) break;
    if (err = table_->AddRoute(r); err.empty())
      installed_.routes.push_back(r);
    else
      err = "add route " + r.dst.ToString() + ": " + err;
  }
  for (const auto& r : plan.rules) {
    if (!err.empty()) break;
    if (err = table_->AddRule(r); err.empty())
      installed_.rules.push_back(r);
    else
      err = "add rule " + std::to_string(r.priority) + ": " + err;
  }
  if (err.empty()) return {};
  // mu_ is already held and is not recursive, so calling Remove here would deadlock.
  RemoveLocked();
  return Error{"auto_route: " + err};
}

void AutoRoute::Remove() {
  std::lock_guard lock(mu_);
  RemoveLocked();
}

// The caller must hold mu_. Entries go in the reverse order of adding, rules first, so no rule
// points at a table that is already emptied. Delete errors are ignored, and clearing installed_
// makes a second call do nothing, which the destructor relies on after an explicit Remove.
void AutoRoute::RemoveLocked() {
  for (auto it = installed_.rules.rbegin(); it != installed_.rules.rend(); ++it) table_->DeleteRule(*it);
  for (auto it = installed_.routes.rbegin(); it != installed_.routes.rend(); ++it) table_->DeleteRoute(*it);
  installed_ = {};
}

}  // namespace corvex::tun
