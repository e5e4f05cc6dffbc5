// auto_route: the plans for a table with rules (Linux) and without (Windows), installing and removing
// them through a fake table that holds foreign routes and leftovers of a crashed engine, and the real
// rtnetlink table inside a network namespace made by the test.
#include "tun/auto_route.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "relay_fixture.h"

namespace corvex::tun {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that are valid prefixes or
// addresses.
IpPrefix P(const char* text) { return *IpPrefix::Parse(text); }

// An in-memory routing table: what it holds, which entries are marked as ours, and an optional failure
// of the n-th add.
class FakeRouteTable : public RouteTable {
 public:
  explicit FakeRouteTable(bool rules) : rules_(rules) {}
  bool HasRules() const override { return rules_; }
  // Index 9 is the one Desktop() uses for the device; 0 means there is no such interface.
  int InterfaceIndex(const std::string& name) override { return name == "zd-tun" ? 9 : 0; }
  // Returns the first default route of the family in list order, without comparing metrics. The
  // excluded interface is skipped so that a default route through the device itself is not taken
  // for the original one.
  std::optional<Route> DefaultRoute(bool v6, int exclude) override {
    for (const auto& [r, ours] : routes)
      if (r.dst.bits == 0 && r.dst.v6 == v6 && r.ifindex != exclude) return r;
    return std::nullopt;
  }
  std::string AddRoute(const Route& r) override {
    if (--fail_after == 0) return "File exists";
    routes.emplace_back(r, true);
    return "";
  }
  std::string DeleteRoute(const Route& r) override {
    // Both the marker and full equality are required, so an identical foreign route survives.
    // Deleting something absent still reports success.
    std::erase_if(routes, [&](const auto& e) { return e.second && e.first == r; });
    return "";
  }
  std::string AddRule(const Rule& r) override {
    if (--fail_after == 0) return "File exists";
    rules.emplace_back(r, true);
    return "";
  }
  std::string DeleteRule(const Rule& r) override {
    std::erase_if(rules, [&](const auto& e) { return e.second && e.first == r; });
    return "";
  }
  std::vector<IpPrefix> SystemResolvers() override { return {}; }
  std::vector<Route> OwnedRoutes() override { return Owned(routes); }
  std::vector<Rule> OwnedRules() override { return Owned(rules); }

  std::vector<std::pair<Route, bool>> routes;  // (route, carries our marker)
  std::vector<std::pair<Rule, bool>> rules;
  // One countdown shared by AddRoute and AddRule: with 3, two adds succeed and the third fails,
  // and adds after that succeed again. Starting at -1 it moves away from 0, so no add fails.
  int fail_after = -1;

 private:
  // Keeps the order of insertion, which lets the tests compare the result directly with the
  // installed plan.
  template <typename T>
  static std::vector<T> Owned(const std::vector<std::pair<T, bool>>& list) {
    std::vector<T> out;
    for (const auto& [x, ours] : list)
      if (ours) out.push_back(x);
    return out;
  }
  bool rules_;
};

// The relay address goes into bypass and the DNS server into resolvers. The namespace test
// replaces the index with that of a real interface.
RouteSetup Desktop(bool strict) {
  return RouteSetup{.ifindex = 9, .strict = strict, .bypass = {P("198.51.100.7")}, .resolvers = {P("192.0.2.53")}};
}

TEST(AutoRoutePlanTest, PolicyPlanSendsEverythingUnmarkedIntoTheDevice) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    RoutePlan plan = PlanPolicyRoutes(Desktop(strict));
    ASSERT_FALSE(plan.routes.empty());
    EXPECT_EQ(plan.routes[0], (Route{.dst = P("0.0.0.0/0"), .table = kRouteTableId, .ifindex = 9}));
    // Demands exactly one match, so a duplicated rule fails as well as a missing one.
    auto has = [&](const Rule& r) { return std::count(plan.rules.begin(), plan.rules.end(), r) == 1; };
    // Rules with lower priority numbers are consulted first, so the exceptions must come before
    // the catch-all at kRulePriority + 3. Placed after it, they would be shadowed and the relay's
    // packets would be routed into the tunnel they carry.
    EXPECT_TRUE(has(Rule{.priority = kRulePriority, .dst = P("198.51.100.7/32")})) << "the relay stays outside";
    // The port is part of the match: only DNS traffic to the resolver is excepted here, not other
    // traffic to the same address.
    EXPECT_TRUE(has(Rule{.priority = kRulePriority, .dst = P("192.0.2.53/32"), .dport = 53}));
    EXPECT_TRUE(has(Rule{.priority = kRulePriority + 1, .dst = P("169.254.0.0/16")}));
    // Inverted, the mark selects every packet that does not carry kSocketMark. Marked sockets fall
    // through to the later rules and keep their normal path.
    EXPECT_TRUE(
        has(Rule{.priority = kRulePriority + 3, .fwmark = kSocketMark, .invert = true, .table = kRouteTableId}));
    EXPECT_EQ(has(Rule{.priority = kRulePriority + 2, .suppress_prefixlength = 0}), !strict)
        << "only without strict_route may the main table's LAN routes win";
    // In strict mode an unreachable IPv6 default makes such traffic fail instead of leaving
    // through another interface. The link-local exception checked below keeps fe80::/10 out of
    // that.
    bool v6_closed = std::count(plan.routes.begin(), plan.routes.end(),
                                Route{.dst = P("::/0"), .kind = RouteKind::kUnreachable, .table = kRouteTableId}) == 1;
    EXPECT_EQ(v6_closed, strict);
    EXPECT_EQ(has(Rule{.v6 = true, .priority = kRulePriority + 1, .dst = P("fe80::/10")}), strict);
    for (const auto& r : plan.rules) EXPECT_LT(r.priority, 32766u) << "before the main table's rule";
  }
}

