/*
 * Turns JSON configuration text into typed options and checks both the accepted and the refused
 * side. The tests pass documents to ParseOptions with one shared registry, then read either the
 * resulting structure or the error, whose message gives the path of the faulty member, or starts
 * with "decode config: " when the document as a whole is unusable. One test hands the parsed
 * options on to Engine::Create, to show that a document can parse and still fail at construction.
 */
#include <corvex/engine.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvex {
namespace {

// The registry is built on the first call and lives until the program exits, so the reference
// stays good for every test that uses it.
const Registry& Reg() {
  static Registry r = DefaultRegistry();
  return r;
}

TEST(ParseOptions, FullDocumentKeepsEveryMember) {
  // The raw string keeps backslashes as typed and the JSON parser then halves them. The path
  // pattern arrives as (?i)(^|\\)(game\.exe)$, which wants game.exe at the start of the path or
  // right after a backslash.
  auto o = ParseOptions(Reg(), R"({
    "log": {"level": "debug", "output": "/tmp/x.log", "timestamp": false},
    "dns": {"servers": [{"type": "udp", "tag": "d1", "server": "127.0.0.1", "server_port": 5353},
                        {"type": "local", "tag": "sys"},
                        {"type": "hosts", "tag": "h", "predefined": {"a.test": ["10.0.0.1", "::1"], "b.test": "10.0.0.2"}}],
            "final": "d1", "strategy": "ipv4_only"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "zt0", "address": ["172.19.0.1/30"], "mtu": 1500,
                  "auto_route": true, "strict_route": false},
                 {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080},
                 {"type": "direct", "tag": "fwd", "listen": "127.0.0.1", "listen_port": 5000, "network": "udp",
                  "override_address": "10.1.1.1", "override_port": 53}],
    "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "direct", "tag": "wg-out", "bind_interface": "wg0"}],
    "endpoints": [{"type": "wireguard", "tag": "wg-ep", "mtu": 1280, "address": ["10.77.0.6/32"],
                   "private_key": "YNDdTxsaMcTr8Z84jaSXEVgkzU7TF22sGUgYu4gjjLP=",
                   "peers": [{"address": "relay.test", "port": 51820,
                              "public_key": "Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON+GwPq7SOV4=",
                              "allowed_ips": ["0.0.0.0/0", "::/0"], "persistent_keepalive_interval": 25}]}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"process_name": ["game.exe"], "outbound": "wg-ep"},
                        {"process_path_regex": "(?i)(^|\\\\)(game\\.exe)$", "outbound": "wg-ep"},
                        {"network": "udp", "port_range": ["9000:9000", "8000:8080"], "outbound": "wg-ep"},
                        {"ip_cidr": ["10.0.0.0/8"], "port": 443, "action": "reject"}],
              "final": "direct", "find_process": true},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": ""}}
  })");
  // This has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->log.level, "debug");
  EXPECT_EQ(o->dns.servers.size(), 3u);
  // "b.test" was given as a bare string, while "a.test" was given as a list; both are read as
  // lists.
  EXPECT_EQ(o->dns.servers[2]->predefined.at("b.test").front(), "10.0.0.2");
  ASSERT_EQ(o->inbounds.size(), 3u);
  // The cast is unchecked. It holds because the second inbound in the document has type mixed, so
  // reordering the inbounds means changing this index too.
  EXPECT_EQ(static_cast<const MixedInboundOptions&>(*o->inbounds[1]).listen_port, 2080);
  auto& wg = static_cast<const WireGuardEndpointOptions&>(*o->endpoints[0]);
  EXPECT_EQ(wg.peers.at(0).persistent_keepalive_interval, 25u);
  ASSERT_EQ(o->route.rules.size(), 6u);
  // A single string in the document becomes a list of one element.
  EXPECT_EQ(o->route.rules[3].process_path_regex.size(), 1u);
  // Ranges keep the order of the document and are not sorted: 9000:9000 comes first, so 8000:8080
  // is at index 1.
  EXPECT_EQ(o->route.rules[4].port_range[1].first, 8000);
  // A bare number is also accepted where the field holds a list.
  EXPECT_EQ(o->route.rules[5].port, std::vector<uint16_t>{443});
  EXPECT_EQ(o->experimental.clash_api.external_controller, "127.0.0.1:9090");
}

// Both pointers refer to string literals, which outlive the registration of the cases and the run
// itself.
struct BadCase {
  const char* doc;
  const char* error;
};

class ParseOptionsRefuses : public ::testing::TestWithParam<BadCase> {};

// The whole message is compared, so rewording an error in the parser means changing the table
// below as well.
TEST_P(ParseOptionsRefuses, WithThePath) {
  auto o = ParseOptions(Reg(), GetParam().doc);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message, GetParam().error);
}

