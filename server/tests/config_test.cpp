// The engine document: loading, copying and serialising it, and the transforms that shape it.
#include "document/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "doc_fixture.h"
#include "document/jsonread.h"
#include "document/jsonw.h"

namespace zt {
namespace {

using testing::DocFixture;
using Lines = std::vector<std::string>;

// Case texts go through the JSON library's own parser, not through loadTemplate. It throws on
// malformed text, so a typo in a case fails the test.
Json parse(const std::string& text) {
  auto j = Json::parse(text);
  return j;
}

// Comparing canonical text makes key order and number spelling irrelevant: keys come out sorted
// and 1.0 is written as 1.
std::string dump(const Json& j) { return marshalCanonical(j); }

// ---------------------------------------------------------------------------------------------------------
// loadTemplate

class TemplateLoad : public DocFixture {
 protected:
  std::string path() const { return (dir() / "zt-core-tun.json").string(); }
};

TEST_F(TemplateLoad, MissingFileNamesPathAndCause) {
  auto r = loadTemplate();
  ASSERT_FALSE(r.ok());
  // The cause appears twice on purpose: in brackets within the message and as a separate error
  // that callers can inspect.
  EXPECT_EQ(r.error().message, "模板缺失: " + path() + " (open " + path() + ": no such file or directory)");
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->message, "open " + path() + ": no such file or directory");
}

TEST_F(TemplateLoad, DirectoryInPlaceOfFileIsMissing) {
  // A directory can be opened but not read, so the cause begins with "read" instead of "open". It
  // still counts as a missing template, not as a parse failure.
  std::filesystem::create_directory(path());
  auto r = loadTemplate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "模板缺失: " + path() + " (read " + path() + ": is a directory)");
}

TEST_F(TemplateLoad, UnusableContentIsAParseFailureWithTheCause) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // The top level must be an object, so even valid arrays, strings and null are refused. The byte
  // order mark is reported by its first byte: 0xEF read as a character is U+00EF, which is C3 AF
  // in UTF-8. The number 1e999 is beyond the range of a double. In the last case the enclosing
  // object adds one level, so the text nests kJsonMaxDepth + 1 deep.
  const Case cases[] = {
      {"[1,2]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"null", "json: cannot unmarshal null into Go value of type map[string]interface {}"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
      {"{\"a\":1} {}", "invalid character '{' after top-level value"},
      {"{\"a\":1e999}", "json: cannot unmarshal number 1e999 into Go value of type float64"},
      {"{\"a\":" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}",
       "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    writeTemplate(c.text);
    auto r = loadTemplate();
    // The quoted text is cut to 40 bytes because the nesting case would flood the failure output.
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().message, "模板解析失败: " + path() + " (" + c.cause + ")") << c.text.substr(0, 40);
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(r.error().cause->message, c.cause);
  }
}

TEST_F(TemplateLoad, HugeFileIsRefusedWithoutReadingItAll) {
  // The text is valid JSON, so nothing but its size can refuse it: 8 bytes before the padding and
  // 2 behind it put it 10 bytes over the limit.
  writeTemplate("{\"pad\":\"" + std::string(kTemplateMaxBytes, 'x') + "\"}");
  auto r = loadTemplate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "模板解析失败: " + path() + " (file is larger than " + std::to_string(kTemplateMaxBytes) + " bytes)");
}

TEST_F(TemplateLoad, ReadsAfreshEachCallAndLastDuplicateWins) {
  writeTemplate(R"({"a":1,"a":2})");
  auto first = loadTemplate();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(dump(first.value()), R"({"a":2})");
  // Rewriting the same path shows that no parsed document is kept between calls.
  writeTemplate(R"({"b":1.0})");
  auto second = loadTemplate();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(dump(second.value()), R"({"b":1})");
}

// An installed backend runs in a state directory without a template and reads the packaged copy; a
// template the administrator put into the state directory wins.
TEST_F(TemplateLoad, RunDirectoryTemplateWinsOverInstalledCopy) {
  const auto shared = dir() / "share";
  std::filesystem::create_directories(shared);
  settings().dataDir = shared;
  // The settings are process-wide and a failed ASSERT returns early, so a destructor clears the
  // directory. Without it later tests would find this test's packaged template.
  struct Reset {
    ~Reset() { settings().dataDir.clear(); }
  } reset;

  auto none = loadTemplate();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message.find(path()), std::string::npos) << "the error names the run directory";

  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(shared / "zt-core-tun.json") << R"({"from":"share"})";
  EXPECT_EQ(templateDir(), shared);
  auto packaged = loadTemplate();
  ASSERT_TRUE(packaged.ok()) << packaged.error().message;
  EXPECT_EQ(dump(packaged.value()), R"({"from":"share"})");

  writeTemplate(R"({"from":"state"})");
  // The directory is chosen again at each call, so a template written after the packaged one was
  // used takes over at once.
  EXPECT_EQ(templateDir(), dir());
  auto own = loadTemplate();
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(dump(own.value()), R"({"from":"state"})");
}

