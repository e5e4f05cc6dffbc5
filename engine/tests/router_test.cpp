/*
 * Checks on hand-built inputs how a connection is matched to a rule, when its owning process is
 * looked up, and what the sniffers read from its first bytes. Rule and Meta make the two inputs of
 * a match: a Router is built from the rules and asked about the metadata, directly or through
 * DispatcherImpl. The dispatcher test plugs in CountingLookup to see how often the owner is asked
 * for. The sniffing test needs no router and works on raw bytes, with ClientHello assembling the
 * TLS ones.
 */
#include "route/router.h"

#include <gtest/gtest.h>

#include "engine/dispatch.h"
#include "route/sniff.h"

namespace corvex {
namespace {

// The callback runs after the outbound is set and fills in just the fields under test; the others
// keep their defaults and must not restrict the match.
RuleOptions Rule(std::function<void(RuleOptions&)> f, std::string outbound = "x") {
  RuleOptions r;
  r.outbound = std::move(outbound);
  f(r);
  return r;
}

// An empty ip leaves destination.ip unset, as for a connection known by domain alone. Other text
// must be a valid address, since make_address throws.
Metadata Meta(std::string host, std::string ip, uint16_t port, Network net = Network::kTcp) {
  Metadata m;
  m.inbound = "mixed-in";
  m.network = net;
  m.destination.host = std::move(host);
  if (!ip.empty()) m.destination.ip = boost::asio::ip::make_address(ip);
  m.destination.port = port;
  return m;
}

TEST(Router, EveryFieldMustMatchAndListsMatchAnyElement) {
  RouteOptions o;
  o.rules.push_back(Rule(
      [](RuleOptions& r) {
        r.network = {"udp"};
        r.port_range = {{8000, 8080}, {9000, 9000}};
      },
      "games"));
  o.rules.push_back(Rule([](RuleOptions& r) { r.domain_suffix = {"example.test"}; }, "web"));
  o.rules.push_back(Rule(
      [](RuleOptions& r) {
        r.ip_cidr = {"10.0.0.0/8"};
        r.port = {443};
      },
      "tenner"));
  Router router(o, "direct");
  // Port 9000 hits the second range and 8080 is the inclusive end of the first. The same port 9000
  // over TCP fails on the network field, so the whole rule fails.
  EXPECT_EQ(router.Match(Meta("", "1.2.3.4", 9000, Network::kUdp)).outbound, "games");
  EXPECT_EQ(router.Match(Meta("", "1.2.3.4", 8080, Network::kUdp)).outbound, "games");
  EXPECT_EQ(router.Match(Meta("", "1.2.3.4", 9000, Network::kTcp)).outbound, "direct");
  // The suffix compares without regard to case and matches at a label boundary: "badexample.test"
  // ends in the same letters but has no dot before them.
  EXPECT_EQ(router.Match(Meta("www.Example.test", "", 80)).outbound, "web");
  EXPECT_EQ(router.Match(Meta("badexample.test", "", 80)).outbound, "direct");
  EXPECT_EQ(router.Match(Meta("", "10.9.9.9", 443)).outbound, "tenner");
  EXPECT_EQ(router.Match(Meta("", "10.9.9.9", 80)).rule_name, "final");
}

TEST(Router, ProcessRulesAndOrder) {
  RouteOptions o;
  o.rules.push_back(Rule([](RuleOptions& r) { r.action = RouteAction::kSniff; }, ""));
  o.rules.push_back(Rule([](RuleOptions& r) { r.process_name = {"game.exe", "curl"}; }, "wg-ep"));
  // The group before the name wants the start of the path or a backslash, so "Other.exe" matches
  // in any case while "another.exe", with an "n" there, does not.
  o.rules.push_back(Rule([](RuleOptions& r) { r.process_path_regex = {"(?i)(^|\\\\)(other\\.exe)$"}; }, "wg-ep"));
  Router router(o, "direct");
  EXPECT_TRUE(router.NeedsProcess());
  Metadata m = Meta("", "1.1.1.1", 80);
  auto first = router.Match(m);
  EXPECT_EQ(first.action, RouteAction::kSniff);
  // Sniffing does not end the walk: the caller resumes one past the returned index, as starting at
  // the same index would meet the sniff rule again. With no process name or path set yet, both
  // process rules fail.
  EXPECT_EQ(router.Match(m, first.index + 1).outbound, "direct");
  m.process_name = "Game.EXE";
  auto d = router.Match(m, 1);
  EXPECT_EQ(d.outbound, "wg-ep");
  EXPECT_EQ(d.rule_name, "process_name");
  EXPECT_EQ(d.rule_payload, "game.exe,curl");
  // The name rule comes first and would win, so the name is cleared to let the path rule decide.
  m.process_name.clear();
  m.process_path = "C:\\Games\\Other.exe";
  EXPECT_EQ(router.Match(m, 1).rule_name, "process_path_regex");
  m.process_path = "C:\\Games\\another.exe";
  EXPECT_EQ(router.Match(m, 1).rule_name, "final");
}

// Answers every lookup with one owner (or none) and counts the calls.
class CountingLookup : public ProcessLookup {
 public:
  std::optional<ProcessInfo> Find(const SocketQuery&) override {
    ++calls;
    return answer;
  }
  int calls = 0;
  std::optional<ProcessInfo> answer;
};

TEST(Router, LooksUpTheOwnerOnlyWhenARuleNeedsItAndAtMostOnce) {
  RouteOptions o;
  o.find_process = true;
  o.rules.push_back(Rule([](RuleOptions& r) { r.ip_cidr = {"10.0.0.0/8"}; }, "lan"));
  o.rules.push_back(Rule(
      [](RuleOptions& r) {
        r.process_name = {"game.exe"};
        r.port = {27015};
      },
      "wg"));
  o.rules.push_back(Rule([](RuleOptions& r) { r.process_path_regex = {"steam"}; }, "wg2"));
  Router router(o, "direct");
  LogHub log;
  const ProcessInfo game{42, "game.exe", "C:\\Games\\game.exe"};
  struct Case {
    const char* name;
    std::string ip;
    uint16_t port;
    std::optional<ProcessInfo> owner;
    std::string outbound;
    int lookups;
  };
  // With port 80 the "wg" rule fails, but the path rule still needs the owner, hence one lookup.
  // In the last case both process rules need an owner that is not found, and the count of 1 shows
  // that a failed lookup is remembered too.
  const Case cases[] = {
      {"decided before any process rule", "10.1.2.3", 27015, game, "lan", 0},
      {"process rule whose other fields fail, then a path rule", "1.2.3.4", 80, game, "direct", 1},
      {"process rule matches", "1.2.3.4", 27015, game, "wg", 1},
      {"owner not found is no match", "1.2.3.4", 27015, std::nullopt, "direct", 1},
  };
  for (const auto& c : cases) {
    // A new lookup and dispatcher for each case keep counts and remembered owners from carrying
    // over.
    CountingLookup lookup;
    lookup.answer = c.owner;
    DispatcherImpl d(DispatchDeps{&router, nullptr, nullptr, &log, &lookup, nullptr});
    Metadata m = Meta("", c.ip, c.port);
    m.source_ip = boost::asio::ip::make_address("127.0.0.1");
    m.source_port = 40000;
    EXPECT_EQ(d.Match(m).outbound, c.outbound) << c.name;
    d.Match(m);  // the same connection walking the rules again (after sniffing)
    EXPECT_EQ(lookup.calls, c.lookups) << c.name;
  }
}

// A suffix without a leading dot covers the domain itself and its subdomains; with the dot it
// covers the subdomains alone.
TEST(Router, DomainSuffixSemantics) {
  EXPECT_TRUE(DomainSuffixMatches("a.test", "a.test"));
  EXPECT_TRUE(DomainSuffixMatches("x.a.test", "a.test"));
  EXPECT_FALSE(DomainSuffixMatches("xa.test", "a.test"));
  EXPECT_FALSE(DomainSuffixMatches("a.test", ".a.test"));
  EXPECT_TRUE(DomainSuffixMatches("x.a.test", ".a.test"));
}

TEST(Router, DescribesRulesForTheApi) {
  RouteOptions o;
  o.rules.push_back(Rule([](RuleOptions& r) { r.port_range = {{1, 2}}; }, "wg-ep"));
  o.rules.push_back(Rule([](RuleOptions& r) { r.action = RouteAction::kReject; }, ""));
  auto rules = Router(o, "direct").Describe();
  // Two configured rules plus the closing entry for the default outbound, which Describe adds
  // last.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].type, "DstPortRange");
  EXPECT_EQ(rules[0].payload, "1:2");
  EXPECT_EQ(rules[1].proxy, "reject");
  EXPECT_EQ(rules[2].type, "Match");
  EXPECT_EQ(rules[2].proxy, "direct");
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A minimal TLS 1.2 ClientHello carrying server_name "sni.test".
std::vector<uint8_t> ClientHello(const std::string& host) {
  // Built from the inside out, because each layer starts with the big-endian length of what it
  // holds. For "sni.test" (8 bytes) the name entry is 11 bytes, the extension 17, the hello body
  // 60, the handshake message 64 and the record 69.
  std::vector<uint8_t> sni = {0, 0};  // extension type server_name
  std::vector<uint8_t> list = {0, static_cast<uint8_t>(host.size() >> 8), static_cast<uint8_t>(host.size())};
  list.insert(list.end(), host.begin(), host.end());
  std::vector<uint8_t> ext_body = {static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  ext_body.insert(ext_body.end(), list.begin(), list.end());
  sni.push_back(static_cast<uint8_t>(ext_body.size() >> 8));
  sni.push_back(static_cast<uint8_t>(ext_body.size()));
  sni.insert(sni.end(), ext_body.begin(), ext_body.end());
  std::vector<uint8_t> hello = {3, 3};
  hello.insert(hello.end(), 32, 0);                        // random
  hello.insert(hello.end(), {0, 0, 2, 0x13, 0x01, 1, 0});  // session id, suites, compression
  hello.push_back(static_cast<uint8_t>(sni.size() >> 8));
  hello.push_back(static_cast<uint8_t>(sni.size()));
  hello.insert(hello.end(), sni.begin(), sni.end());
  // A handshake length has three bytes; the top one is fixed at 0, so the hello body must stay
  // below 65536 bytes.
  std::vector<uint8_t> hs = {1, 0, static_cast<uint8_t>(hello.size() >> 8), static_cast<uint8_t>(hello.size())};
  hs.insert(hs.end(), hello.begin(), hello.end());
  std::vector<uint8_t> rec = {22, 3, 1, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

TEST(Sniff, TlsHttpAndDns) {
  auto hello = ClientHello("sni.test");
  // Every proper prefix, 1 to 68 bytes here, must ask for more: answering kNo early would lose a
  // hello that arrives in pieces.
  for (size_t cut = 1; cut < hello.size(); ++cut)
    EXPECT_EQ(SniffTls({hello.data(), cut}).state, SniffState::kNeedMore) << cut;
  auto tls = SniffStream(hello, {});
  EXPECT_EQ(tls.protocol, "tls");
  EXPECT_EQ(tls.host, "sni.test");
  auto http = SniffStream(Bytes("GET / HTTP/1.1\r\nHost: web.test:8080\r\n\r\n"), {});
  EXPECT_EQ(http.protocol, "http");
  EXPECT_EQ(http.host, "web.test");
  EXPECT_EQ(SniffStream(Bytes("GET / HTTP/1.1\r\nHo"), {}).state, SniffState::kNeedMore);
  EXPECT_EQ(SniffStream(Bytes("\x01\x02garbage"), {}).state, SniffState::kNo);
  // The list limits which protocols are tried, so a complete TLS hello is not recognised when just
  // "http" is allowed; the empty list above allowed both.
  EXPECT_EQ(SniffStream(hello, {"http"}).state, SniffState::kNo);
  // A 12-byte DNS header with one question, then the name "a", type A, class IN. Setting the top
  // bit of the third byte below marks the message as a response.
  std::vector<uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  EXPECT_EQ(SniffDns(query, false).protocol, "dns");
  query[2] = 0x81;  // a response is not a query
  EXPECT_EQ(SniffDns(query, false).state, SniffState::kNo);
}

}  // namespace
}  // namespace corvex
