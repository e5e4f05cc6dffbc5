// The configuration dump, run in-process with the test inputs in the environment.
#include "document/dumpcfg.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "doc_fixture.h"
#include "document/config.h"
#include "document/jsonread.h"

namespace zt {
namespace {

using Lines = std::vector<std::string>;

// A template with both channel references and a retired outbound, so every step of a case shows.
constexpr const char* kTemplate = R"({
  "inbounds": [{"type": "tun", "tag": "zd-tun"}, {"type": "mixed", "tag": "mixed-in", "listen_port": 2080}],
  "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "shadowsocks", "tag": "ss-out"}],
  "route": {"rules": [{"outbound": "hy2-out", "domain": ["a.example"]}, {"action": "sniff"},
                      {"protocol": "dns", "action": "hijack-dns"}], "final": "wg-ep"},
  "n": 1.50
})";
// One process with a free tier and a single UDP port. It yields three rules in a dump: one by
// process name, one by path regex and one by port.
constexpr const char* kGames = R"([{"process": "g.exe", "tier": "free", "ports": "udp:3000"}])";

// Keys come out sorted, so "listen_port" leads here although the template writes "type" first; the
// dumps are compared byte for byte.
constexpr const char* kInbounds =
    R"("inbounds":[{"tag":"zd-tun","type":"tun"},{"listen_port":2080,"tag":"mixed-in","type":"mixed"}],)";
constexpr const char* kMixedOnly = R"("inbounds":[{"listen_port":2080,"tag":"mixed-in","type":"mixed"}],)";
constexpr const char* kRest = R"("n":1.5,"outbounds":[{"tag":"direct","type":"direct"}],)";
// The sniff and DNS rules come first, then the three game rules, then the template's domain rule,
// which stood first in the template. The single port 3000 becomes the range "3000:3000", and both
// the domain rule's hy2-out and the final wg-ep now read direct.
constexpr const char* kDirectRules =
    R"json("route":{"final":"direct","rules":[{"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},)json"
    R"json({"outbound":"direct","process_name":["g.exe"]},)json"
    R"json({"outbound":"direct","process_path_regex":"(?i)(^|\\\\)(g\\.exe)$"},)json"
    R"json({"network":"udp","outbound":"direct","port_range":["3000:3000"]},)json"
    R"json({"domain":["a.example"],"outbound":"direct"}]}})json";

// Clears both input variables before and after each test, since the environment belongs to the
// whole process and a value left behind would feed the next dump.
class DumpTest : public testing::DocFixture {
 protected:
  void SetUp() override {
    DocFixture::SetUp();
    ::unsetenv("ZT_DUMP_CASES");
    ::unsetenv("ZT_DUMP_GAMES");
  }
  void TearDown() override {
    ::unsetenv("ZT_DUMP_CASES");
    ::unsetenv("ZT_DUMP_GAMES");
    DocFixture::TearDown();
  }
  static void inputs(const char* cases, const char* games) {
    ::setenv("ZT_DUMP_CASES", cases, 1);
    ::setenv("ZT_DUMP_GAMES", games, 1);
  }
  std::string dumpOk() {
    auto r = runDumpConfig();
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r.value() : "";
  }
};

TEST_F(DumpTest, NoCasesGiveAnEmptyArray) {
  writeTemplate(kTemplate);
  inputs("[]", "[]");
  EXPECT_EQ(dumpOk(), "[]");
  inputs("null", "null");  // a JSON null decodes to an empty list
  EXPECT_EQ(dumpOk(), "[]");
}

TEST_F(DumpTest, InputErrorsNameTheVariableAndTheCause) {
  writeTemplate(kTemplate);
  struct Case {
    const char* cases;  // nullptr: unset
    const char* games;
    const char* err;
  };
  // Each row pairs one bad input with a valid one, so the message can only come from the variable
  // it names. An unset variable and an empty one must read the same.
  const Case table[] = {
      {"[]", nullptr, "ZT_DUMP_GAMES: unexpected end of JSON input"},
      {nullptr, "[]", "ZT_DUMP_CASES: unexpected end of JSON input"},
      {"", "[]", "ZT_DUMP_CASES: unexpected end of JSON input"},
      {"{}", "[]", "ZT_DUMP_CASES: json: cannot unmarshal object into Go value of type []dumpCase"},
      {R"([{"ready":"yes"}])", "[]",
       "ZT_DUMP_CASES: json: cannot unmarshal string into Go struct field dumpCase.ready of type bool"},
      {"[]", "[1]", "ZT_DUMP_GAMES: json: cannot unmarshal number into Go value of type gameEntry"},
      {"[]", "[{]", "ZT_DUMP_GAMES: invalid character ']' looking for beginning of object key string"},
  };
  // Both are cleared for each row because a nullptr sets nothing: without this, the value of the
  // row before would stay.
  for (const auto& c : table) {
    ::unsetenv("ZT_DUMP_CASES");
    ::unsetenv("ZT_DUMP_GAMES");
    if (c.cases) ::setenv("ZT_DUMP_CASES", c.cases, 1);
    if (c.games) ::setenv("ZT_DUMP_GAMES", c.games, 1);
    auto r = runDumpConfig();
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message, c.err);
  }
}