// ---------------------------------------------------------------------------------------------------------
// the shipped template

// Every key the engine's schema knows, per object kind; the engine refuses anything else.
const std::map<std::string, std::set<std::string>> kSchema = {
    {"root", {"log", "dns", "inbounds", "outbounds", "endpoints", "route", "services", "experimental"}},
    {"log", {"level", "output", "timestamp"}},
    {"dns", {"servers", "final"}},
    {"dns_server", {"type", "tag", "server", "server_port"}},
    {"tun", {"type", "tag", "interface_name", "address", "mtu", "auto_route", "strict_route"}},
    {"mixed", {"type", "tag", "listen", "listen_port"}},
    {"direct_in", {"type", "tag", "listen", "listen_port", "network", "override_address", "override_port"}},
    {"direct_out", {"type", "tag", "bind_interface"}},
    {"route", {"rules", "final", "find_process"}},
    {"rule",
     {"inbound", "network", "protocol", "domain", "domain_suffix", "ip_cidr", "port", "port_range", "process_name",
      "process_path", "process_path_regex", "action", "outbound"}},
    {"experimental", {"clash_api"}},
    {"clash_api", {"external_controller", "secret"}},
};

// A failed ASSERT leaves this helper alone and the calling test goes on. An object kind without an
// entry in kSchema makes at() throw, which fails the test as well.
void expectKeys(const Json& obj, const std::string& kind, const std::string& where) {
  ASSERT_TRUE(obj.is_object()) << where;
  const auto& allowed = kSchema.at(kind);
  for (const auto& [k, v] : obj.items()) EXPECT_TRUE(allowed.count(k)) << where << "." << k;
}

