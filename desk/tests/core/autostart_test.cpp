/*
 * Exercises the switch that starts the client at login against three kinds of storage: a desktop
 * file below the XDG config directory, a launch agent plist and a value in a map standing for a
 * registry key. Tests turn the switch through Autostart's set_enabled and enabled, then look at
 * the stored text or the file itself, so that the object's own answer is checked against what was
 * really stored. The fixture points HOME and XDG_CONFIG_HOME into a temporary directory first, and
 * the path functions are expected to follow these variables at the time of the call.
 */
#include "autostart.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <map>

#include "test_env.h"

using deskcore_test::EnvGuard;

namespace {

// A file that cannot be opened and an empty file both read as an empty string, so tests about
// absence ask QFile::exists instead.
QString read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Stands in for the Windows Run key: one value per name, with a switch that makes writes fail as a
// policy-locked registry does.
class FakeRunKey : public desk::AutostartEntry {
 public:
  // Keeps a reference, so a test can inspect and change the map after the entry has moved into an
  // Autostart. The map must outlive the entry.
  explicit FakeRunKey(std::map<QString, QString>& values) : values_(values) {}
  std::optional<QString> read() const override {
    auto it = values_.find("Zintrail");
    return it == values_.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  bool write(const QString& text, QString& error) override {
    // The presence of this key alone blocks writes, whatever its value. It is checked before the
    // assignment so that a refused write leaves the map unchanged; read and remove pay no
    // attention to it.
    if (values_.count("!deny")) {
      error = "Access is denied.";
      return false;
    }
    values_["Zintrail"] = text;
    return true;
  }
  bool remove(QString&) override {
    // Erasing a name that is not there does nothing in std::map, so removing twice succeeds both
    // times.
    values_.erase("Zintrail");
    return true;
  }

 private:
  std::map<QString, QString>& values_;
};

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    env.set("HOME", tmp.path());
    // Only the name is set and the directory is not created, so turning the switch on has to make
    // config/autostart itself.
    env.set("XDG_CONFIG_HOME", tmp.path() + "/config");
  }
  // Members are destroyed in reverse order: env goes first, then the directory its variables point
  // into.
  QTemporaryDir tmp;
  EnvGuard env;
};

TEST_F(AutostartTest, XdgEntryIsOffByDefaultAndFollowsTheSetting) {
  const QString path = tmp.path() + "/config/autostart/zintrail-desk.desktop";
  EXPECT_EQ(desk::xdg_autostart_path(), path);
  desk::Autostart a = desk::platform_autostart("/usr/bin/zintrail-desk");
  EXPECT_FALSE(a.enabled());

  QString error;
  ASSERT_TRUE(a.set_enabled(true, error)) << error.toStdString();
  EXPECT_TRUE(a.enabled());
  const QString text = read_file(path);
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n"));
  // The newlines on both sides make this match a whole line, so extra arguments or a missing quote
  // would fail it.
  EXPECT_TRUE(text.contains("\nExec=\"/usr/bin/zintrail-desk\"\n")) << text.toStdString();

  ASSERT_TRUE(a.set_enabled(false, error));
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(a.enabled());
  EXPECT_TRUE(a.set_enabled(false, error)) << "turning off twice is no failure";
}

TEST_F(AutostartTest, XdgEntryReplacesOneThatStartsAnotherCopy) {
  QString error;
  ASSERT_TRUE(desk::platform_autostart("/home/u/build/zintrail-desk").set_enabled(true, error));
  desk::Autostart installed = desk::platform_autostart("/usr/bin/zintrail-desk");
  // The switch counts as on although the stored entry names the build copy: enabled does not
  // compare the program path.
  EXPECT_TRUE(installed.enabled());
  // Turning on what is already on must still rewrite the entry. An early return would leave the
  // build copy starting at login.
  ASSERT_TRUE(installed.set_enabled(true, error));
  EXPECT_TRUE(read_file(desk::xdg_autostart_path()).contains("Exec=\"/usr/bin/zintrail-desk\""));
}

TEST_F(AutostartTest, XdgConfigHomeMustBeAbsolute) {
  // A relative value is treated like an unset one, so both halves of the test expect the same
  // fallback below HOME.
  env.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(desk::xdg_autostart_path(), tmp.path() + "/.config/autostart/zintrail-desk.desktop");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(desk::xdg_autostart_path(), tmp.path() + "/.config/autostart/zintrail-desk.desktop");
}

