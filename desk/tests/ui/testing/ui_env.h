// Fixture of the window tests: a private data directory, a memory credential store, a scripted backend (control
// API and engine API on one loopback server), the service's base moved to a second one, and the window's parts
// found by name.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "node_list.h"
#include "status_poller.h"
#include "sysproxy.h"
#include "test_http_server.h"
#include "toggle_button.h"

class QAction;
class QComboBox;
class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QTextEdit;
class QWidget;

namespace uitest {

// The window's parts, found by their object names (a missing one fails the test).
struct WindowParts {
  explicit WindowParts(QWidget& window);
  QLabel *sub_label, *online_badge, *up_label, *down_label, *delay_label, *status_label, *mode_hint, *version_label;
  zdesk::ToggleButton* main_button;
  QTextEdit* detail;
  QPushButton* repair_button;
  QComboBox* mode_combo;
  zdesk::NodeList* node_list;
  zdesk::StatusPoller* poller;
  QSystemTrayIcon* tray;
  QAction *update_action, *connection_action;
  QLabel* health_label;
  // The node buttons, in the row's order.
  QList<QPushButton*> node_buttons() const;
};
inline WindowParts ui(QWidget& window) { return WindowParts(window); }

// Sets environment variables for one test and restores them afterwards.
class Env {
 public:
  void set(const char* name, const QString& value);
  void unset(const char* name);
  ~Env();

 private:
  std::map<std::string, std::optional<QByteArray>> saved_;
};

// The backend as the window sees it. Answers are JSON objects chosen by the test; any path may be overridden.
class FakeBackend {
 public:
  FakeBackend();
  std::string base() const { return stub_->base(); }
  testing_http::Server& stub() { return *stub_; }

  void set_status(const QJsonObject& status);
  void set_start(const QJsonObject& answer, int delay_ms = 0);
  void set_stop(const QJsonObject& answer);
  void set_repair(const QJsonObject& answer);
  void set_totals(qint64 up, qint64 down);
  void set_override(const std::string& path, testing_http::Server::Handler fn);

 private:
  testing_http::Reply answer(const testing_http::Request& req);
  mutable std::mutex mu_;
  QJsonObject status_, start_, stop_, repair_;
  int start_delay_ms_ = 0;
  qint64 up_ = 0, down_ = 0;
  std::map<std::string, testing_http::Server::Handler> overrides_;
  std::unique_ptr<testing_http::Server> stub_;
};

testing_http::Reply json_reply(const QJsonObject& obj, int status = 200);

// A poll's answer for a split session through a healthy tunnel with Hearthstone running, 1.5 KB/s up, 3.5 MB/s
// down and 38 ms measured; `changes` replaces or adds members.
QJsonObject tunnel_poll(const QJsonObject& changes = {});

// A desktop proxy setting in memory: "" is off, anything else the manual server in force. It can be told to
// fail like a desktop without a settings tool, and reports each switch to `on_switch`.
class MemoryProxySwitch : public desk::ProxySwitch {
 public:
  QString name() const override { return "memory"; }
  std::optional<QString> read() override;
  desk::ProxyOutcome set_on(const QString& server, const QString& bypass) override;
  desk::ProxyOutcome set_off() override;
  std::optional<QJsonObject> snapshot() override;
  bool valid_snapshot(const QJsonObject& saved) const override;
  desk::ProxyOutcome restore(const QJsonObject& saved) override;

  std::mutex mu;
  QString server;                          // the setting in force
  std::optional<QString> broken;           // set: every write fails with this text
  std::function<void(bool on)> on_switch;  // called after a successful write, with whether ours is on
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  QString log_text() const;
  QString data_dir() const { return tmp_.path() + "/Zintrail"; }

  QTemporaryDir tmp_;
  Env env_;
  std::unique_ptr<FakeBackend> backend_;
  std::unique_ptr<testing_http::Server> service_;
  std::shared_ptr<MemoryProxySwitch> proxy_;
  testing_http::Server::Handler service_handler_;
  std::mutex service_mu_;
};

// Waits (processing events) until `done` holds or `ms` pass; returns whether it held.
bool wait_until(const std::function<bool()>& done, int ms = 5000);

}  // namespace uitest