TEST(ShippedTemplate, HoldsWhatTheBackendBuildsOnInTheEngineSchema) {
  auto r = loadTemplateFrom(DocFixture::shippedTemplate().parent_path());
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Json& t = r.value();
  expectKeys(t, "root", "");
  expectKeys(t["log"], "log", "log");
  expectKeys(t["dns"], "dns", "dns");
  for (const auto& s : t["dns"]["servers"]) {
    expectKeys(s, "dns_server", "dns.servers[]");
    EXPECT_EQ(s["type"], "local") << "no DNS server may point outside this machine";
  }
  // Flags are collected instead of expecting inside the loop, so that a template without one of
  // these inbounds fails too.
  bool mixed = false, tun = false;
  for (const auto& ib : t["inbounds"]) {
    const std::string type = ib["type"];
    // "direct" names both an inbound and an outbound type with different keys, so the inbound is
    // looked up as "direct_in". Other types use their own name as the kind.
    expectKeys(ib, type == "direct" ? "direct_in" : type, "inbounds[]");
    if (type == "mixed") mixed = ib["listen"] == "127.0.0.1" && ib["listen_port"] == 2080;
    if (type == "tun") tun = ib["tag"] == "zd-tun" && ib["address"] == Json::array({"172.19.0.1/30"});
  }
  EXPECT_TRUE(mixed);
  EXPECT_TRUE(tun);
  // The template ships the direct outbound alone; "wg-out" is added by applyKernelOutbound when a
  // kernel tunnel is up.
  ASSERT_EQ(t["outbounds"].size(), 1u);
  expectKeys(t["outbounds"][0], "direct_out", "outbounds[0]");
  EXPECT_EQ(t["outbounds"][0]["type"], "direct");
  EXPECT_EQ(t["outbounds"][0]["tag"], "direct");
  expectKeys(t["route"], "route", "route");
  EXPECT_EQ(t["route"]["final"], "direct");
  int preamble = 0;
  const std::set<std::string> actions = {"route", "sniff", "hijack-dns", "reject"};
  for (const auto& rule : t["route"]["rules"]) {
    expectKeys(rule, "rule", "route.rules[]");
    if (rule.contains("action")) {
      EXPECT_TRUE(actions.count(rule["action"]));
    }
    // The bool adds 0 or 1. injectGames puts game rules behind the preamble, so the template has
    // to bring these rules itself.
    preamble += isPreambleRule(rule);
  }
  EXPECT_EQ(preamble, 2);
  EXPECT_TRUE(isPreambleRule(t["route"]["rules"][0]));
  expectKeys(t["experimental"], "experimental", "experimental");
  expectKeys(t["experimental"]["clash_api"], "clash_api", "experimental.clash_api");
  EXPECT_EQ(t["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
}

// ---------------------------------------------------------------------------------------------------------
// copy, serialisation, log settings, retired outbounds

using DocumentTest = DocFixture;

TEST_F(DocumentTest, SerialisationIsStableAndCopiesAreIndependent) {
  Json doc = parse(R"({"tag":"t","mtu":1280.0,"address":["a"],"n":{"z":1,"a":[0.5,"<&>"]}})");
  auto once = marshalCfg(doc);
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once.value(), R"({"address":["a"],"mtu":1280,"n":{"a":[0.5,"\u003c\u0026\u003e"],"z":1},"tag":"t"})");
  EXPECT_EQ(marshalCfg(doc).value(), once.value());
  Json copy = deepCopy(doc);
  EXPECT_EQ(marshalCfg(copy).value(), once.value());
  // One change is nested and one is at the top, so a copy that shared either level with `doc`
  // would alter the text compared below.
  copy["n"]["a"].push_back(1);
  copy["tag"] = "changed";
  EXPECT_EQ(marshalCfg(doc).value(), once.value());
}

TEST_F(DocumentTest, ValueWithoutJsonFormFailsSerialisationAndCopiesEmpty) {
  // JSON has no form for infinity or NaN. marshalCfg names the value in its error, while deepCopy
  // has no error to return and yields an empty object.
  Json doc = {{"x", Json::array({1, std::numeric_limits<double>::infinity()})}};
  auto r = marshalCfg(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "配置序列化失败: json: unsupported value: +Inf");
  EXPECT_EQ(dump(deepCopy(doc)), "{}");
  EXPECT_EQ(marshalCfg(Json{{"n", std::nan("")}}).error().message, "配置序列化失败: json: unsupported value: NaN");
}

TEST_F(DocumentTest, LogSettingsPointAtRunDirAndTakeTrimmedLevel) {
  const std::string output = (dir() / "zt-core-corvex.log").string();
  // This first case counts on ZT_LOG_LEVEL giving no level on entry: then "output" is the one key
  // written and nothing is logged.
  Json doc = Json::object();
  applyLogSettings(doc);
  EXPECT_EQ(doc["log"], Json({{"output", output}}));
  EXPECT_TRUE(takeLog().empty());

  ::setenv("ZT_LOG_LEVEL", "   ", 1);
  // A level of spaces counts as no override, and a "log" that is not an object is replaced by one.
  Json blank = {{"log", "not an object"}};
  applyLogSettings(blank);
  EXPECT_EQ(blank["log"], Json({{"output", output}}));
  EXPECT_TRUE(takeLog().empty());

  ::setenv("ZT_LOG_LEVEL", " \tdebug \n", 1);
  // An existing object is merged into, not replaced: "info" gives way to the trimmed "debug" and
  // "timestamp" survives.
  Json kept = {{"log", {{"level", "info"}, {"timestamp", true}}}};
  applyLogSettings(kept);
  EXPECT_EQ(kept["log"], Json({{"level", "debug"}, {"output", output}, {"timestamp", true}}));
  EXPECT_EQ(takeLog(), Lines{"[CX] corvex 日志级别被 ZT_LOG_LEVEL 覆盖为 debug"});

  ::setenv("ZT_LOG_LEVEL", "no-such-level", 1);  // read at each use, never validated
  applyLogSettings(kept);
  EXPECT_EQ(kept["log"]["level"], "no-such-level");
}

TEST_F(DocumentTest, RetiredOutboundsAreStrippedAndCounted) {
  Json doc = parse(R"({"outbounds":[{"tag":"direct"},{"tag":"ss-out"},5,{"tag":"hy2-out"}],
                       "route":{"rules":[{"outbound":"ss-out"}]}})");
  // The count covers the two retired tags; the stray 5 is dropped with them but not counted. The
  // rule that still names "ss-out" stays as it is, because redirecting references is the work of
  // remapOutbounds.
  EXPECT_EQ(stripLegacyOutbounds(doc), 2);
  EXPECT_EQ(dump(doc), R"({"outbounds":[{"tag":"direct"}],"route":{"rules":[{"outbound":"ss-out"}]}})");
  EXPECT_EQ(takeLog(), Lines{"[CX] 已移除 corvex 遗留出站 2 个 (SS/HY2 已下线)"});

  // With no retired tag present the list is not rebuilt, so even the 5 and the numeric tag stay.
  // An "outbounds" that is not a list is left alone too.
  Json untouched = parse(R"({"outbounds":[{"tag":"direct"},5,{"tag":7}]})");
  const std::string before = dump(untouched);
  EXPECT_EQ(stripLegacyOutbounds(untouched), 0);
  EXPECT_EQ(dump(untouched), before);
  Json noList = parse(R"({"outbounds":{"tag":"ss-out"}})");
  EXPECT_EQ(stripLegacyOutbounds(noList), 0);
  EXPECT_TRUE(takeLog().empty());
}

