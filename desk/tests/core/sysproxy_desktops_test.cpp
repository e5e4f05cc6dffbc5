// The proxy switches of GNOME, KDE, macOS and Windows over stateful fakes of their tools, and the flows on top:
// the user's own setting is remembered on connect and put back exactly on disconnect, only while ours is in force.
#include <QDir>

#include "proxy_fakes.h"
#include "sysproxy.h"
#include "test_env.h"
#include "test_http_server.h"

namespace {

using namespace deskcore_test;

// Fixture for the connect and disconnect flows. The tests pass in a switch built over a stateful
// fake, so a restore can be checked by comparing the fake's whole state with a copy taken
// beforehand.
class ProxyFlows : public DataDirTest {
 protected:
  // The switch and the addresses are process-wide overrides. They are cleared even for tests that
  // set neither, so nothing reaches the next test.
  void TearDown() override {
    desk::set_proxy_switch_for_tests(nullptr);
    desk::set_fixed_addresses_for_tests({});
    DataDirTest::TearDown();
  }
  // The memory of the user's setting is this one file in the data directory: present after a
  // successful connect, gone after a disconnect.
  bool remembered() const { return QFile::exists(data_dir() + "/proxy-saved.json"); }
  // Counts over the log of the whole test, so a test that loops twice expects two lines, not one.
  int log_count(const QString& text) const { return static_cast<int>(log_text().count(text)); }
};

// The variable is a colon-separated list and an entry in a later place counts too: "ubuntu:GNOME"
// gives gnome. Case is ignored, as "kde:plasma" shows. An empty result means no switch is known
// for that desktop.
TEST(ProxyDesktop, ChosenFromXdgCurrentDesktop) {
  const std::pair<const char*, const char*> cases[] = {
      {"GNOME", "gnome"},
      {"ubuntu:GNOME", "gnome"},
      {"X-Cinnamon", "gnome"},
      {"Budgie:GNOME", "gnome"},
      {"MATE", "gnome"},
      {"Unity", "gnome"},
      {"KDE", "kde"},
      {"kde:plasma", "kde"},
      {"XFCE", ""},
      {"LXQt", ""},
      {"sway", ""},
      {"", ""},
  };
  for (const auto& [xdg, want] : cases) EXPECT_EQ(desk::linux_proxy_desktop(xdg), want) << xdg;
}

// Runs once from a listing with a user's proxy and once from the defaults, since both must come
// back key for key.
TEST_F(ProxyFlows, GnomeRemembersTheUsersProxyAndPutsItBackExactly) {
  for (const char* before : {"gsettings-list-recursively-user.txt", "gsettings-list-recursively-default.txt"}) {
    auto fake = std::make_shared<FakeGsettings>(sample_text(before));
    auto gnome = desk::make_gnome_switch(fake);
    const QString original = fake->listing();
    ASSERT_TRUE(desk::enable_proxy_with(*gnome, desk::PROXY_SERVER, desk::PROXY_BYPASS)) << before;
    EXPECT_TRUE(remembered());
    EXPECT_EQ(gnome->read(), desk::PROXY_SERVER);
    // The fake holds values as gsettings prints them: strings keep their single quotes, numbers
    // such as the port stand bare.
    EXPECT_EQ(fake->values["org.gnome.system.proxy mode"], "'manual'");
    EXPECT_EQ(fake->values["org.gnome.system.proxy.https host"], "'127.0.0.1'");
    EXPECT_EQ(fake->values["org.gnome.system.proxy.socks port"], "2080");
    EXPECT_EQ(fake->values["org.gnome.system.proxy ignore-hosts"], "['localhost', '127.0.0.0/8', '::1', '<local>']");
    EXPECT_EQ(fake->sets().back(), (QStringList{"gsettings", "set", "org.gnome.system.proxy", "mode", "'manual'"}))
        << "the mode goes last, so programs switch once";
    fake->calls.clear();
    ASSERT_TRUE(desk::disable_proxy_with(*gnome));
    // Compares the full listing, so a key that connect changed and disconnect forgot would show up
    // here.
    EXPECT_EQ(fake->listing(), original) << before;
    EXPECT_FALSE(remembered());
  }
  EXPECT_EQ(log_count("系统代理: 已开启 -> 127.0.0.1:2080"), 2);
  EXPECT_EQ(log_count("系统代理: 已恢复原设置"), 2);
}

// Three ways to fail, one after the other on the same fake: the tool cannot start, the settings
// cannot be read, and a write is refused. After each one the connect must report failure, and no
// memory may be left that a later disconnect would act on.
TEST_F(ProxyFlows, GnomeToolMissingOrFailingLeavesTheUsersSettingAlone) {
  auto fake = std::make_shared<FakeGsettings>(sample_text("gsettings-list-recursively-user.txt"));
  auto gnome = desk::make_gnome_switch(fake);
  const QString original = fake->listing();

  fake->missing = true;
  desk::ProxyOutcome out = desk::enable_proxy_with(*gnome, desk::PROXY_SERVER, desk::PROXY_BYPASS);
  EXPECT_FALSE(out);
  EXPECT_TRUE(out.error.contains("gsettings 无法运行 (execvp: No such file or directory)")) << out.error.toStdString();
  EXPECT_FALSE(remembered());

  fake->missing = false;
  // The tool runs now, but reading fails. Without the old values there would be nothing to put
  // back, so connect has to stop here.
  fake->no_schema = true;
  out = desk::enable_proxy_with(*gnome, desk::PROXY_SERVER, desk::PROXY_BYPASS);
  EXPECT_FALSE(out);
  EXPECT_TRUE(log_text().contains("读取 GNOME 代理设置失败: No such schema “org.gnome.system.proxy”"));

  // A write refused half-way: what was written is rolled back to the user's values.
  fake->no_schema = false;
  // The socks host is one key among several, so other keys may already hold our values when it is
  // refused. The listing compared below proves that none of them stays.
  fake->fail_keys = {"org.gnome.system.proxy.socks host"};
  out = desk::enable_proxy_with(*gnome, desk::PROXY_SERVER, desk::PROXY_BYPASS);
  EXPECT_FALSE(out);
  EXPECT_TRUE(out.error.contains("The provided value is outside of the valid range")) << out.error.toStdString();
  fake->fail_keys.clear();
  EXPECT_EQ(fake->listing(), original);
  EXPECT_FALSE(remembered());
  // At least one line for each of the three failed attempts.
  EXPECT_GE(log_count("系统代理设置失败: "), 3);
}

// Goes through both Plasma generations with the same starting file. The restore must tell an empty
// key from an absent one: NoProxyFor is present but empty and has to stay, while the keys that
// connect adds have to vanish.
TEST_F(ProxyFlows, KdeWritesKioslavercSignalsAndRestoresAbsentKeys) {
  for (const char* version : {"5", "6"}) {
    auto fake = std::make_shared<FakeKde>();
    fake->tools = {"5"};  // Plasma 6 without its own tools installed falls back to the 5 generation
    fake->ini = {{"ProxyType", "1"}, {"httpProxy", "http://proxy.corp.example 3128"}, {"NoProxyFor", ""}};
    const auto original = fake->ini;
    auto kde = desk::make_kde_switch(fake, version);
    EXPECT_EQ(kde->read(), "proxy.corp.example:3128");
    ASSERT_TRUE(desk::enable_proxy_with(*kde, desk::PROXY_SERVER, desk::PROXY_BYPASS)) << version;
    EXPECT_EQ(fake->ini["httpProxy"], "http://127.0.0.1 2080");
    EXPECT_EQ(fake->ini["socksProxy"], "socks://127.0.0.1 2080");
    EXPECT_EQ(fake->ini["NoProxyFor"], "localhost,127.0.0.0/8,::1,<local>");
    EXPECT_EQ(fake->ini["ProxyType"], "1");
    // One signal for the whole connect, not one for each key written. The disconnect adds the
    // second, hence 2 further down.
    EXPECT_EQ(fake->reparse_signals(), 1);
    // The signal must be the last call: running KIO programs reread the file on it, and an earlier
    // signal would let them load half-written settings.
    EXPECT_EQ(fake->calls.back(), (QStringList{"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                                               "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"}));
    // Generation 6 must attempt its own tool before falling back, and generation 5 must not touch
    // it.
    const bool tried_six = std::any_of(fake->calls.begin(), fake->calls.end(),
                                       [](const QStringList& c) { return c.value(0) == "kwriteconfig6"; });
    EXPECT_EQ(tried_six, QString(version) == "6");
    ASSERT_TRUE(desk::disable_proxy_with(*kde));
    EXPECT_EQ(fake->ini, original) << "httpsProxy and socksProxy were absent and are deleted again";
    EXPECT_EQ(fake->reparse_signals(), 2);
  }
  // Without any memory, switching off only sets the type to none.
  auto fake = std::make_shared<FakeKde>();
  // Here the address has a colon instead of a space, and it still has to be recognised as ours.
  // Otherwise disconnect would leave it alone and ProxyType would stay 1.
  fake->ini = {{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1:2080"}};
  auto kde = desk::make_kde_switch(fake, "5");
  ASSERT_TRUE(desk::disable_proxy_with(*kde));
  EXPECT_EQ(fake->ini["ProxyType"], "0");
  EXPECT_EQ(fake->ini["httpProxy"], "http://127.0.0.1:2080");
  // With no generation of the tools left to fall back to, connect has to report failure.
  fake->tools.clear();
  EXPECT_FALSE(desk::enable_proxy_with(*kde, desk::PROXY_SERVER, desk::PROXY_BYPASS));
}

// The entries are keyed by proxy kind and service, and each holds enabled, server and port. The
// starting state covers a proxy in use, one switched off that still has an address, one with no
// server, and services with no entry at all.
TEST_F(ProxyFlows, MacosRestoresEveryServicesWebAndSecureProxy) {
  auto fake = std::make_shared<FakeMacos>();
  fake->entries["webproxy Wi-Fi"] = {true, "proxy.corp.example", 3128};
  fake->entries["securewebproxy Wi-Fi"] = {false, "old.example", 8443};
  fake->entries["webproxy Thunderbolt Bridge"] = {false, "", 0};
  const auto original = fake->entries;
  auto mac = desk::make_macos_switch(fake);
  ASSERT_TRUE(desk::enable_proxy_with(*mac, desk::PROXY_SERVER, desk::PROXY_BYPASS));
  EXPECT_EQ(fake->entries["securewebproxy USB 10/100/1000 LAN"], (FakeMacos::Entry{true, "127.0.0.1", 2080}));
  EXPECT_EQ(mac->read(), desk::PROXY_SERVER);
  ASSERT_TRUE(desk::disable_proxy_with(*mac));
  EXPECT_EQ(fake->entries["webproxy Wi-Fi"], original.at("webproxy Wi-Fi"));
  // A proxy that was off must come back off and still with old.example:8443, so restoring the
  // enabled flag alone would not pass.
  EXPECT_EQ(fake->entries["securewebproxy Wi-Fi"], original.at("securewebproxy Wi-Fi"));
  // networksetup cannot set an empty server: a proxy that had none is switched off again.
  EXPECT_FALSE(fake->entries["webproxy Thunderbolt Bridge"].enabled);
  EXPECT_FALSE(fake->entries["securewebproxy USB 10/100/1000 LAN"].enabled);
}

// Each of the three registry values may be missing, and missing differs from 0 or empty text. The
// rows cover all present, only the enable value present, and only the bypass present.
TEST_F(ProxyFlows, WindowsRestoresTheThreeValuesIncludingAbsentOnes) {
  struct Case {
    desk::InternetSettingsValues before;
  };
  const Case cases[] = {
      {{1, QString("corp-proxy:8080"), QString("*.corp;<local>")}},
      {{0, std::nullopt, std::nullopt}},
      {{std::nullopt, std::nullopt, QString("<local>")}},
  };
  for (const Case& c : cases) {
    auto reg = std::make_shared<FakeInternetSettings>();
    reg->v = c.before;
    auto win = desk::make_windows_switch(reg);
    ASSERT_TRUE(desk::enable_proxy_with(*win, desk::PROXY_SERVER, desk::PROXY_BYPASS));
    EXPECT_EQ(reg->v.enable, 1);
    EXPECT_EQ(reg->v.server, desk::PROXY_SERVER);
    EXPECT_EQ(reg->v.bypass, desk::PROXY_BYPASS);
    ASSERT_TRUE(desk::disable_proxy_with(*win));
    // These compare optionals: where the value was absent before, it has to be absent again, not
    // written as 0 or as empty text.
    EXPECT_EQ(reg->v.enable, c.before.enable);
    EXPECT_EQ(reg->v.server, c.before.server);
    EXPECT_EQ(reg->v.bypass, c.before.bypass);
  }
  // Off without memory: ProxyEnable 0, the server value deleted (already missing is fine), the bypass kept.
  auto reg = std::make_shared<FakeInternetSettings>();
  reg->v = {1, QString(desk::PROXY_SERVER), QString("<local>")};
  auto win = desk::make_windows_switch(reg);
  ASSERT_TRUE(desk::disable_proxy_with(*win));
  EXPECT_EQ(reg->v.enable, 0);
  EXPECT_FALSE(reg->v.server);
  EXPECT_EQ(reg->v.bypass, "<local>");
  // From here the fake registry refuses access, and the reason has to reach the log exactly once.
  reg->broken = true;
  EXPECT_FALSE(desk::enable_proxy_with(*win, desk::PROXY_SERVER, desk::PROXY_BYPASS));
  EXPECT_EQ(log_count("系统代理设置失败: Access is denied."), 1);
}

// Disconnect may write only while the setting in force is the one connect made. Both halves check
// this by counting writes, since an unchanged listing alone would not reveal a rewrite of equal
// values.
TEST_F(ProxyFlows, ASettingThatIsNotOursIsNeverTouched) {
  auto fake = std::make_shared<FakeGsettings>(sample_text("gsettings-list-recursively-default.txt"));
  auto gnome = desk::make_gnome_switch(fake);
  // Nothing of ours in force: switching off writes nothing.
  ASSERT_TRUE(desk::disable_proxy_with(*gnome));
  EXPECT_TRUE(fake->sets().empty());
  // Ours replaced by the user while connected: the user's new setting stays, the stale memory goes.
  ASSERT_TRUE(desk::enable_proxy_with(*gnome, desk::PROXY_SERVER, desk::PROXY_BYPASS));
  fake->values["org.gnome.system.proxy.http host"] = "'other-tool.local'";
  const QString users_new = fake->listing();
  fake->calls.clear();
  ASSERT_TRUE(desk::disable_proxy_with(*gnome));
  EXPECT_TRUE(fake->sets().empty());
  EXPECT_EQ(fake->listing(), users_new);
  // If the memory stayed, a later disconnect could put the older setting over the one the user has
  // just chosen.
  EXPECT_FALSE(remembered());
  EXPECT_EQ(log_count("系统代理: 当前设置不是本程序的 (other-tool.local:2080), 保持不变"), 1);
}

TEST_F(ProxyFlows, ASecondConnectKeepsTheFirstMemory) {
  auto fake = std::make_shared<FakeGsettings>(sample_text("gsettings-list-recursively-user.txt"));
  auto gnome = desk::make_gnome_switch(fake);
  const QString original = fake->listing();
  ASSERT_TRUE(desk::enable_proxy_with(*gnome, desk::PROXY_SERVER, desk::PROXY_BYPASS));
  ASSERT_TRUE(desk::enable_proxy_with(*gnome, desk::PROXY_SERVER, desk::PROXY_BYPASS));
  ASSERT_TRUE(desk::disable_proxy_with(*gnome));
  EXPECT_EQ(fake->listing(), original);
}

// A memory is applied as a whole or not at all. When it cannot be used, disconnect still has to
// take our dead address out of force, so it falls back to mode 'none'.
TEST_F(ProxyFlows, MalformedMemoryIsIgnoredWholeAndOursIsSwitchedOff) {
  const QByteArray good_prefix = R"({"switch": "gnome", "saved": {)";
  // In order: no JSON, JSON that is not an object, a record of another switch, missing keys, a
  // complete record whose port 99999 is above 65535, and a truncated file.
  const QByteArray cases[] = {
      "not json at all",
      "[1, 2]",
      R"({"switch": "kde", "saved": {}})",
      good_prefix + R"("org.gnome.system.proxy mode": "'none'"}})",  // most keys missing
      good_prefix +
          R"("org.gnome.system.proxy mode": "'none'", "org.gnome.system.proxy ignore-hosts": "@as []",
             "org.gnome.system.proxy.http host": "'a'", "org.gnome.system.proxy.http port": "99999",
             "org.gnome.system.proxy.https host": "'a'", "org.gnome.system.proxy.https port": "1",
             "org.gnome.system.proxy.socks host": "'a'", "org.gnome.system.proxy.socks port": "1"}})",
      good_prefix + R"("org.gnome.system.proxy mode": "'none')",  // cut off mid-write
  };
  for (const QByteArray& bad : cases) {
    auto fake = std::make_shared<FakeGsettings>(sample_text("gsettings-list-recursively-user.txt"));
    auto gnome = desk::make_gnome_switch(fake);
    ASSERT_TRUE(desk::enable_proxy_with(*gnome, desk::PROXY_SERVER, desk::PROXY_BYPASS));
    // Written after a normal connect, so our proxy is in force and only the record is bad.
    write("proxy-saved.json", bad);
    fake->calls.clear();
    ASSERT_TRUE(desk::disable_proxy_with(*gnome)) << bad.toStdString();
    // Exactly one write is allowed. The host and port keys keep our values, which does no harm
    // while the mode is 'none'.
    EXPECT_EQ(fake->sets(),
              (std::vector<QStringList>{{"gsettings", "set", "org.gnome.system.proxy", "mode", "'none'"}}))
        << "nothing of the bad record is applied: " << bad.toStdString();
    EXPECT_FALSE(remembered());
  }
  EXPECT_EQ(log_count("系统代理: 忽略无效的原设置记录 ("), static_cast<int>(std::size(cases)));
}

// Connects and never disconnects, which leaves the same state as a crash: our proxy in force and
// the memory on disk. The start-up cleanup must then restore the user's values, not just switch
// the proxy off.
TEST_F(ProxyFlows, StartUpCleanupAfterACrashPutsTheUsersProxyBack) {
  auto fake = std::make_shared<FakeGsettings>(sample_text("gsettings-list-recursively-user.txt"));
  const QString original = fake->listing();
  // Installed process-wide because set_system_proxy() and the cleanup take no switch as an
  // argument.
  desk::set_proxy_switch_for_tests(desk::make_gnome_switch(fake));
  ASSERT_TRUE(desk::set_system_proxy(true));
  // The client dies; the next one starts with nothing listening behind the proxy.
  desk::FixedAddresses at;
  at.inbound_port = testing_http::unused_port();
  desk::set_fixed_addresses_for_tests(at);
  desk::cleanup_stale_system_proxy();
  EXPECT_EQ(fake->listing(), original);
  EXPECT_EQ(log_count("清理残留系统代理: 127.0.0.1:2080 (后端未运行)"), 1);
  EXPECT_EQ(log_count("系统代理: 已恢复原设置"), 1);
}

}  // namespace
