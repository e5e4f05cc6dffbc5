/*
 * Builds the surroundings of a window test and takes them away again. SetUp starts two loopback
 * servers, points the environment at them and at a temporary directory, and reloads the settings;
 * then it installs the fixed addresses, the memory credential store and the memory proxy switch.
 * TearDown replaces what was installed globally, and the environment comes back later, when the
 * fixture's Env member is destroyed. Both servers pick a reply under a mutex and produce it after
 * releasing it, so a test can change answers while a request is being served.
 */
#include "ui_env.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QThread>

#include "credstore.h"
#include "node_list.h"
#include "settings.h"
#include "status_poller.h"
#include "toggle_button.h"
#include "tray_notify.h"

namespace uitest {

namespace {

// The second field of an Outcome is true just when nothing was stored, so a caller can tell "no
// secret" from a real failure.
class MemoryStore : public desk::SecretStore {
 public:
  // With nothing stored, `secret` keeps whatever the caller had in it.
  Outcome read(QString& secret) override {
    if (!secret_) return {false, true, "not found"};
    secret = *secret_;
    return {true, false, {}};
  }
  Outcome write(const QString& secret) override {
    secret_ = secret;
    return {true, false, {}};
  }
  // Removing from an empty store gives {false, true}, so a second remove() in a row does not count
  // as a success.
  Outcome remove() override {
    const bool had = secret_.has_value();
    secret_.reset();
    return {had, !had, {}};
  }