// ---------------------------------------------------------------------------------------------------------
// game entries

TEST(GameEntry, TierFromTierThenTransport) {
  struct Case {
    const char* tier;
    const char* transport;
    const char* group;
  };
  // A tier that is not blank decides by itself, so "pro" with "ss" stays "pro" and the unknown
  // "vip" falls to "pro". A blank tier looks at the transport, where "ss" in either letter case
  // gives "free" and other values give "pro".
  const Case cases[] = {
      {"free", "", "free"}, {" FREE\t", "", "free"}, {"", "SS", "free"}, {"  ", "ss ", "free"},
      {"pro", "ss", "pro"}, {"", "", "pro"},         {"vip", "", "pro"}, {"", "hy2", "pro"},
  };
  for (const auto& c : cases) EXPECT_EQ((gameEntry{"g.exe", c.tier, c.transport, ""}.tier()), c.group) << c.tier;
}

TEST(GameEntry, JsonDecodingIsLenientOrStrictAsAsked) {
  // The lenient form matches keys without regard to letter case, ignores unknown keys and leaves a
  // field empty for null or a wrong type. decodeGameList turns a wrong type into an error.
  Json j = parse(R"({"PROCESS":"a.exe","tier":null,"ports":"80","extra":1})");
  EXPECT_EQ(j.get<gameEntry>(), (gameEntry{"a.exe", "", "", "80"}));
  EXPECT_EQ(Json(gameEntry{"a.exe", "pro", "", "80"}),
            parse(R"({"process":"a.exe","tier":"pro","transport":"","ports":"80"})"));
  EXPECT_EQ(Json(parse(R"({"process":5})")).get<gameEntry>(), gameEntry{});

  // Both spellings fit the same field, and the value under the exact lower-case key is the one
  // that stays, although it comes first in the text. A null element becomes an empty entry, and a
  // null list is accepted.
  auto list = decodeGameList(parse(R"([{"process":"a.exe","Process":"b.exe"},null])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value(), (std::vector<gameEntry>{{"a.exe", "", "", ""}, {}}));
  EXPECT_TRUE(decodeGameList(Json()).ok());
  EXPECT_EQ(decodeGameList(parse(R"([{"ports":80}])")).error().message,
            "json: cannot unmarshal number into Go struct field gameEntry.ports of type string");
  EXPECT_EQ(decodeGameList(parse(R"({"process":"a"})")).error().message,
            "json: cannot unmarshal object into Go value of type []gameEntry");
}

// ---------------------------------------------------------------------------------------------------------
// game rules

TEST(PortRules, ItemsParsedDroppedAndSplitByNetwork) {
  struct Case {
    std::string text;
    const char* rules;
  };
  // An item without a prefix goes to both networks and a single port becomes a range of itself:
  // "9000, udp:8000-8080, tcp:443" gives tcp 9000:9000 and 443:443, udp 9000:9000 and 8000:8080. A
  // bad item is dropped without spoiling its neighbours. The prefix must be lower case and touch
  // its colon, so "TCP:80" and "tcp :80" are refused. Leading zeros and spaces around the dash are
  // accepted, and duplicates are kept.
  const Case cases[] = {
      {"9000, udp:8000-8080, tcp:443", R"({"tcp":["9000:9000","443:443"],"udp":["9000:9000","8000:8080"]})"},
      {"TCP:80,0,70000,0-10,100-70000,80-,abc", "{}"},
      {" tcp: 00080 - 00090 ", R"({"tcp":["80:90"]})"},
      {"\t\n\f\r25\r", R"({"tcp":["25:25"],"udp":["25:25"]})"},
      {"80\v", "{}"},  // vertical tab is not white space here
      {"udp:1-65535", R"({"udp":["1:65535"]})"},
      {"80,80", R"({"tcp":["80:80","80:80"],"udp":["80:80","80:80"]})"},
      {"123456,tcp :80,tcp:-80,udp:80-90-100", "{}"},
      {"9000-8000,70000-80", "{}"},  // reversed or out-of-range ranges are refused
      {"", "{}"},
      {",,,", "{}"},
      {"\xEF\xBC\x95", "{}"},  // a full-width digit
  };
  // A network that received no range has no key at all, so a text without a usable item gives an
  // empty object instead of two empty lists.
  for (const auto& c : cases) EXPECT_EQ(dump(Json(parsePortRules(c.text))), c.rules) << c.text;
}

TEST(PortRules, ParseUintWords) {
  struct Case {
    const char* text;
    std::int64_t value;  // -1: error
    const char* err;
  };
  // The largest accepted value is 1048576 and one more overflows. Numbers above 65535 therefore
  // pass here, and the port range has to be enforced by parsePortRules, which drops 70000.
  const Case cases[] = {
      {"", -1, "empty"},
      {"12a", -1, "not digit"},
      {"-1", -1, "not digit"},
      {"0001", 1, ""},
      {"1048576", 1048576, ""},
      {"1048577", -1, "overflow"},
      {"99999999999999999999999999", -1, "overflow"},
  };
  for (const auto& c : cases) {
    auto r = parseUint(c.text);
    // The expected value is signed so that -1 can mark an error row; the parsed result is
    // unsigned, hence the cast below.
    if (c.value < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), static_cast<std::uint64_t>(c.value));
    }
  }
}

