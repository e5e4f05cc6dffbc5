// The GNOME switch for real: gsettings writing through dconf, inside the private session that
// with_desktop_session.sh makes (XDG_CURRENT_DESKTOP=GNOME, scratch HOME and config).
#include "sysproxy.h"
#include "test_env.h"

namespace {

using deskcore_test::DataDirTest;

// Runs the real tool and returns its output untouched, which is why the expected values below end
// in a newline. A failure is recorded with EXPECT, because the fatal ASSERT macros cannot be used
// in a function that returns a value.
QString gsettings(const QStringList& args) {
  const desk::CommandResult r = desk::make_process_runner()->run(QStringList{"gsettings"} + args, 10);
  EXPECT_TRUE(r.started && r.exit_code == 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
  return r.out;
}

class RealGsettings : public DataDirTest {
 protected:
  // The base set-up comes before the skip, since TearDown also runs for a skipped test.
  void SetUp() override {
    DataDirTest::SetUp();
    if (qEnvironmentVariable("XDG_CURRENT_DESKTOP") != "GNOME" ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the private session of with_desktop_session.sh";
  }
};

// The listing taken before connecting is the reference: after disconnecting, the tool has to print
// the same text again.
TEST_F(RealGsettings, ConnectPointsGnomeAtTheEngineAndDisconnectPutsTheUsersProxyBack) {
  gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
  gsettings({"set", "org.gnome.system.proxy.http", "host", "'proxy.corp.example'"});
  gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
  // An apostrophe inside the value makes gsettings print it in double quotes, so this checks that
  // save and restore do not depend on single quotes.
  gsettings({"set", "org.gnome.system.proxy.socks", "host", "\"it's\""});
  gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp.example']"});
  const QString before = gsettings({"list-recursively", "org.gnome.system.proxy"});
  EXPECT_EQ(desk::_read_system_proxy(), "proxy.corp.example:3128");

  ASSERT_TRUE(desk::set_system_proxy(true));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.https", "host"}), "'127.0.0.1'\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "port"}), "2080\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}),
            "['localhost', '127.0.0.0/8', '::1', '<local>']\n");
  EXPECT_EQ(desk::_read_system_proxy(), desk::PROXY_SERVER);

  ASSERT_TRUE(desk::set_system_proxy(false));
  EXPECT_EQ(gsettings({"list-recursively", "org.gnome.system.proxy"}), before);
  EXPECT_TRUE(log_text().contains("系统代理: 已恢复原设置")) << log_text().toStdString();

  // Without a memory (the user had no proxy), switching off leaves mode 'none'.
  gsettings({"set", "org.gnome.system.proxy", "mode", "'none'"});
  // Second round in the same session. The corporate host is still stored from the first one, so
  // only the mode says that the user has no proxy.
  ASSERT_TRUE(desk::set_system_proxy(true));
  ASSERT_TRUE(desk::set_system_proxy(false));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'\n");
}

}  // namespace