TEST(AutoRoutePlanTest, SplitPlanKeepsRelayOnTheOriginalGateway) {
  Route original{.dst = P("0.0.0.0/0"), .ifindex = 3, .gateway = P("10.0.0.1"), .metric = 25};
  RoutePlan plan = PlanSplitRoutes(Desktop(false), original, std::nullopt);
  // Without rules, the exceptions have to be host routes through the original gateway. The two /1
  // halves cover all of IPv4 and, being longer than /0, win over the original default route
  // without replacing it. The comparison below also fixes the order, with the exceptions ahead of
  // the halves.
  std::vector<Route> want = {
      {.dst = P("198.51.100.7/32"), .ifindex = 3, .gateway = P("10.0.0.1"), .metric = kRouteMetric},
      {.dst = P("192.0.2.53/32"), .ifindex = 3, .gateway = P("10.0.0.1"), .metric = kRouteMetric},
      {.dst = P("0.0.0.0/1"), .ifindex = 9, .metric = kRouteMetric},
      {.dst = P("128.0.0.0/1"), .ifindex = 9, .metric = kRouteMetric},
  };
  EXPECT_EQ(plan.routes, want);
  EXPECT_TRUE(plan.rules.empty());
  EXPECT_LT(kRouteMetric, original.metric) << "our routes rank before the physical interface's";
}

TEST(AutoRouteTest, InstallClearsLeftoversAndRemoveRestoresTheTable) {
  for (bool rules : {true, false}) {
    SCOPED_TRACE(rules ? "policy table" : "routes only");
    // AutoRoute takes ownership below; this raw pointer is kept for inspection and is valid only
    // while that object lives.
    FakeRouteTable* fake = new FakeRouteTable(rules);
    Route foreign{.dst = P("0.0.0.0/0"), .ifindex = 3, .gateway = P("10.0.0.1"), .metric = 100};
    Rule foreign_rule{.priority = 100, .dst = P("10.9.0.0/16"), .table = 7};
    // The leftover route points at interface 4, not 9, so it cannot equal a route of the new plan
    // and pass unnoticed if it were kept.
    fake->routes = {{foreign, false}, {Route{.dst = P("0.0.0.0/1"), .ifindex = 4, .metric = kRouteMetric}, true}};
    fake->rules = {{foreign_rule, false}, {Rule{.priority = kRulePriority + 3, .fwmark = kSocketMark}, true}};
    AutoRoute routes{std::unique_ptr<RouteTable>(fake)};
    ASSERT_TRUE(routes.Install(Desktop(true)).ok());
    EXPECT_EQ(fake->routes.front().first, foreign);
    // Equality works both ways: a surviving leftover would be an extra entry, and a failed add a
    // missing one.
    EXPECT_EQ(fake->OwnedRoutes(), routes.Installed().routes) << "the crashed engine's route is gone";
    EXPECT_EQ(fake->OwnedRules(), routes.Installed().rules);
    routes.Remove();
    EXPECT_EQ(fake->routes, (std::vector<std::pair<Route, bool>>{{foreign, false}}));
    EXPECT_EQ(fake->rules, (std::vector<std::pair<Rule, bool>>{{foreign_rule, false}}));
    routes.Remove();  // idempotent
  }
}

TEST(AutoRouteTest, FailedInstallLeavesNothingBehind) {
  // Each round fails one add later, so the rollback is exercised with zero to three entries
  // already in place.
  for (int step = 1; step <= 4; step++) {
    FakeRouteTable* fake = new FakeRouteTable(true);
    fake->fail_after = step;
    AutoRoute routes{std::unique_ptr<RouteTable>(fake)};
    Status st = routes.Install(Desktop(false));
    ASSERT_FALSE(st.ok()) << "step " << step;
    EXPECT_NE(st.message().find("File exists"), std::string::npos) << st.message();
    EXPECT_TRUE(fake->routes.empty() && fake->rules.empty()) << "step " << step;
  }
}