TEST(PathPatterns, EscapedGroupedAndMatchingOnlyBackslashPaths) {
  EXPECT_EQ(quoteProcName("a game.exe"), "a\\ game\\.exe");
  // Hyphen and underscore stay bare, while the space in the line above is escaped although it has
  // no special meaning in a pattern.
  EXPECT_EQ(quoteProcName(R"(\.+*?()|[]{}^$-_)"), R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$-_)");
  auto res = procNameRegexes({"a game.exe", "b.bin"}, 20);
  ASSERT_EQ(res.size(), 1u);
  // The name must begin the text or follow a backslash, and must end the text. So "xa game.exe"
  // fails on the x before it, "/opt/b.bin" fails because a slash is no separator here, and
  // "gameXexe" fails because the dot is escaped.
  EXPECT_EQ(res[0], R"((?i)(^|\\)(a\ game\.exe|b\.bin)$)");
  RE2 re(res[0]);
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_TRUE(RE2::PartialMatch(R"(C:\Program Files\A Game.EXE)", re));
  EXPECT_TRUE(RE2::PartialMatch("b.bin", re));
  EXPECT_FALSE(RE2::PartialMatch(R"(C:\x\xa game.exe)", re));
  EXPECT_FALSE(RE2::PartialMatch("/opt/b.bin", re));
  EXPECT_FALSE(RE2::PartialMatch(R"(C:\a gameXexe)", re));

  std::vector<std::string> names;
  // With 20 names to a pattern, 41 names make groups of 20, 20 and 1. They run from g100 to g140,
  // so the third pattern holds g140 alone.
  for (int i = 0; i < 41; ++i) names.push_back("g" + std::to_string(100 + i) + ".exe");
  auto groups = procNameRegexes(names, 20);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2], R"((?i)(^|\\)(g140\.exe)$)");
}