TEST_F(AutostartTest, UnwritableConfigDirectoryIsReportedAndLeavesItOff) {
  // A plain file in the directory's place makes creation fail for every user, whereas permission
  // bits would not stop root.
  QFile blocker(tmp.path() + "/config");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the directory should be
  blocker.close();
  desk::Autostart a = desk::platform_autostart("/usr/bin/zintrail-desk");
  QString error;
  EXPECT_FALSE(a.set_enabled(true, error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(a.enabled());
}

// The desktop's launcher undoes two levels of escaping: the string value's and the Exec quoting.
TEST_F(AutostartTest, ExecQuotesAwkwardPaths) {
  struct Case {
    const char* exe;
    const char* exec;
  };
  // In the last path, a\b becomes a\\b through the Exec quoting and a\\\\b through the string
  // escaping, while % is doubled because a single one starts a field code. A dollar sign gets one
  // backslash from the quoting, which the string level doubles to two.
  const Case cases[] = {
      {"/usr/bin/zintrail-desk", R"("/usr/bin/zintrail-desk")"},
      {"/opt/My Games/zintrail-desk", R"("/opt/My Games/zintrail-desk")"},
      {"/opt/$HOME/`x`/\"q\"/zintrail-desk", R"("/opt/\\$HOME/\\`x\\`/\\"q\\"/zintrail-desk")"},
      {"/opt/a\\b/100%/zintrail-desk", R"("/opt/a\\\\b/100%%/zintrail-desk")"},
  };
  for (const auto& c : cases) {
    const QString text = desk::xdg_autostart_text(QString::fromUtf8(c.exe));
    EXPECT_TRUE(text.contains("\nExec=" + QString::fromUtf8(c.exec) + "\n")) << c.exe << "\n" << text.toStdString();
  }
}

TEST_F(AutostartTest, LaunchAgentIsAValidPlistThatRunsTheClientAtLogin) {
  const QString exe = "/Applications/Zintrail & Co.app/Contents/MacOS/zintrail-desk";
  // Built from its parts instead of through platform_autostart, so the plist form is tested on
  // whatever system runs the tests.
  desk::Autostart a(desk::file_entry(desk::launch_agent_path()), desk::launch_agent_text(exe));
  EXPECT_EQ(desk::launch_agent_path(), tmp.path() + "/Library/LaunchAgents/net.zintrail.desk.plist");
  QString error;
  ASSERT_TRUE(a.set_enabled(true, error)) << error.toStdString();

  QXmlStreamReader xml(read_file(desk::launch_agent_path()));
  QStringList strings;
  // Gathers the string elements in document order. A real parser is used because the ampersand in
  // the path must be escaped in the file and come back as a plain one.
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("string"))
      strings << xml.readElementText();
  }
  ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(strings, (QStringList{"net.zintrail.desk", exe, "Interactive"}));
  // A plist pairs a key with the element right after it, so the two are matched as one piece of
  // text.
  EXPECT_TRUE(read_file(desk::launch_agent_path()).contains("<key>RunAtLoad</key><true/>"));
  ASSERT_TRUE(a.set_enabled(false, error));
  EXPECT_FALSE(QFile::exists(desk::launch_agent_path()));
}

TEST_F(AutostartTest, RunKeyValueIsTheQuotedWindowsPath) {
  std::map<QString, QString> key;
  desk::Autostart a(std::make_unique<FakeRunKey>(key),
                    desk::run_key_text("C:/Program Files/Zintrail/zintrail-desk.exe"));
  EXPECT_FALSE(a.enabled());
  QString error;
  ASSERT_TRUE(a.set_enabled(true, error));
  // Slashes turn into backslashes, and the quotes keep the space in "Program Files" from splitting
  // the command.
  EXPECT_EQ(key["Zintrail"], R"("C:\Program Files\Zintrail\zintrail-desk.exe")");
  EXPECT_TRUE(a.enabled());
  ASSERT_TRUE(a.set_enabled(false, error));
  EXPECT_FALSE(key.count("Zintrail"));

  // Set after the value was removed, so the switch can only read as on if the refused write got
  // through.
  key["!deny"] = "";
  EXPECT_FALSE(a.set_enabled(true, error));
  EXPECT_EQ(error, "Access is denied.");
  EXPECT_FALSE(a.enabled());
}

}  // namespace
