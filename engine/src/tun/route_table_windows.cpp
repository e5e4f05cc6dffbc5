// Windows routes through the IP Helper API (no policy rules here: auto_route uses split routes, see
// auto_route.h). Routes are created on the interface's LUID with metric kRouteMetric, which is how
// OwnedRoutes recognises them again: a /1 half of the address space or a host route with that metric.
// The engine's own sockets are pinned to the physical interface with IP_UNICAST_IF / IPV6_UNICAST_IF.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>
#include <string>

#include "platform/wintext.h"
#include "tun/route_table.h"

namespace corvex::tun {
namespace {

std::string Failed(const char* what, DWORD code) { return std::string(what) + ": error " + std::to_string(code); }

// Writes only the family and the address; the memset leaves port, flow info and scope id at zero.
// The prefix length has no place here and travels in the row.
void ToSockaddr(const IpPrefix& p, SOCKADDR_INET* out) {
  std::memset(out, 0, sizeof *out);
  if (p.v6) {
    out->Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out->Ipv6.sin6_addr, p.addr.data(), 16);
  } else {
    out->Ipv4.sin_family = AF_INET;
    std::memcpy(&out->Ipv4.sin_addr, p.addr.data(), 4);
  }
}

// A SOCKADDR_INET holds no prefix length, so the caller supplies it: 0 for a default route, 32 or
// 128 for a host address.
IpPrefix FromSockaddr(const SOCKADDR_INET& in, int bits) {
  IpPrefix p;
  p.v6 = in.si_family == AF_INET6;
  if (p.v6)
    std::memcpy(p.addr.data(), &in.Ipv6.sin6_addr, 16);
  else
    std::memcpy(p.addr.data(), &in.Ipv4.sin_addr, 4);
  p.bits = bits;
  return p;
}

// Looks at the address alone, not at `bits`. DefaultRoute and OwnedRoutes use it to turn an
// all-zero next hop, which means on-link, into an absent gateway.
bool IsZero(const IpPrefix& p) {
  for (size_t i = 0; i < p.Size(); i++)
    if (p.addr[i]) return false;
  return true;
}

bool IsLoopback(const IpPrefix& p) {
  if (!p.v6) return p.addr[0] == 127;
  IpPrefix one{true, {}, 128};
  one.addr[15] = 1;
  return p.addr == one.addr;
}

// The row of one of our routes, on the interface's LUID.
bool Row(const Route& r, MIB_IPFORWARD_ROW2* row) {
  // Must come first: it fills the row with defaults such as infinite lifetimes, and would wipe
  // fields set before it.
  InitializeIpForwardEntry(row);
  NET_LUID luid{};
  // Fails when the index names no interface. AddRoute reports that as an error, DeleteRoute takes
  // it as done.
  if (ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(r.ifindex), &luid) != NO_ERROR) return false;
  row->InterfaceLuid = luid;
  row->InterfaceIndex = static_cast<NET_IFINDEX>(r.ifindex);
  ToSockaddr(r.dst, &row->DestinationPrefix.Prefix);
  row->DestinationPrefix.PrefixLength = static_cast<UINT8>(r.dst.bits);
  IpPrefix hop = r.gateway ? *r.gateway : IpPrefix{r.dst.v6, {}, r.dst.v6 ? 128 : 32};
  ToSockaddr(hop, &row->NextHop);
  // Taken from the route as given, so the caller has to pass kRouteMetric; OwnedRoutes would not
  // recognise a route added with another metric.
  row->Metric = r.metric;
  row->Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  return true;
}

// Route metric plus the interface's metric: what Windows compares between default routes.
ULONG EffectiveMetric(const MIB_IPFORWARD_ROW2& row) {
  MIB_IPINTERFACE_ROW iface;
  InitializeIpInterfaceEntry(&iface);
  // An interface has separate settings for IPv4 and IPv6, so the lookup needs the route's family.
  // If it fails, the route metric counts alone.
  iface.Family = row.DestinationPrefix.Prefix.si_family;
  iface.InterfaceLuid = row.InterfaceLuid;
  ULONG extra = GetIpInterfaceEntry(&iface) == NO_ERROR ? iface.Metric : 0;
  return row.Metric + extra;
}

// Holds no state: each query reads the system's tables afresh, so ProtectSocket can make one on
// its stack per call. A table from GetIpForwardTable2 is owned by the caller and must go back
// through FreeMibTable.
class WindowsRouteTable : public RouteTable {
 public:
  bool HasRules() const override { return false; }

  int InterfaceIndex(const std::string& name) override {
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    if (ConvertInterfaceAliasToLuid(Widen(name).c_str(), &luid) != NO_ERROR) return 0;
    if (ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) return 0;
    return static_cast<int>(index);
  }