TEST(Preamble, SniffOrAllDnsProtocols) {
  struct Case {
    const char* rule;
    bool preamble;
  };
  // A rule counts by the exact action "sniff", or when its protocols are DNS ones after trimming
  // and lower-casing. One other name spoils a list, as ["dns","udp"] shows. Items that are not
  // strings are skipped, but at least one string is needed: ["DNS ","dns-over-tls",5] counts while
  // [5] and [] do not.
  const Case cases[] = {
      {R"({"action":"sniff"})", true},
      {R"({"action":"sniff","protocol":"udp"})", true},
      {R"({"action":"Sniff"})", false},
      {R"({"protocol":"dns","action":"hijack-dns"})", true},
      {R"({"protocol":["dns","udp"]})", false},
      {R"({"protocol":["DNS ","dns-over-tls",5]})", true},
      {R"({"protocol":"\u00a0Dns\u3000"})", true},
      {R"({"protocol":[5]})", false},
      {R"({"protocol":[]})", false},
      {R"({"protocol":" dn"})", false},
      {R"({"protocol":{"dns":1}})", false},
      {R"({})", false},
      {R"("sniff")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPreambleRule(parse(c.rule)), c.preamble) << c.rule;
}

using InjectTest = DocFixture;

TEST_F(InjectTest, RulesGoBehindPreambleWithGroupsPortsAndMainChannel) {
  // The endpoint list holds an object tagged "wg-ep", which makes that the channel of the new
  // rules; the 5 beside it is passed over. The two preamble rules stand between other rules, so
  // the test can see them being lifted out.
  Json doc = parse(R"({"endpoints":[5,{"tag":"wg-ep","type":"wireguard"}],"route":{"final":"direct","rules":[
      {"outbound":"direct","ip_cidr":["10.0.0.0/8"]},{"action":"sniff"},7,{"protocol":["dns"],"action":"hijack-dns"}]}})");
  std::vector<gameEntry> games = {
      {"Game.EXE", "", "ss", "9000, udp:8000-8080, tcp:443"},
      {"b.exe", "pro", "", ""},
      {"bad.app", "", "", "tcp:27015"},
      {" a game.exe ", "PRO", "", "TCP:80,0"},
  };
  injectGames(doc, games);
  // The order is preamble, pro games, free games, port rules, then the former rules in their old
  // order. The names are trimmed, lower-cased and sorted within their group. "bad.app" gets no
  // process rule but its port rule is still written, and "TCP:80,0" yields no port rule at all.
  EXPECT_EQ(dump(doc),
            R"json({"endpoints":[5,{"tag":"wg-ep","type":"wireguard"}],"route":{"final":"direct","rules":[)json"
            R"json({"action":"sniff"},{"action":"hijack-dns","protocol":["dns"]},)json"
            R"json({"outbound":"wg-ep","process_name":["a game.exe","b.exe"]},)json"
            R"json({"outbound":"wg-ep","process_path_regex":"(?i)(^|\\\\)(a\\ game\\.exe|b\\.exe)$"},)json"
            R"json({"outbound":"wg-ep","process_name":["game.exe"]},)json"
            R"json({"outbound":"wg-ep","process_path_regex":"(?i)(^|\\\\)(game\\.exe)$"},)json"
            R"json({"network":"tcp","outbound":"wg-ep","port_range":["9000:9000","443:443"]},)json"
            R"json({"network":"udp","outbound":"wg-ep","port_range":["9000:9000","8000:8080"]},)json"
            R"json({"network":"tcp","outbound":"wg-ep","port_range":["27015:27015"]},)json"
            R"json({"ip_cidr":["10.0.0.0/8"],"outbound":"direct"},7]}})json");
  // The sum: two groups with a name rule and a path rule make 4, and the port texts of two entries
  // make 2 + 1 = 3, together 7. "bad.app" is not among the 3 processes.
  EXPECT_EQ(takeLog(), Lines{"[CX] 游戏注入: 3 个进程 + 2 组端口规则 -> 置顶 7 条 (主通道=wg-ep, 前置 2 条)"});
}

TEST_F(InjectTest, EmptyListOnlyMovesPreambleAndStillLogs) {
  // The preamble rules move up past their neighbours, while the order within the preamble and
  // among the other rules stays the same.
  Json doc = parse(R"({"route":{"rules":[{"outbound":"a"},{"action":"sniff"},{"outbound":"b"},{"protocol":"dns"}]}})");
  injectGames(doc, {});
  EXPECT_EQ(dump(doc["route"]["rules"]),
            R"([{"action":"sniff"},{"protocol":"dns"},{"outbound":"a"},{"outbound":"b"}])");
  EXPECT_EQ(takeLog(), Lines{"[CX] 游戏注入: 0 个进程 + 0 组端口规则 -> 置顶 0 条 (主通道=direct, 前置 2 条)"});

  Json bare = Json::object();
  injectGames(bare, {});
  EXPECT_EQ(dump(bare), R"({"route":{"rules":[]}})");
}

