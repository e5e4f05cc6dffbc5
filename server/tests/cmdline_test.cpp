#include "cmdline.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Outcome = zt::parsedCommandLine::Outcome;

TEST(CommandLine, Flags) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string addr, root;
    bool dumpkey, dumpcfg;
    std::string error;
  };
  // Parsing stops at "--" or at the first word that is no flag, which is why "-bogus" passes after
  // "extra" but fails alone. One or two dashes are equal and three are bad syntax. A bool flag
  // takes a value only through "=": "-dumpkey yes" sets the flag and leaves "yes" as the word that
  // ends parsing.
  const Case cases[] = {
      {{}, Outcome::Run, "127.0.0.1:8090", "", false, false, ""},
      {{"-addr", "127.0.0.1:9", "--root=/r"}, Outcome::Run, "127.0.0.1:9", "/r", false, false, ""},
      {{"--addr=:1", "-root", ""}, Outcome::Run, ":1", "", false, false, ""},
      {{"-dumpkey", "-dumpcfg=true"}, Outcome::Run, "127.0.0.1:8090", "", true, true, ""},
      {{"-dumpkey=F"}, Outcome::Run, "127.0.0.1:8090", "", false, false, ""},
      {{"-root", "rel/dir", "extra", "-bogus"}, Outcome::Run, "127.0.0.1:8090", "rel/dir", false, false, ""},
      {{"--", "-bogus"}, Outcome::Run, "127.0.0.1:8090", "", false, false, ""},
      {{"-dumpkey", "yes"}, Outcome::Run, "127.0.0.1:8090", "", true, false, ""},  // bool takes no value
      {{"-h"}, Outcome::Help, "", "", false, false, ""},
      {{"--help"}, Outcome::Help, "", "", false, false, ""},
      {{"-bogus"}, Outcome::Bad, "", "", false, false, "flag provided but not defined: -bogus"},
      {{"-addr"}, Outcome::Bad, "", "", false, false, "flag needs an argument: -addr"},
      {{"-dumpkey=yes"}, Outcome::Bad, "", "", false, false, "invalid boolean value \"yes\" for -dumpkey: parse error"},
      {{"---addr"}, Outcome::Bad, "", "", false, false, "bad flag syntax: ---addr"},
      {{"-=x"}, Outcome::Bad, "", "", false, false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto p = zt::parseCommandLine(c.args);
    ASSERT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
    // For help and bad input the table's address and root are fillers, so the flags are compared
    // for runs alone.
    if (c.outcome != Outcome::Run) continue;
    EXPECT_EQ(p.flags.addr, c.addr);
    EXPECT_EQ(p.flags.root, c.root);
    EXPECT_EQ(p.flags.dumpkey, c.dumpkey);
    EXPECT_EQ(p.flags.dumpcfg, c.dumpcfg);
  }
}

TEST(CommandLine, UsageListsEveryFlagWithHelpAndDefault) {
  std::string u = zt::usageText("ZintrailServer");
  EXPECT_TRUE(u.starts_with("Usage of ZintrailServer:\n"));
  EXPECT_NE(u.find("  -addr string\n    \t本地 API 监听地址 (default \"127.0.0.1:8090\")\n"), std::string::npos);
  EXPECT_NE(u.find("  -dumpcfg\n    \t测试用: 导出配置组装结果 (跨语言对拍)\n"), std::string::npos);
  EXPECT_NE(u.find("  -dumpkey\n    \t测试用: 输出一组密钥对后退出\n"), std::string::npos);
  EXPECT_NE(u.find("  -root string\n    \t覆盖运行目录 (默认取 EXE 所在目录)\n"), std::string::npos);
  EXPECT_NE(u.find("  -worker string\n    \t测试用: 远端服务地址"), std::string::npos);
}

TEST(CommandLine, EnvironmentSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string localCfg;
    bool simulate;
    std::string token;
  };
  // The three variables are cleaned differently: the switch ignores letter case but not spaces ("
  // 1" stays off), the path is trimmed, and the token is kept byte for byte.
  const Case cases[] = {
      {{}, "", false, ""},
      {{{"ZDESK_SIMULATE", "TrUe"}}, "", true, ""},
      {{{"ZDESK_SIMULATE", "1"}}, "", true, ""},
      {{{"ZDESK_SIMULATE", " 1"}}, "", false, ""},
      {{{"ZDESK_SIMULATE", "yes"}}, "", false, ""},
      {{{"ZDESK_SIMULATE", "on"}}, "", false, ""},
      {{{"ZDESK_LOCAL_CFG", "  \t "}}, "", false, ""},
      {{{"ZDESK_LOCAL_CFG", " /x/y.json\n"}, {"WA_TOKEN", " tok "}}, "/x/y.json", false, " tok "},
  };
  for (const auto& c : cases) {
    zt::ProcessSettings s;
    zt::readEnvironment(s, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(s.localCfgPath, c.localCfg);
    EXPECT_EQ(s.simulateMode, c.simulate);
    EXPECT_EQ(s.startupToken, c.token);
  }
}

TEST(CommandLine, ExecutableDir) {
  EXPECT_EQ(zt::executableDir("/opt/zt/ZintrailServer", "/home/u", "x"), "/opt/zt");
  EXPECT_EQ(zt::executableDir("./bin/ZintrailServer", "/home/u", "x"), "/home/u/bin");
  // Without a working directory a relative path cannot be resolved, so the third argument decides.
  // Its directory may stay relative: "rel/ZintrailServer" gives "rel", and a bare name gives ".".
  EXPECT_EQ(zt::executableDir("bin/ZintrailServer", "", "/argv/ZintrailServer"), "/argv");
  EXPECT_EQ(zt::executableDir("", "/home/u", "rel/ZintrailServer"), "rel");
  EXPECT_EQ(zt::executableDir("", "/home/u", "ZintrailServer"), ".");
}

}  // namespace

TEST(CommandLine, OwnerHelperFlagNamesTheHelpersSocket) {
  EXPECT_EQ(zt::parseCommandLine({}).flags.ownerHelper, "");
  auto p = zt::parseCommandLine({"-addr", "127.0.0.1:8091", "-owner-helper", "/run/zintrail-owner/socket"});
  ASSERT_EQ(p.outcome, zt::parsedCommandLine::Outcome::Run);
  EXPECT_EQ(p.flags.ownerHelper, "/run/zintrail-owner/socket");
  EXPECT_EQ(p.flags.addr, "127.0.0.1:8091");
}