// No template is written and SetUp made an empty run directory, so valid inputs still end in an
// error. Comparing with loadTemplate() shows that nothing is added to its text.
TEST_F(DumpTest, TemplateErrorIsReturnedUnchanged) {
  inputs("[{}]", "[]");
  auto r = runDumpConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, loadTemplate().error().message);
  EXPECT_EQ(r.error().message.rfind("模板缺失: ", 0), 0u);
}

TEST_F(DumpTest, PlainCaseStripsRemapsAndMovesPreambleFirst) {
  writeTemplate(kTemplate);
  inputs("[{}]", kGames);
  EXPECT_EQ(dumpOk(), std::string("[{") + kInbounds + kRest + kDirectRules + "]");
  // Counts traced from the inputs: one outbound removed (ss-out); one process and one port group
  // make three top rules behind the two preamble rules; the two references turned to direct are
  // the hy2-out rule and the final.
  EXPECT_EQ(takeLog(), (Lines{"[CX] 已移除 corvex 遗留出站 1 个 (SS/HY2 已下线)",
                              "[CX] 游戏注入: 1 个进程 + 1 组端口规则 -> 置顶 3 条 (主通道=direct, 前置 2 条)",
                              "[CX] 2 处出口引用 -> direct"}));
}

TEST_F(DumpTest, LegacyReadyCaseEndsOnThePlaceholderTunnel) {
  writeTemplate(kTemplate);
  // The two legacy domain rules expected below are not in kTemplate, so the case itself brings
  // them in, and the removed count is 2 instead of 1.
  inputs(R"([{"legacy":true,"ready":true}])", kGames);
  EXPECT_EQ(
      dumpOk(),
      std::string(R"json([{"endpoints":[{"address":["10.77.0.6/32"],"mtu":1280,"peers":[],)json"
                  R"json("private_key":"PLACEHOLDER","tag":"wg-ep","type":"wireguard"}],)json") +
          kInbounds + kRest +
          R"json("route":{"final":"wg-ep","rules":[{"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},)json"
          R"json({"outbound":"wg-ep","process_name":["g.exe"]},)json"
          R"json({"outbound":"wg-ep","process_path_regex":"(?i)(^|\\\\)(g\\.exe)$"},)json"
          R"json({"network":"udp","outbound":"wg-ep","port_range":["3000:3000"]},)json"
          R"json({"domain_suffix":["legacy-ss.example"],"outbound":"wg-ep"},)json"
          R"json({"domain_suffix":["legacy-hy2.example"],"outbound":"wg-ep"},)json"
          R"json({"domain":["a.example"],"outbound":"wg-ep"}]}}])json");
  auto log = takeLog();
  // front() and back() need at least one line, hence the ASSERT. The 7 matches the six rules with
  // an outbound plus the final; the sniff and DNS rules name none.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "[CX] 已移除 corvex 遗留出站 2 个 (SS/HY2 已下线)");
  EXPECT_EQ(log.back(), "[CX] 7 处出口引用 -> wg-ep");
}

TEST_F(DumpTest, SplitCaseWithoutTunnelFallsBackToDirect) {
  writeTemplate(kTemplate);
  inputs(R"([{"split":true,"ready":false}])", kGames);
  EXPECT_EQ(dumpOk(), std::string("[{") + kMixedOnly + kRest + kDirectRules + "]");
}

TEST_F(DumpTest, OutputIsByteStableAcrossCasesAndRuns) {
  std::filesystem::copy_file(DocFixture::shippedTemplate(), dir() / "zt-core-tun.json");
  // The first two cases are equal, so anything one case leaves behind for the next would show as a
  // difference between them. The third has no tunnel ready and keeps both inbounds.
  inputs(R"([{"split":true,"ready":true},{"split":true,"ready":true},{"legacy":true}])",
         R"([{"process":"Game.exe","ports":"tcp:27015-27030, 3478"},{"process":"x.exe","tier":"free"}])");
  const std::string first = dumpOk();
  EXPECT_EQ(dumpOk(), first);
  auto docs = parseJson(first);
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ(docs.value()[0], docs.value()[1]);
  for (const auto& doc : docs.value()) {
    EXPECT_FALSE(doc["log"].contains("output"));  // log settings are not part of a dump
    for (const auto& ob : doc["outbounds"]) EXPECT_EQ(ob["tag"], "direct");
  }
  EXPECT_EQ(docs.value()[0]["route"]["final"], "wg-ep");
  EXPECT_EQ(docs.value()[2]["route"]["final"], "direct");
  EXPECT_EQ(docs.value()[0]["inbounds"].size(), 1u);
  EXPECT_EQ(docs.value()[2]["inbounds"].size(), 2u);
}

}  // namespace
}  // namespace zt