TEST_F(InjectTest, LaterEntryDecidesGroupAndLargeGroupsSplitPathRules) {
  // Names are compared in lower case and the later entry wins, so "twice.exe" ends in the free
  // group and counts once: 21 + 1 = 22 processes. The 21 pro names need path patterns of 20 and 1.
  // That gives 1 + 2 rules for pro and 1 + 1 for free, 5 in all.
  std::vector<gameEntry> games = {{"twice.exe", "pro", "", ""}, {"TWICE.exe", "free", "", ""}};
  for (int i = 0; i < 21; ++i) games.push_back({"p" + std::to_string(10 + i) + ".bin", "", "", ""});
  Json doc = parse(R"({"route":{"rules":"not a list"},"endpoints":{"tag":"wg-ep"}})");
  injectGames(doc, games);
  const Json& rules = doc["route"]["rules"];
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0]["process_name"].size(), 21u);
  // The pattern opens with "(?i)" (4 characters), the separator group (6) and one bracket, so the
  // first name begins at index 11.
  EXPECT_EQ(rules[1]["process_path_regex"].get<std::string>().find("p10\\.bin|p11\\.bin"), 11u);
  EXPECT_EQ(rules[2]["process_path_regex"], R"((?i)(^|\\)(p30\.bin)$)");
  EXPECT_EQ(rules[3]["process_name"], Json::array({"twice.exe"}));
  for (const auto& r : rules) EXPECT_EQ(r["outbound"], "direct");  // endpoints is not a list
  EXPECT_EQ(takeLog(), Lines{"[CX] 游戏注入: 22 个进程 + 0 组端口规则 -> 置顶 5 条 (主通道=direct, 前置 0 条)"});
}

// ---------------------------------------------------------------------------------------------------------
// mode transforms

using ModeTest = DocFixture;

TEST_F(ModeTest, SplitDropsTunAndSendsFinalThroughTunnel) {
  // The type is compared exactly, so "TUN" stays, as does an inbound without a type; the bare 5 is
  // dropped with the tun inbound.
  Json doc = parse(R"({"inbounds":[{"type":"tun"},{"type":"mixed"},5,{"type":"TUN"},{"tag":"x"}],
                       "route":{"final":"direct","rules":[]}})");
  applySplitTransform(doc);
  EXPECT_EQ(dump(doc),
            R"({"inbounds":[{"type":"mixed"},{"type":"TUN"},{"tag":"x"}],"route":{"final":"wg-ep","rules":[]}})");
  // A missing inbound list is created empty and a missing route gets its final, but no rule list
  // is added.
  Json bare = Json::object();
  applySplitTransform(bare);
  EXPECT_EQ(dump(bare), R"({"inbounds":[],"route":{"final":"wg-ep"}})");
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(ModeTest, RemapRewritesChannelReferences) {
  struct Case {
    const char* doc;
    const char* target;
    const char* after;
    Lines log;
  };
  // The count covers references that were set, even to the value they already had: in the first
  // case two rules and the final give 3, and the "direct" rule is not touched. Retired tags are
  // redirected, "wg-out" is not. A final of "direct" stays, while one that is missing, not a
  // string or another tag such as "block" is set to the target and counts as 1.
  const Case cases[] = {
      {R"({"route":{"final":"wg-ep","rules":[{"outbound":"wg-ep"},{"outbound":"wg-ep"},{"outbound":"direct"}]}})",
       "wg-ep",
       R"({"route":{"final":"wg-ep","rules":[{"outbound":"wg-ep"},{"outbound":"wg-ep"},{"outbound":"direct"}]}})",
       {"[CX] 3 处出口引用 -> wg-ep"}},
      {R"({"route":{"final":"wg-ep","rules":[{"outbound":"ss-out"},{"outbound":"hy2-out"},{"outbound":"wg-out"},5]}})",
       "direct",
       R"({"route":{"final":"direct","rules":[{"outbound":"direct"},{"outbound":"direct"},{"outbound":"wg-out"},5]}})",
       {"[CX] 3 处出口引用 -> direct"}},
      {R"({"route":{"final":"direct","rules":[{"outbound":"direct"}]}})",
       "wg-ep",
       R"({"route":{"final":"direct","rules":[{"outbound":"direct"}]}})",
       {}},
      {R"({"route":{"rules":"x"}})",
       "wg-ep",
       R"({"route":{"final":"wg-ep","rules":"x"}})",
       {"[CX] 1 处出口引用 -> wg-ep"}},
      {R"({"route":{"final":7}})", "direct", R"({"route":{"final":"direct"}})", {"[CX] 1 处出口引用 -> direct"}},
      {R"({"route":{"final":"block"}})", "wg-ep", R"({"route":{"final":"wg-ep"}})", {"[CX] 1 处出口引用 -> wg-ep"}},
      {R"({})", "direct", R"({"route":{"final":"direct"}})", {"[CX] 1 处出口引用 -> direct"}},
  };
  for (const auto& c : cases) {
    Json doc = parse(c.doc);
    remapOutbounds(doc, c.target);
    EXPECT_EQ(dump(doc), c.after) << c.doc;
    // Taking the log also empties it, so a line from one case cannot show up in the next.
    EXPECT_EQ(takeLog(), c.log) << c.doc;
  }
}