TEST(AutoRouteTest, ResolversSkipLoopbackZonesAndRepeats) {
  // The process id keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("zt-resolv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a") << "# comment\nnameserver 127.0.0.53\nnameserver 192.0.2.53\nsearch lan\n"
                              "nameserver fe80::1%eth0\n";
  std::ofstream(dir / "b") << "nameserver 192.0.2.53\nnameserver ::1\nnameserver 2001:db8::53\n";
  auto got = ReadResolvers({(dir / "a").string(), (dir / "missing").string(), (dir / "b").string()});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got, (std::vector<IpPrefix>{P("192.0.2.53"), P("fe80::1"), P("2001:db8::53")}));
}

// Runs `body` on a thread inside namespace `ns`.
void InNamespace(const std::string& ns, const std::function<void()>& body) {
  // setns moves only the calling thread, so a separate one leaves the test itself in its original
  // namespace. A failed assertion here returns from the lambda alone: the body is skipped and the
  // caller continues.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    body();
  });
  t.join();
}

// Captures the routes of all tables and the rules of both families as text, so that two states can
// be compared as strings.
std::string Snapshot(const std::string& ns) {
  std::string e = "ip netns exec " + ns + " ";
  return zt::relay::RunCommand(e + "ip route show table all; " + e + "ip -6 route show table all; " + e + "ip rule; " +
                               e + "ip -6 rule")
      .output;
}

// What a crashed engine held is never freed; the leak checker is told that this is on purpose.
void LeaveBehind(const void* object) {
#ifdef __SANITIZE_ADDRESS__
  __lsan_ignore_object(object);
#else
  (void)object;
#endif
}

TEST(AutoRouteNamespaceTest, RtnetlinkTableAddsAndRemovesExactlyOurs) {
  if (!zt::relay::NamespacesAllowed()) GTEST_SKIP() << "network namespaces cannot be created here";
  std::string ns = "zt-ar-" + std::to_string(::getpid());
  std::string e = "ip netns exec " + ns + " ";
  // Two veth pairs stand in for hardware: zd-tun plays the tunnel device and eth9 the physical
  // interface with the default route. The peers are brought up too, as a veth end has no carrier
  // while its peer is down.
  zt::relay::RunCommand("ip netns add " + ns + " && " + e + "ip link set lo up && " + e +
                        "ip link add zd-tun type veth peer name zd-peer && " + e + "ip link set zd-tun up && " + e +
                        "ip link set zd-peer up && " + e + "ip addr add 172.19.0.1/30 dev zd-tun && " + e +
                        "ip link add eth9 type veth peer name eth9p && " + e + "ip link set eth9 up && " + e +
                        "ip link set eth9p up && " + e + "ip addr add 10.0.0.2/24 dev eth9 && " + e +
                        "ip route add default via 10.0.0.1");
  std::string before = Snapshot(ns);
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "leftovers removed by the next process" : "removed by Close");
    InNamespace(ns, [&] {
      auto table = MakeRouteTable();
      RouteSetup setup = Desktop(true);
      setup.ifindex = table->InterfaceIndex("zd-tun");
      ASSERT_GT(setup.ifindex, 0);
      // Allocated by hand so that the crash round can skip the destructor, which is what takes the
      // routes out in the other round.
      auto* routes = new AutoRoute(std::move(table));
      ASSERT_TRUE(routes->Install(setup).ok());
      // A fresh table object knows nothing of this install and has to recognise the rules from the
      // kernel's own state, as a restarted process would.
      EXPECT_EQ(MakeRouteTable()->OwnedRules().size(), routes->Installed().rules.size());
      if (crash)
        LeaveBehind(routes);  // a crashed engine never removes what it added
      else
        delete routes;
    });
    // "ip route get" only asks the kernel for its routing decision, so no packet is sent and
    // nothing needs to answer at 10.0.0.1.
    std::string during =
        zt::relay::RunCommand(e + "ip rule; " + e + "ip route show table 2080; " + e + "ip -6 route show table 2080; " +
                              e + "ip route get 203.0.113.9; " + e + "ip route get 203.0.113.9 mark 0x5a0000")
            .output;
    if (crash) {
      EXPECT_NE(during.find("not from all fwmark 0x5a0000 lookup 2080 proto 90"), std::string::npos) << during;
      EXPECT_NE(during.find("to 198.51.100.7 lookup main proto 90"), std::string::npos) << during;
      EXPECT_NE(during.find("203.0.113.9 dev zd-tun table 2080"), std::string::npos)
          << "unmarked goes into the device\n"
          << during;
      EXPECT_NE(during.find("203.0.113.9 via 10.0.0.1 dev eth9"), std::string::npos) << "marked keeps its path\n"
                                                                                     << during;
      EXPECT_NE(during.find("unreachable default"), std::string::npos) << during;
      InNamespace(ns, [&] {
        // The new table object plays the next process; a count above zero shows that there really
        // were leftovers to remove.
        auto left = RemoveOwnedRoutes(*MakeRouteTable());
        ASSERT_TRUE(left.ok()) << left.error().message;
        EXPECT_GT(left.value(), 0);
      });
    }
    // Checked after each round, which also ensures that the crash round starts from the original
    // state.
    EXPECT_EQ(Snapshot(ns), before);
  }
  zt::relay::RunCommand("ip netns del " + ns);
}

}  // namespace
}  // namespace corvex::tun