  // Real interface indexes start at 1, so an `exclude_ifindex` of 0, as InterfaceIndex returns for
  // an unknown name, excludes nothing.
  std::optional<Route> DefaultRoute(bool v6, int exclude_ifindex) override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (GetIpForwardTable2(v6 ? AF_INET6 : AF_INET, &table) != NO_ERROR) return std::nullopt;
    std::optional<Route> best;
    ULONG best_metric = 0;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const auto& row = table->Table[i];
      if (row.DestinationPrefix.PrefixLength != 0 || static_cast<int>(row.InterfaceIndex) == exclude_ifindex) continue;
      ULONG metric = EffectiveMetric(row);
      // Compares effective metrics: a route of metric 0 on an interface of metric 25 (25) loses to
      // one of 10 on an interface of 5 (15). On a tie the earlier row stays.
      if (best && metric >= best_metric) continue;
      // The returned metric is the route's own, 10 in that example, not the sum used for the
      // comparison.
      Route r{.dst = FromSockaddr(row.DestinationPrefix.Prefix, 0),
              .ifindex = static_cast<int>(row.InterfaceIndex),
              .metric = row.Metric};
      IpPrefix hop = FromSockaddr(row.NextHop, v6 ? 128 : 32);
      if (!IsZero(hop)) r.gateway = hop;
      best = r;
      best_metric = metric;
    }
    FreeMibTable(table);
    return best;
  }

  std::string AddRoute(const Route& r) override {
    MIB_IPFORWARD_ROW2 row;
    if (!Row(r, &row)) return "no interface " + std::to_string(r.ifindex);
    DWORD rc = CreateIpForwardEntry2(&row);
    return rc == NO_ERROR ? "" : Failed("CreateIpForwardEntry2", rc);
  }

  std::string DeleteRoute(const Route& r) override {
    MIB_IPFORWARD_ROW2 row;
    if (!Row(r, &row)) return "";  // the interface is gone, and its routes with it
    DWORD rc = DeleteIpForwardEntry2(&row);
    // A route that vanished in the meantime counts as deleted, so cleanup can be repeated.
    return rc == NO_ERROR || rc == ERROR_NOT_FOUND ? "" : Failed("DeleteIpForwardEntry2", rc);
  }

  std::string AddRule(const Rule&) override { return "policy rules do not exist on Windows"; }
  std::string DeleteRule(const Rule&) override { return ""; }
  std::vector<Rule> OwnedRules() override { return {}; }

  // The DNS servers of every adapter that is up.
  std::vector<IpPrefix> SystemResolvers() override {
    std::vector<IpPrefix> out;
    ULONG size = 16384;
    std::string buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the needed size in `size`, and the next round grows the buffer
    // to it. The adapter list can grow between calls, hence more than one retry; after three
    // failures the result is empty.
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
      if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
        auto* sa = reinterpret_cast<const SOCKADDR_INET*>(d->Address.lpSockaddr);
        IpPrefix p = FromSockaddr(*sa, sa->si_family == AF_INET6 ? 128 : 32);
        // A server configured on two adapters is listed twice; nothing here removes duplicates.
        if (!IsLoopback(p) && !IsZero(p)) out.push_back(p);
      }
    }
    return out;
  }

  std::vector<Route> OwnedRoutes() override {
    std::vector<Route> out;
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR) return out;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const auto& row = table->Table[i];
      int bits = row.DestinationPrefix.PrefixLength;
      bool v6 = row.DestinationPrefix.Prefix.si_family == AF_INET6;
      // The host length depends on the family: a /32 is a host route in IPv4 but an ordinary
      // prefix in IPv6, where only /1 and /128 qualify.
      bool shape = bits == 1 || bits == (v6 ? 128 : 32);
      // Metric, protocol and shape must all match. Row sets the same protocol, so changing it
      // there without changing it here would hide the engine's routes from cleanup.
      if (row.Metric != kRouteMetric || row.Protocol != static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT) || !shape)
        continue;
      Route r{.dst = FromSockaddr(row.DestinationPrefix.Prefix, bits),
              .ifindex = static_cast<int>(row.InterfaceIndex),
              .metric = row.Metric};
      // The gateway is kept because Windows identifies a route by interface, destination and next
      // hop; DeleteRoute needs all three to hit the same row.
      IpPrefix hop = FromSockaddr(row.NextHop, v6 ? 128 : 32);
      if (!IsZero(hop)) r.gateway = hop;
      out.push_back(r);
    }
    FreeMibTable(table);
    return out;
  }
};

}  // namespace

std::unique_ptr<RouteTable> MakeRouteTable() { return std::make_unique<WindowsRouteTable>(); }

// Looks the interface up on every call, so a socket opened after the default route has moved is
// pinned to the new interface; sockets pinned earlier are not touched.
std::string ProtectSocket(std::intptr_t handle, bool v6, const std::string& tun_name) {
  WindowsRouteTable table;
  int tun = table.InterfaceIndex(tun_name);
  auto def = table.DefaultRoute(false, tun);
  if (!def) return "no default route outside " + tun_name;
  SOCKET s = static_cast<SOCKET>(handle);
  DWORD v4_index = htonl(static_cast<DWORD>(def->ifindex));  // IP_UNICAST_IF takes network byte order
  // The two options differ in byte order: on a little-endian machine index 12 is passed as
  // 0x0C000000 here and as plain 12 to IPV6_UNICAST_IF. For a v6 socket a failure here is passed
  // over, and the IPv6 option decides the result.
  if (setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v4_index), sizeof v4_index) != 0 && !v6)
    return Failed("IP_UNICAST_IF", static_cast<DWORD>(WSAGetLastError()));
  if (!v6) return "";
  // A dual-stack socket needs both options; IPv6 goes out the interface of the IPv6 default route.
  auto def6 = table.DefaultRoute(true, tun);
  // With no IPv6 default route outside the TUN, the interface of the IPv4 one is used, so the
  // socket is still pinned.
  DWORD v6_index = static_cast<DWORD>(def6 ? def6->ifindex : def->ifindex);
  if (setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&v6_index), sizeof v6_index) != 0)
    return Failed("IPV6_UNICAST_IF", static_cast<DWORD>(WSAGetLastError()));
  return "";
}

}  // namespace corvex::tun