TEST_F(ModeTest, KernelOutboundAddedOnceAndNeedsAName) {
  Json doc = parse(R"({"outbounds":[{"type":"direct","tag":"direct"}]})");
  // Without an interface name there is nothing to bind to: the document stays as it was and the
  // reason is logged.
  applyKernelOutbound(doc, "");
  EXPECT_EQ(dump(doc), R"({"outbounds":[{"tag":"direct","type":"direct"}]})");
  EXPECT_EQ(takeLog(), Lines{"[WG] 内核态网卡名为空, 无法加 wg-out outbound"});
  applyKernelOutbound(doc, "ztrail0");
  // The second call finds the "wg-out" tag and adds nothing, so repeating the step does no harm.
  applyKernelOutbound(doc, "ztrail0");
  EXPECT_EQ(
      dump(doc),
      R"({"outbounds":[{"tag":"direct","type":"direct"},{"bind_interface":"ztrail0","tag":"wg-out","type":"direct"}]})");
  // An "outbounds" that is not a list is replaced by a new list instead of making the call fail.
  Json odd = parse(R"({"outbounds":"x"})");
  applyKernelOutbound(odd, "ztrail0");
  EXPECT_EQ(dump(odd), R"({"outbounds":[{"bind_interface":"ztrail0","tag":"wg-out","type":"direct"}]})");
}

TEST_F(ModeTest, LegacyTemplateAddsRetiredOutboundsAndRules) {
  Json doc =
      parse(R"({"outbounds":[{"type":"direct","tag":"old"}],"route":{"final":"direct","rules":[{"action":"sniff"}]}})");
  applyLegacyTemplate(doc);
  // The former outbound "old" is gone: the list is replaced by three entries, not extended. The
  // route's rules are kept, with the two domain rules put in front of "sniff".
  ASSERT_EQ(doc["outbounds"].size(), 3u);
  EXPECT_EQ(doc["outbounds"][0], Json({{"type", "direct"}, {"tag", "direct"}}));
  EXPECT_EQ(doc["outbounds"][1]["type"], "shadowsocks");
  EXPECT_EQ(doc["outbounds"][1]["tag"], "ss-out");
  EXPECT_EQ(doc["outbounds"][2]["type"], "hysteria2");
  EXPECT_EQ(doc["outbounds"][2]["tag"], "hy2-out");
  EXPECT_EQ(dump(doc["route"]),
            R"({"final":"ss-out","rules":[{"domain_suffix":["legacy-ss.example"],"outbound":"ss-out"},)"
            R"({"domain_suffix":["legacy-hy2.example"],"outbound":"hy2-out"},{"action":"sniff"}]})");
  // Ties the two functions together: stripping must find both outbounds that were just added.
  EXPECT_EQ(stripLegacyOutbounds(doc), 2);
}

TEST(Helpers, TrimAndLowerFollowUnicodeRulesWhereTheyMatter) {
  // No-break space, ideographic space and hair space are trimmed along with the ASCII ones, while
  // the space between the letters stays.
  EXPECT_EQ(trimSpace(" \t\xC2\xA0x y\xE3\x80\x80\xE2\x80\x8A\n"), "x y");
  // The literal is split because a hex escape would take the A as a further digit. The two bytes
  // are the start of an unfinished sequence, which must not be cut off as a space.
  EXPECT_EQ(trimSpace("\xE2\x80"
                      "A"),
            "\xE2\x80"
            "A");  // not a space rune
  EXPECT_EQ(trimSpace("   "), "");
  // The Kelvin sign U+212A lowers to a plain "k", so the result can be shorter than the input.
  // U+0130 likewise becomes "i", but the accented capital in the last case keeps its bytes.
  EXPECT_EQ(lowerName("GAME\xE2\x84\xAA.EXE"), "gamek.exe");
  EXPECT_EQ(lowerName("\xC4\xB0"
                      "X.bin"),
            "ix.bin");
  EXPECT_EQ(lowerName("\xC3\x89"
                      "A"),
            "\xC3\x89"
            "a");
}

}  // namespace
}  // namespace zt
