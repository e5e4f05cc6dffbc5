/*
 * Combines environment variables with built-in defaults and hands the result out as copies. The
 * first settings() call fills one shared value, which then stays fixed until reload_settings()
 * replaces it; the same mutex guards the address overrides behind service_base(). The test-build
 * and simulate variables are instead read afresh at each call.
 */
#include "settings.h"

#include <QJsonObject>
#include <mutex>

#include "platform.h"

namespace desk {

const char* const APP_VERSION = ZT_VERSION;
const char* const API_ONLINE = ZT_SERVICE_URL;
const bool TUN_SUPPORTED = os::is_windows();

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

// A variable that is set but empty counts as unset.
QString env_or(const char* name, const char* fallback) {
  QString v = env(name);
  return v.isEmpty() ? QString::fromUtf8(fallback) : v;
}

// Compares exactly, so callers lower-case the value first.
bool is_on_word(const QString& v) { return v == "1" || v == "on" || v == "yes" || v == "true"; }

const TestGame& test_game(const QString& key) {
  for (const auto& g : TEST_GAME_CATALOG)
    if (key == g.key) return g;
  // Index 1 is "hearthstone", the same default as in _selected_test_game_key; reordering the
  // catalogue would break that match.
  return TEST_GAME_CATALOG[1];
}

Settings read_settings() {
  Settings s;
  s.API_BASE = env_or("ZDESK_API", "http://127.0.0.1:8090");
  s.CLASH_API = env_or("ZDESK_CLASH_API", "http://127.0.0.1:9090");
  s.CHAN_URL = env_or("ZDESK_DELAY_URL", ZT_CHAN_URL);
  s.LOCAL_TEST_MODE = !env("ZDESK_LOCAL_CFG").trimmed().isEmpty();
  const TestGame& g = test_game(_selected_test_game_key());
  s.TEST_GAME_KEY = QString::fromUtf8(g.key);
  s.TEST_GAME_PROCESS = QString::fromUtf8(g.process);
  s.TEST_GAME_LABEL = QString::fromUtf8(g.label);
  s.TEST_GAME_GAMES = QJsonArray{QJsonObject{{"process", s.TEST_GAME_PROCESS.toLower()}, {"transport", "hy2"}}};
  return s;
}

std::mutex g_mu;
std::optional<Settings> g_settings;
FixedAddresses g_fixed;

}  // namespace

Settings settings() {
  std::lock_guard lock(g_mu);
  // Runs under the lock, so read_settings and its helpers must not call settings() or
  // fixed_addresses(): the mutex is not recursive.
  if (!g_settings) g_settings = read_settings();
  return *g_settings;
}

void reload_settings() {
  // Read before locking, so other threads wait only for the swap.
  Settings fresh = read_settings();
  std::lock_guard lock(g_mu);
  g_settings = std::move(fresh);
}

QString _selected_test_game_key() {
  QString key = env("ZDESK_TEST_GAME").trimmed().toLower();
  for (const auto& g : TEST_GAME_CATALOG)
    if (key == g.key) return key;
  return "hearthstone";
}

bool is_test_edition() {
  if (is_on_word(env("ZDESK_TEST_BUILD").trimmed().toLower())) return true;
  if (settings().LOCAL_TEST_MODE) return true;
  QString sim = qEnvironmentVariableIsSet("ZDESK_SIMULATE") ? env("ZDESK_SIMULATE") : QString("0");
  return is_on_word(sim.toLower());
}

bool simulate_mode() { return is_on_word(env("ZDESK_SIMULATE").toLower()); }

FixedAddresses fixed_addresses() {
  std::lock_guard lock(g_mu);
  return g_fixed;
}

void set_fixed_addresses_for_tests(const FixedAddresses& addresses) {
  std::lock_guard lock(g_mu);
  g_fixed = addresses;
}

QString service_base() {
  QString base = fixed_addresses().service_base;
  return base.isEmpty() ? QString::fromUtf8(API_ONLINE) : base;
}

}  // namespace desk