 private:
  // Empty optional means nothing stored; a stored empty string is still a secret and reads back
  // successfully.
  std::optional<QString> secret_;
};

// The class has to match as well as the name: a QLabel called "mainButton" is reported as missing.
// ADD_FAILURE does not stop the test, so the caller goes on with a null pointer.
template <class T>
T* named(QObject& window, const char* name) {
  T* part = window.findChild<T*>(name);
  if (!part) ADD_FAILURE() << "the window has no part named " << name;
  return part;
}

// The tray menu keeps the system's look, so it is no child of the window: its entries are found in it.
QAction* tray_entry(QWidget& window, const char* name) {
  auto* tray = window.findChild<QSystemTrayIcon*>("trayIcon");
  if (!tray || !tray->contextMenu()) {
    ADD_FAILURE() << "the window has no tray menu";
    return nullptr;
  }
  return named<QAction>(*tray->contextMenu(), name);
}

}  // namespace

// Lookup failures are not fatal, so one construction reports every part that is missing. Each call
// of ui() searches the window again.
WindowParts::WindowParts(QWidget& w)
    : sub_label(named<QLabel>(w, "subLabel")),
      online_badge(named<QLabel>(w, "onlineBadge")),
      up_label(named<QLabel>(w, "upLabel")),
      down_label(named<QLabel>(w, "downLabel")),
      delay_label(named<QLabel>(w, "delayLabel")),
      status_label(named<QLabel>(w, "statusLabel")),
      mode_hint(named<QLabel>(w, "modeHint")),
      version_label(named<QLabel>(w, "versionLabel")),
      main_button(named<zdesk::ToggleButton>(w, "mainButton")),
      detail(named<QTextEdit>(w, "detail")),
      repair_button(named<QPushButton>(w, "repairButton")),
      mode_combo(named<QComboBox>(w, "modeCombo")),
      node_list(named<zdesk::NodeList>(w, "nodeList")),
      poller(named<zdesk::StatusPoller>(w, "statusPoller")),
      tray(named<QSystemTrayIcon>(w, "trayIcon")),
      update_action(tray_entry(w, "update_action")),
      connection_action(tray_entry(w, "connection_action")),
      health_label(named<QLabel>(w, "healthLabel")) {}

QList<QPushButton*> WindowParts::node_buttons() const {
  // The anchored pattern and the direct-children option leave out buttons nested deeper in the row
  // and names that merely contain "node:".
  return node_list->findChildren<QPushButton*>(QRegularExpression("^node:"), Qt::FindDirectChildrenOnly);
}

void Env::set(const char* name, const QString& value) {
  // Only the first change of a name records the old value. If a test sets "1" and then "yes", the
  // value from before "1" is still the one restored. nullopt stands for a variable that did not
  // exist, as opposed to one that was empty.
  if (!saved_.count(name)) {
    saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
  }
  qputenv(name, value.toUtf8());
}

// Shares the saved values with set(), so mixing both calls on one name still restores the state
// before the first of them.
void Env::unset(const char* name) {
  if (!saved_.count(name)) {
    saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
  }
  qunsetenv(name);
}

Env::~Env() {
  for (auto& [name, old] : saved_) {
    if (old)
      qputenv(name.c_str(), *old);
    else
      qunsetenv(name.c_str());
  }
  // Has to follow the loop, when all variables are back, just as SetUp reloads after its changes.
  desk::reload_settings();
}

testing_http::Reply json_reply(const QJsonObject& obj, int status) {
  return testing_http::Reply{status, QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString()};
}

FakeBackend::FakeBackend() {
  status_ = {{"success", true}, {"corvex", false}, {"admin", false}, {"mode", ""}, {"chan_mode", ""}};
  start_ = {{"success", true}, {"message", "加速已开启"}};
  stop_ = {{"success", true}};
  repair_ = {{"success", true}};
  // Created last, once the default answers are in place, because a request may call answer() from
  // then on.
  stub_ = std::make_unique<testing_http::Server>([this](const testing_http::Request& r) { return answer(r); });
}

// Replaces the whole object instead of merging into it. An empty object makes answer() reply 404
// for the path.
void FakeBackend::set_status(const QJsonObject& s) {
  std::lock_guard l(mu_);
  status_ = s;
}
// The delay belongs to the call: setting a new answer without one puts it back to 0.
void FakeBackend::set_start(const QJsonObject& a, int delay_ms) {
  std::lock_guard l(mu_);
  start_ = a;
  start_delay_ms_ = delay_ms;
}
void FakeBackend::set_stop(const QJsonObject& a) {
  std::lock_guard l(mu_);
  stop_ = a;
}
void FakeBackend::set_repair(const QJsonObject& a) {
  std::lock_guard l(mu_);
  repair_ = a;
}
void FakeBackend::set_totals(qint64 up, qint64 down) {
  std::lock_guard l(mu_);
  up_ = up;
  down_ = down;
}
// The key is the path without its query string, since answer() cuts that off before the lookup.
void FakeBackend::set_override(const std::string& path, testing_http::Server::Handler fn) {
  std::lock_guard l(mu_);
  overrides_[path] = std::move(fn);
}

// Chooses the reply under the lock, then runs an override, sleeps or serializes without it. A
// setter called meanwhile does not wait for a slow answer, and an override may itself call the
// setters, which would deadlock on a held mutex.
testing_http::Reply FakeBackend::answer(const testing_http::Request& req) {
  testing_http::Server::Handler custom;
  QJsonObject reply;
  int delay = 0;
  {
    std::lock_guard l(mu_);
    // "/api/status?x=1" becomes "/api/status"; without a '?' find() gives npos and substr() keeps
    // the whole target.
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (overrides_.count(path)) custom = overrides_[path];
    if (path == "/api/status") reply = status_;
    if (path == "/api/start") reply = start_, delay = start_delay_ms_;
    if (path == "/api/stop") reply = stop_;
    if (path == "/api/repair") reply = repair_;
    if (path == "/connections") reply = {{"uploadTotal", up_}, {"downloadTotal", down_}};
    if (path == "/proxies") reply = {{"proxies", QJsonObject()}};
  }
  // Returns before the sleep, so the delay given to set_start() does not apply to an overridden
  // /api/start.
  if (custom) return custom(req);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // An unknown path and a scripted empty object both end here.
  if (reply.isEmpty()) return json_reply({{"error", "not found"}}, 404);
  return json_reply(reply);
}

QJsonObject tunnel_poll(const QJsonObject& changes) {
  QJsonObject poll{{"success", true},
                   {"corvex", true},
                   {"mode", "split"},
                   {"chan_mode", "wg"},
                   {"tunnel_state", "up"},
                   {"tunnel_ms", 41},
                   {"games_running", QJsonArray{"Hearthstone.exe"}},
                   {"up_rate", 1536},
                   {"down_rate", 3.5 * 1048576},
                   {"delay_ms", 38}};
  // Replaces top-level members only: a new "games_running" array takes the place of the old one
  // and is not appended to it.
  for (auto it = changes.begin(); it != changes.end(); ++it) poll[it.key()] = it.value();
  return poll;
}

std::optional<QString> MemoryProxySwitch::read() {
  std::lock_guard l(mu);
  return server.isEmpty() ? std::nullopt : std::optional<QString>(server);
}

// The bypass list is ignored. While `broken` is set, the server stays as it was and `on_switch` is
// not called.
desk::ProxyOutcome MemoryProxySwitch::set_on(const QString& s, const QString&) {
  std::unique_lock l(mu);
  if (broken) return {false, *broken};
  server = s;
  // Unlocked before the callback, which may call read() or lock `mu` itself; std::mutex cannot be
  // locked twice by one thread.
  l.unlock();
  if (on_switch) on_switch(true);
  return {true, {}};
}

// Goes through restore(), so switching off obeys `broken` and reports to `on_switch` in the same
// way.
desk::ProxyOutcome MemoryProxySwitch::set_off() { return restore(QJsonObject{{"server", ""}}); }

std::optional<QJsonObject> MemoryProxySwitch::snapshot() {
  std::lock_guard l(mu);
  return QJsonObject{{"server", server}};
}

// {"server": ""} is a valid snapshot and means off; an object without the member is not.
bool MemoryProxySwitch::valid_snapshot(const QJsonObject& saved) const { return saved.value("server").isString(); }

desk::ProxyOutcome MemoryProxySwitch::restore(const QJsonObject& saved) {
  std::unique_lock l(mu);
  if (broken) return {false, *broken};
  server = saved.value("server").toString();
  l.unlock();
  // Reports false even if the restored server is not empty: the setting is then the saved one
  // again, not ours.
  if (on_switch) on_switch(false);
  return {true, {}};
}

void UiTest::SetUp() {
  // A failed assertion here ends SetUp, and the test body is then skipped.
  ASSERT_TRUE(tmp_.isValid());
  backend_ = std::make_unique<FakeBackend>();
  service_ = std::make_unique<testing_http::Server>([this](const testing_http::Request& r) {
    testing_http::Server::Handler h;
    {
      std::lock_guard l(service_mu_);
      // Copied under the lock and called outside it, so a test can swap the handler while an
      // earlier one is still running.
      h = service_handler_;
    }
    return h ? h(r) : json_reply({{"error", "no handler"}}, 404);
  });
  env_.set("APPDATA", tmp_.path());
  env_.set("TEMP", tmp_.path());
  env_.set("LOCALAPPDATA", tmp_.path());
  env_.set("ZDESK_API", QString::fromStdString(backend_->base()));
  env_.set("ZDESK_CLASH_API", QString::fromStdString(backend_->base()));
  // FakeBackend has no scripted answer for this path, so the delay probe gets a 404 unless a test
  // overrides it.
  env_.set("ZDESK_DELAY_URL", QString::fromStdString(backend_->base()) + "/generate_204");
  env_.unset("ZDESK_LOCAL_CFG");
  env_.unset("ZDESK_SIMULATE");
  env_.unset("ZDESK_TEST_BUILD");
  env_.unset("ZDESK_REAUTH");
  env_.unset("XDG_CURRENT_DESKTOP");  // a window test never reaches the real desktop's proxy
  // Comes after all the changes above, so that the settings are read from the complete test
  // environment.
  desk::reload_settings();
  desk::FixedAddresses fixed;
  fixed.backend_status_url = QString::fromStdString(backend_->base()) + "/api/status";
  fixed.inbound_port = 1;  // nothing listens: the TCP fallback of the delay probe fails
  fixed.service_base = QString::fromStdString(service_->base());
  desk::set_fixed_addresses_for_tests(fixed);
  // A new store for each test, so a token saved by one is not found by the next.
  desk::set_secret_store(std::make_unique<MemoryStore>());
  zdesk::tray_notify_reset();
  proxy_ = std::make_shared<MemoryProxySwitch>();
  desk::set_proxy_switch_for_tests(proxy_);
}

// Takes back the global hooks in the reverse of the order in which SetUp installed them.
void UiTest::TearDown() {
  desk::set_proxy_switch_for_tests(nullptr);
  zdesk::tray_notify_reset();
  desk::set_secret_store(nullptr);
  desk::set_fixed_addresses_for_tests(desk::FixedAddresses{});
}

// A log that cannot be opened reads as empty text, so a contains() check on it fails in the
// ordinary way.
QString UiTest::log_text() const {
  QFile f(data_dir() + "/zintrail-desk.log");
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Tests the condition before the deadline, so one that already holds succeeds even with `ms` at 0,
// and one that comes true in the last round still counts. Processing events lets timers and queued
// signals of this thread run; the short sleep keeps the loop from spinning.
bool wait_until(const std::function<bool()>& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace uitest
