// The system's routing tables as the TUN inbound's auto_route sees them: routes and, where the system has
// them, policy rules. Everything added through this interface carries the engine's marker (Linux: route
// and rule protocol kRouteProtocol; Windows: route metric kRouteMetric), so a later start or a repair
// finds and removes what a crashed process left behind, and nothing else. One small interface with a file
// per platform (rtnetlink, IP Helper, a default that refuses) and a fake table in the tests. Standard
// library only, so the Windows implementation can include it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/ip_prefix.h"

namespace corvex::tun {

// Markers of what the engine owns. The socket mark keeps the engine's own sockets out of the TUN.
inline constexpr uint8_t kRouteProtocol = 0x5a;  // rtm_protocol / FRA_PROTOCOL of our routes and rules
inline constexpr uint32_t kRouteTableId = 2080;  // the policy table holding the routes into the device
inline constexpr uint32_t kRulePriority = 8960;  // first of our rule priorities, below main's 32766
inline constexpr uint32_t kSocketMark = 0x5a0000;
inline constexpr uint32_t kRouteMetric = 7;  // Windows: metric of every route we add
inline constexpr uint32_t kMainTable = 254;

enum class RouteKind { kUnicast, kUnreachable };

struct Route {
  IpPrefix dst;
  RouteKind kind = RouteKind::kUnicast;
  uint32_t table = kMainTable;      // Linux only
  int ifindex = 0;                  // 0 for unreachable routes
  std::optional<IpPrefix> gateway;  // next hop (a host prefix) when not on-link
  uint32_t metric = 0;
  bool operator==(const Route&) const = default;
};

// A Linux policy rule: "[not] fwmark M / to P / dport 53 -> lookup T [suppress_prefixlength N]".
struct Rule {
  bool v6 = false;
  uint32_t priority = 0;
  std::optional<IpPrefix> dst;
  uint16_t dport = 0;  // 0: any port
  uint32_t fwmark = 0;
  bool invert = false;  // matches what the selectors above do not
  uint32_t table = kMainTable;
  int suppress_prefixlength = -1;
  bool operator==(const Rule&) const = default;
};

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // True where policy rules exist (Linux); else routes only (Windows).
  virtual bool HasRules() const = 0;
  // Index of interface `name`; 0 when there is none.
  virtual int InterfaceIndex(const std::string& name) = 0;
  // The route of the family's default (/0) route with the lowest metric on another interface than
  // `exclude_ifindex`, gateway included; nothing when there is none.
  virtual std::optional<Route> DefaultRoute(bool v6, int exclude_ifindex) = 0;
  // Adds or deletes one route or rule with the engine's marker. "" or why not; deleting one that is
  // already gone succeeds.
  virtual std::string AddRoute(const Route& route) = 0;
  virtual std::string DeleteRoute(const Route& route) = 0;
  virtual std::string AddRule(const Rule& rule) = 0;
  virtual std::string DeleteRule(const Rule& rule) = 0;
  // The DNS servers the system's own resolver asks (loopback ones left out): the engine's system lookups
  // go there, so they must not be captured.
  virtual std::vector<IpPrefix> SystemResolvers() = 0;
  // Every route and rule that carries the engine's marker.
  virtual std::vector<Route> OwnedRoutes() = 0;
  virtual std::vector<Rule> OwnedRules() = 0;
};

// The table of this platform, in the network namespace of the calling thread.
std::unique_ptr<RouteTable> MakeRouteTable();

// Keeps a socket the engine opens out of its TUN routes: the mark on Linux; on Windows, the physical
// interface of the best default route that is not `tun_name`'s. "" or why not.
std::string ProtectSocket(std::intptr_t handle, bool v6, const std::string& tun_name);

}  // namespace corvex::tun
