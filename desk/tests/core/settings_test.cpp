/*
 * Turns environment variables into the process-wide settings and checks the result. The tests put
 * the variables into a known state through an EnvGuard, call reload_settings(), and only then read
 * settings() or a helper built on it. That order matters, because a changed variable is expected
 * to show up after a reload.
 */
#include <QJsonObject>

#include "test_env.h"

using deskcore_test::EnvGuard;

TEST(Settings, DefaultsAndOverridesComeFromTheEnvironment) {
  EnvGuard env;
  // Unset first, so that values from the shell running the tests cannot hide the built-in defaults
  // checked below.
  for (const char* v : {"ZDESK_API", "ZDESK_CLASH_API", "ZDESK_DELAY_URL", "ZDESK_LOCAL_CFG"}) env.unset(v);
  desk::reload_settings();
  EXPECT_EQ(desk::settings().API_BASE, "http://127.0.0.1:8090");
  EXPECT_EQ(desk::settings().CLASH_API, "http://127.0.0.1:9090");
  EXPECT_EQ(desk::settings().CHAN_URL, ZT_CHAN_URL);
  EXPECT_FALSE(desk::settings().LOCAL_TEST_MODE);
  EXPECT_EQ(QString(desk::API_ONLINE), ZT_SERVICE_URL);
  EXPECT_STREQ(desk::APP_VERSION, "2.5");
  EXPECT_FALSE(desk::TUN_SUPPORTED);

  env.set("ZDESK_API", "http://127.0.0.1:9999");
  env.set("ZDESK_CLASH_API", "http://127.0.0.1:9998");
  env.set("ZDESK_DELAY_URL", "http://127.0.0.1:9997/x");
  env.set("ZDESK_LOCAL_CFG", "   \t ");
  desk::reload_settings();
  EXPECT_EQ(desk::settings().API_BASE, "http://127.0.0.1:9999");
  EXPECT_EQ(desk::settings().CLASH_API, "http://127.0.0.1:9998");
  EXPECT_EQ(desk::settings().CHAN_URL, "http://127.0.0.1:9997/x");
  EXPECT_FALSE(desk::settings().LOCAL_TEST_MODE) << "white space alone leaves local test mode off";
  env.set("ZDESK_LOCAL_CFG", "cfg.json");
  desk::reload_settings();
  EXPECT_TRUE(desk::settings().LOCAL_TEST_MODE);
}

// The value is trimmed and lower-cased before the lookup: "  DIABLO4 " selects diablo4. An unknown
// name, an empty value and an unset variable all end at hearthstone.
TEST(Settings, TestGameSelection) {
  struct Case {
    std::optional<QString> value;
    QString key, process;
  };
  const Case cases[] = {
      {QString("  DIABLO4 "), "diablo4", "Diablo IV.exe"}, {QString("hearthstone"), "hearthstone", "Hearthstone.exe"},
      {QString("doom"), "hearthstone", "Hearthstone.exe"}, {QString(""), "hearthstone", "Hearthstone.exe"},
      {std::nullopt, "hearthstone", "Hearthstone.exe"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    if (c.value)
      env.set("ZDESK_TEST_GAME", *c.value);
    else
      env.unset("ZDESK_TEST_GAME");
    desk::reload_settings();
    EXPECT_EQ(desk::_selected_test_game_key(), c.key) << c.value.value_or("<unset>").toStdString();
    EXPECT_EQ(desk::settings().TEST_GAME_PROCESS, c.process);
    QJsonArray games = desk::settings().TEST_GAME_GAMES;
    // An assertion that ends the test, because the next line indexes the first element.
    ASSERT_EQ(games.size(), 1);
    // The game list carries the process name in lower case ("diablo iv.exe"), while
    // TEST_GAME_PROCESS keeps its spelling ("Diablo IV.exe").
    EXPECT_EQ(games[0].toObject(), (QJsonObject{{"process", c.process.toLower()}, {"transport", "hy2"}}));
  }
}

// One of the three variables is enough to make this a test edition. Padding and case are forgiven
// for ZDESK_TEST_BUILD (" Yes " counts), but " 1" in ZDESK_SIMULATE does not count.
TEST(Settings, TestEditionFlag) {
  struct Case {
    const char* build;
    const char* local_cfg;
    const char* simulate;  // nullptr: unset
    bool expected;
  };
  const Case cases[] = {
      {"", "", nullptr, false}, {" Yes ", "", nullptr, true}, {"no", "", nullptr, false}, {"", "x.json", nullptr, true},
      {"", "", "TRUE", true},   {"", "", " 1", false},        {"", "", "off", false},     {"", "", "on", true},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("ZDESK_TEST_BUILD", c.build);
    env.set("ZDESK_LOCAL_CFG", c.local_cfg);
    if (c.simulate)
      env.set("ZDESK_SIMULATE", c.simulate);
    else
      env.unset("ZDESK_SIMULATE");
    desk::reload_settings();
    EXPECT_EQ(desk::is_test_edition(), c.expected)
        << c.build << "|" << c.local_cfg << "|" << (c.simulate ? c.simulate : "<unset>");
  }
}