// Indexes in a path count from zero: in the first row inbound "a" is fine and "b" has its port as
// a string, hence inbounds[1]. A list field given as a bare string is still reported as element 0,
// as in process_path_regex[0]. The route rows declare outbound "d" so that a reference to it
// resolves and the intended member is the one at fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptionsRefuses,
    ::testing::Values(
        BadCase{R"({"inbounds":[{"type":"mixed","tag":"a"},{"type":"mixed","tag":"b","listen_port":"80"}]})",
                "inbounds[1].listen_port: expected integer"},
        BadCase{R"({"inbounds":[{"type":"mixed","listen_port":70000}]})",
                "inbounds[0].listen_port: out of range (0-65535)"},
        BadCase{R"({"inbounds":[{"type":"socks"}]})", "inbounds[0].type: unknown inbound type \"socks\""},
        BadCase{R"({"outbounds":[{"type":"shadowsocks","tag":"ss-out"}]})",
                "outbounds[0].type: unknown outbound type \"shadowsocks\""},
        BadCase{R"({"outbounds":[{"type":"direct","tag":"d","colour":1}]})", "outbounds[0].colour: unknown field"},
        BadCase{R"({"ntp":{}})", "ntp: unknown field"},
        BadCase{R"({"inbounds":[{"type":"mixed","listen":"localhost"}]})",
                "inbounds[0].listen: expected an IP address, got \"localhost\""},
        BadCase{
            R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"port_range":["9:1"],"outbound":"d"}]}})",
            "route.rules[0].port_range[0]: invalid port range \"9:1\""},
        BadCase{
            R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"process_path_regex":"(","outbound":"d"}]}})",
            "route.rules[0].process_path_regex[0]: invalid regular expression: missing ): ("},
        BadCase{R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"outbound":"wg-ep"}]}})",
                "route.rules[0].outbound: unknown outbound \"wg-ep\""},
        BadCase{R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"action":"bounce"}]}})",
                "route.rules[0].action: unknown action \"bounce\""},
        BadCase{R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"final":"nope"}})",
                "route.final: unknown outbound \"nope\""},
        BadCase{R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"direct","tag":"d"}]})",
                "outbounds[1].tag: duplicate tag \"d\""},
        BadCase{
            R"({"endpoints":[{"type":"wireguard","tag":"w","address":["10.0.0.2/32"],"private_key":"short","peers":[]}]})",
            "endpoints[0].private_key: expected a Base64 key of 32 bytes"},
        BadCase{R"({"dns":{"servers":[{"type":"udp","tag":"x","server":"dns.test"}]}})",
                "dns.servers[0].server: expected an IP address, got \"dns.test\""},
        BadCase{R"({"dns":{"servers":[{"type":"doh","tag":"x"}]}})",
                "dns.servers[0].type: unknown DNS server type \"doh\""},
        BadCase{R"({"dns":{"final":"x"}})", "dns.final: unknown DNS server \"x\""},
        BadCase{R"({"log":{"level":"loud"}})", "log.level: unknown level \"loud\""},
        BadCase{R"({"experimental":{"clash_api":{"external_controller":9090}}})",
                "experimental.clash_api.external_controller: expected string"},
        BadCase{R"([1,2])", "decode config: expected a JSON object"}));

TEST(ParseOptions, SyntaxErrorsAreReported) {
  auto o = ParseOptions(Reg(), "{\"inbounds\": [");
  ASSERT_FALSE(o.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The parser's own
  // wording after the prefix is left open.
  EXPECT_EQ(o.error().message.rfind("decode config: ", 0), 0u) << o.error().message;
}

// JSON has a single number type, so 2080.0 is taken as port 2080, while 20.5 has a fraction and is
// refused.
TEST(ParseOptions, IntegralDoublesCountAsIntegers) {
  auto o = ParseOptions(Reg(), R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":2080.0}]})");
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(static_cast<const MixedInboundOptions&>(*o->inbounds[0]).listen_port, 2080);
  EXPECT_FALSE(ParseOptions(Reg(), R"({"inbounds":[{"type":"mixed","listen_port":20.5}]})").ok());
}

TEST(EngineCreate, ResolvedServiceRefusesToConstruct) {
  // The type is known to the registry, so parsing succeeds; the refusal comes from Engine::Create.
  auto o = ParseOptions(Reg(), R"({"services":[{"type":"resolved","tag":"r"}]})");
  ASSERT_TRUE(o.ok()) << o.error().message;
  // The options are moved into the engine, so o must not be read after this.
  auto e = Engine::Create(Reg(), std::move(o.value()));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "resolved service is only supported on Linux");
}

TEST(ParseOptions, ShippedTemplateParses) {
  // CORVEX_SOURCE_DIR has to be a string literal defined by the build, which lets the test find
  // the template from any working directory.
  std::filesystem::path p = std::filesystem::path(CORVEX_SOURCE_DIR) / "packaging" / "zt-core-tun.json";
  // GTEST_SKIP returns from the test, so a missing file counts as skipped and not as failed.
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "packaging/zt-core-tun.json not present yet";
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  auto o = ParseOptions(Reg(), ss.str());
  ASSERT_TRUE(o.ok()) << o.error().message;
}

}  // namespace
}  // namespace corvex
