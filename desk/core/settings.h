// Client settings: built-in values and the environment, read once at start.
#pragma once

#include <QJsonArray>
#include <QString>
#include <array>

namespace desk {

inline constexpr const char* APP_NAME = "Zintrail";
extern const char* const APP_VERSION;  // "2.5", from the build
extern const char* const API_ONLINE;   // the service's base URL, from the build; no override
inline constexpr int GAMES_CACHE_TTL = 600;
inline constexpr int NODE_STATUS_FRESH_SEC = 600;
inline constexpr int UPDATE_CHECK_DELAY_MS = 4000;
inline constexpr bool TRAY_NOTIFY = true;
inline constexpr bool TRAY_NOTIFY_CHATTER = false;
inline constexpr int TRAY_NOTIFY_COOLDOWN = 180;
inline constexpr unsigned CREATE_NO_WINDOW = 0x08000000;
extern const bool TUN_SUPPORTED;  // true on Windows only

struct TestGame {
  const char* key;
  const char* process;
  const char* label;
};
inline constexpr std::array<TestGame, 2> TEST_GAME_CATALOG{{
    {"diablo4", "Diablo IV.exe", "暗黑4"},
    {"hearthstone", "Hearthstone.exe", "炉石传说"},
}};

// Everything that the environment decides, fixed for the run.
struct Settings {
  QString API_BASE;              // ZDESK_API, default "http://127.0.0.1:8090"
  QString CLASH_API;             // ZDESK_CLASH_API, default "http://127.0.0.1:9090"
  QString CHAN_URL;              // ZDESK_DELAY_URL, default the build's ZT_CHAN_URL (the `_CHAN_URL` setting)
  bool LOCAL_TEST_MODE = false;  // ZDESK_LOCAL_CFG holds more than white space
  QString TEST_GAME_KEY;
  QString TEST_GAME_PROCESS;
  QString TEST_GAME_LABEL;
  QJsonArray TEST_GAME_GAMES;  // one entry: {"process": lower-case process, "transport": "hy2"}
};

// The settings of this run; read from the environment on first use. Safe from any thread.
Settings settings();
// Reads the environment again (start-up and tests).
void reload_settings();

// ZDESK_TEST_GAME trimmed and lower-cased when it names a catalogue key, else "hearthstone".
QString _selected_test_game_key();
// ZDESK_TEST_BUILD / LOCAL_TEST_MODE / ZDESK_SIMULATE says this is a test edition (labels only).
bool is_test_edition();
// ZDESK_SIMULATE, lower-cased, is one of "1", "on", "yes", "true".
bool simulate_mode();

// Addresses that are fixed in the product but must move in tests that run side by side.
struct FixedAddresses {
  QString backend_status_url = "http://127.0.0.1:8090/api/status";  // start-up probe; ignores ZDESK_API
  QString inbound_host = "127.0.0.1";                               // the engine's mixed inbound
  int inbound_port = 2080;
  QString service_base;  // empty: API_ONLINE
};
FixedAddresses fixed_addresses();
void set_fixed_addresses_for_tests(const FixedAddresses& addresses);
// API_ONLINE, or the tests' replacement.
QString service_base();

}  // namespace desk
