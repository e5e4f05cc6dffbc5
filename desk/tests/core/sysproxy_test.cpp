/*
 * Drives the macOS proxy commands, the skip on desktops without a switch, and the start-up
 * cleanup, all without touching the system. FakeNetworksetup answers with sample output and
 * records each command line, so the tests compare the exact commands sent as well as the log
 * lines. The fixture clears the process-wide overrides after each test.
 */
#include "sysproxy.h"

#include "test_env.h"
#include "test_http_server.h"

namespace {

// With crlf set, line ends become "\r\n", which shows that a carriage return does not end up in a
// service name or port.
QString sample(const char* name, bool crlf) {
  QFile f(QString(ZT_SAMPLES_DIR) + "/" + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
  QString text = QString::fromUtf8(f.readAll());
  return crlf ? text.replace("\n", "\r\n") : text;
}

// networksetup as the samples show it; every call is recorded.
class FakeNetworksetup : public desk::CommandRunner {
 public:
  QString list;
  QString webproxy, securewebproxy;
  // An entry here wins over the normal answer. For a command without a service the key ends in a
  // space, as in "-listallnetworkservices ".
  std::map<QString, desk::CommandResult> overrides;  // by "flag service"
  std::vector<QStringList> calls;

  // Records the call before choosing an answer, so failing commands are counted too. value() gives
  // an empty string for a missing argument, which keeps short command lines valid.
  desk::CommandResult run(const QStringList& argv, double timeout_s) override {
    EXPECT_EQ(timeout_s, 10);
    calls.push_back(argv);
    QString flag = argv.value(1);
    QString key = flag + " " + argv.value(2);
    if (overrides.count(key)) return overrides[key];
    desk::CommandResult ok{true, false, 0};
    if (flag == "-listallnetworkservices") ok.out = list;
    if (flag == "-getwebproxy") ok.out = webproxy;
    if (flag == "-getsecurewebproxy") ok.out = securewebproxy;
    return ok;
  }
  // Keeps only the commands that change something; listing and reading are left out, so the tests
  // can count writes alone.
  std::vector<QStringList> set_calls() const {
    std::vector<QStringList> out;
    for (const auto& c : calls)
      if (c.value(1).startsWith("-set")) out.push_back(c);
    return out;
  }
};

class SysProxy : public deskcore_test::DataDirTest {
 protected:
  // Removes the desktop name of the machine running the tests, so that no real switch is chosen
  // from it.
  void SetUp() override {
    DataDirTest::SetUp();
    env.unset("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override {
    desk::set_proxy_switch_for_tests(nullptr);
    desk::set_command_runner(nullptr);
    desk::set_fixed_addresses_for_tests({});
    DataDirTest::TearDown();
  }
  int log_count(const QString& text) const { return static_cast<int>(log_text().count(text)); }
};

// The order is part of the check: both flags for one service, then the next service.
TEST_F(SysProxy, MacosOnRunsBothFlagsForEveryActiveService) {
  for (bool crlf : {false, true}) {
    FakeNetworksetup fake;
    fake.list = sample("networksetup-list.txt", crlf);
    EXPECT_TRUE(desk::_set_system_proxy_macos(fake, true, "127.0.0.1:2080"));
    std::vector<QStringList> expected;
    for (QString svc : {"Wi-Fi", "Thunderbolt Bridge", "USB 10/100/1000 LAN"})
      for (QString flag : {"-setwebproxy", "-setsecurewebproxy"})
        expected.push_back({"networksetup", flag, svc, "127.0.0.1", "2080"});
    EXPECT_EQ(fake.set_calls(), expected) << "crlf=" << crlf;
    EXPECT_EQ(fake.calls.front(), (QStringList{"networksetup", "-listallnetworkservices"}));
  }
  EXPECT_EQ(log_count("系统代理: 已开启 -> 127.0.0.1:2080"), 2);
}

// The heading, "*VPN" and the blank lines are dropped and "  Wi-Fi  " is trimmed. Two services
// remain, times two flags, which makes four commands.
TEST_F(SysProxy, MacosTwoActiveOneDisabledMeansFourCommands) {
  FakeNetworksetup fake;
  fake.list = "An asterisk (*) denotes that a network service is disabled.\nEthernet\n*VPN\n  Wi-Fi  \n\n";
  EXPECT_TRUE(desk::_set_system_proxy_macos(fake, false, "127.0.0.1:2080"));
  std::vector<QStringList> expected{{"networksetup", "-setwebproxystate", "Ethernet", "off"},
                                    {"networksetup", "-setsecurewebproxystate", "Ethernet", "off"},
                                    {"networksetup", "-setwebproxystate", "Wi-Fi", "off"},
                                    {"networksetup", "-setsecurewebproxystate", "Wi-Fi", "off"}};
  EXPECT_EQ(fake.set_calls(), expected);
  EXPECT_EQ(log_count("系统代理: 已关闭"), 1);
  fake.calls.clear();
  // An address without a port gets 2080.
  EXPECT_TRUE(desk::_set_system_proxy_macos(fake, true, "10.9.8.7"));
  EXPECT_EQ(fake.set_calls()[0], (QStringList{"networksetup", "-setwebproxy", "Ethernet", "10.9.8.7", "2080"}));
}

// Four of the six commands fail, each in its own way, and all six must still be sent. One failure
// is enough to make the result false.
TEST_F(SysProxy, MacosFailuresAreLoggedAndTheRestStillRuns) {
  FakeNetworksetup fake;
  fake.list = sample("networksetup-list.txt", false);
  // For a command that ran and returned an error code, the log shows the trimmed error output, or
  // the standard output when the former is empty, as in the next entry.
  fake.overrides["-setwebproxy Wi-Fi"] = desk::CommandResult{true, false, 4, "", "  ** Error: permission denied \n"};
  fake.overrides["-setsecurewebproxy Wi-Fi"] = desk::CommandResult{true, false, 1, "stdout says why\n", ""};
  // A command that timed out or never started has no useful output, so its error text is logged,
  // under a different heading.
  fake.overrides["-setwebproxy Thunderbolt Bridge"] =
      desk::CommandResult{true, true, -1, "", "", "timed out after 10s"};
  fake.overrides["-setsecurewebproxy Thunderbolt Bridge"] =
      desk::CommandResult{false, false, -1, "", "", "No such file"};
  EXPECT_FALSE(desk::_set_system_proxy_macos(fake, true, "127.0.0.1:2080"));
  EXPECT_EQ(fake.set_calls().size(), 6u);
  EXPECT_EQ(log_count("系统代理设置失败(-setwebproxy Wi-Fi): ** Error: permission denied\n"), 1)
      << log_text().toStdString();
  EXPECT_EQ(log_count("系统代理设置失败(-setsecurewebproxy Wi-Fi): stdout says why\n"), 1);
  EXPECT_EQ(log_count("系统代理设置异常(-setwebproxy Thunderbolt Bridge): timed out after 10s"), 1);
  EXPECT_EQ(log_count("系统代理设置异常(-setsecurewebproxy Thunderbolt Bridge): No such file"), 1);
  // A partial success must not be announced as switched on.
  EXPECT_EQ(log_count("系统代理: 已开启"), 0);
}

TEST_F(SysProxy, MacosWithoutServices) {
  FakeNetworksetup fake;
  fake.list = "An asterisk (*) denotes that a network service is disabled.\r\n*Wi-Fi\r\n";
  EXPECT_FALSE(desk::_set_system_proxy_macos(fake, true, "127.0.0.1:2080"));
  EXPECT_EQ(log_count("系统代理: 没找到可用的网络服务, 已跳过"), 1);
  EXPECT_FALSE(desk::_read_system_proxy_macos(fake));
  // A failed listing gives an empty list and its own log line, so callers see it as having no
  // services.
  fake.overrides["-listallnetworkservices "] = desk::CommandResult{false, false, -1, "", "", "Process failed to start"};
  EXPECT_TRUE(desk::_active_macos_network_services(fake).isEmpty());
  EXPECT_EQ(log_count("读取网络服务列表失败: Process failed to start"), 1);
}

// Three steps on the same fake: the web proxy is on, both proxies are off, and the web proxy query
// fails so that the secure one has to answer.
TEST_F(SysProxy, MacosReadingTheSetting) {
  for (bool crlf : {false, true}) {
    FakeNetworksetup fake;
    fake.list = sample("networksetup-list.txt", crlf);
    fake.webproxy = sample("networksetup-getwebproxy-on.txt", crlf);
    EXPECT_EQ(desk::_read_system_proxy_macos(fake), "127.0.0.1:2080") << crlf;
    // Wi-Fi answering is enough; no further service or proxy kind is asked.
    EXPECT_EQ(fake.calls.back(), (QStringList{"networksetup", "-getwebproxy", "Wi-Fi"}));

    fake.webproxy = sample("networksetup-getwebproxy-off.txt", crlf);
    fake.securewebproxy = sample("networksetup-getwebproxy-off.txt", crlf);
    EXPECT_FALSE(desk::_read_system_proxy_macos(fake)) << crlf;

    fake.overrides["-getwebproxy Wi-Fi"] = desk::CommandResult{true, false, 1, "", "boom"};
    // The port is changed to 3128 so that the result shows which of the two proxies it came from.
    fake.securewebproxy = sample("networksetup-getwebproxy-on.txt", crlf).replace("2080", "3128");
    EXPECT_EQ(desk::_read_system_proxy_macos(fake), "127.0.0.1:3128") << crlf;
  }
}

// Without a desktop name the log says only "Linux"; with one it says "Linux XFCE". In both cases
// the call reports failure and the log names the platform that was skipped.
TEST_F(SysProxy, OtherPlatformsSkip) {
  EXPECT_FALSE(desk::set_system_proxy(true));
  EXPECT_EQ(log_count("系统代理: 本平台(Linux)不支持, 已跳过"), 1) << log_text().toStdString();
  env.set("XDG_CURRENT_DESKTOP", "XFCE");
  const desk::ProxyOutcome out = desk::set_system_proxy(true);
  EXPECT_FALSE(out);
  EXPECT_EQ(out.error, "本桌面(Linux XFCE)没有可自动设置的系统代理");
  EXPECT_EQ(log_count("系统代理: 本平台(Linux XFCE)不支持, 已跳过"), 1);
  EXPECT_FALSE(desk::_read_system_proxy());
  desk::cleanup_stale_system_proxy();  // nothing to read, nothing to do
  EXPECT_EQ(log_count("清理残留系统代理"), 0);
}

// Cleanup needs two things at once: the setting is our address, and nothing listens on the inbound
// port. The four rows combine both conditions, and only our address with no listener leads to
// commands.
TEST_F(SysProxy, CleanupRemovesOnlyOurOwnDeadProxy) {
  auto fake = std::make_shared<FakeNetworksetup>();
  desk::set_proxy_switch_for_tests(desk::make_macos_switch(fake));
  fake->list = sample("networksetup-list.txt", true);
  // A real listener on its own port, so the test does not depend on port 2080 being free or taken.
  testing_http::Server listener([](const testing_http::Request&) { return testing_http::Reply{}; });
  desk::FixedAddresses at;

  struct Case {
    QString server;
    bool listening;
    bool switched_off;
  };
  const Case cases[] = {{"127.0.0.1:2080", true, false},
                        {"127.0.0.1:2080", false, true},
                        {"10.1.2.3:8080", false, false},
                        {"10.1.2.3:8080", true, false}};
  for (const auto& c : cases) {
    fake->calls.clear();
    fake->webproxy = sample("networksetup-getwebproxy-on.txt", true)
                         .replace("127.0.0.1", c.server.section(':', 0, 0))
                         .replace("2080", c.server.section(':', 1));
    at.inbound_port = c.listening ? listener.port() : testing_http::unused_port();
    desk::set_fixed_addresses_for_tests(at);
    desk::cleanup_stale_system_proxy();
    // Three services times two flags make six commands; in the other rows not a single write is
    // allowed.
    EXPECT_EQ(fake->set_calls().size(), c.switched_off ? 6u : 0u) << c.server.toStdString() << " " << c.listening;
    if (c.switched_off) {
      EXPECT_EQ(fake->set_calls()[0][1], "-setwebproxystate");
    }
  }
  EXPECT_EQ(log_count("清理残留系统代理: 127.0.0.1:2080 (后端未运行)"), 1);
}

}  // namespace
