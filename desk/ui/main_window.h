// The client's one window, `Zintrail`: the connection state machine and its flows, the layout, the tray, and the
// parts it owns by feature: the node row (NodeList), the status poll (StatusPoller) and the self-update
// (UpdateController). Everything here runs on the UI thread; background tasks (connect, disconnect, repair,
// games prefetch, and the parts' own tasks) run on detached threads that read only the shared flags and report
// once through a signal posted back to the UI thread.
//
// Widgets carry object names so that tests and tools find them: "subLabel", "onlineBadge", "nodeList",
// "upLabel", "downLabel", "delayLabel", "statusLabel", "mainButton", "detail", "repairButton", "modeCombo",
// "modeHint", "versionLabel", the tray icon "trayIcon" with its entries "update_action" and "autostart_action",
// and the parts "statusPoller" and "updateController".
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QString>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "bridge.h"
#include "settings.h"
#include "shared_flags.h"
#include "sysproxy.h"
#include "vpn_state.h"

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTextEdit;
class QVBoxLayout;

namespace zdesk {

class NodeList;
class StatusPoller;
class ToggleButton;
class UpdateController;

// The dirty check behind a disconnect: "zd-tun" among the interfaces, or both 172.19.0.0 and 172.19.0.1 in
// the route table (Windows; elsewhere the commands yield nothing and the system is clean). Any thread.
bool system_dirty_check();

class Zintrail : public QMainWindow {
  Q_OBJECT

 public:
  // `deferred`: the construction asks nothing of the backend; the start-up hands the window its answers later
  // (begin_startup / _apply_privilege_mode(answer) / end_startup), so that the window shows at once.
  enum class Startup { now, deferred };
  explicit Zintrail(QWidget* parent = nullptr, Startup startup = Startup::now);
  ~Zintrail() override;

  // --- start-up ---
  // Shows the "starting" look (status "正在启动…", main button off, no status poll) until end_startup.
  void begin_startup();
  void end_startup();
  bool starting() const { return _starting; }
  void _apply_privilege_mode(const QJsonObject& status_answer);
  // A release check: silent at start, manual from the tray.
  void _start_update_check(bool manual);

  // --- state machine and flows ---
  VpnState state() const { return sm_.state(); }
  bool set_vpn_state(VpnState next, bool force = false);
  void toggle_connection();
  void update_subscription_ui();
  void _autoconnect_if_idle();
  // The pauses before the retries of an automatic connect, in milliseconds.
  void set_autoconnect_backoffs(const QVector<int>& pauses_ms) { _AUTOCONNECT_BACKOFFS = pauses_ms; }
  bool _system_dirty();
  bool is_running() const { return flags_->is_running.load(); }
  void set_running(bool on) { flags_->is_running = on; }

  // --- nodes and mode ---
  void set_nodes(const QJsonArray& nodes);
  void select_mode(const QString& mode);  // passes through clamp_mode
  // Full mode is offered on Windows, and where the backend reports that it may change routes
  // ("full_mode" in its status: Linux as root or with CAP_NET_ADMIN), where the user chooses it.
  bool tun_supported() const { return desk::TUN_SUPPORTED || _backend_full_mode; }
  QString selected_mode() const;

  // --- tray and exit ---
  void _show_from_tray();
  void _exit_app();
  // Whether a system tray exists now; without one, closing quits and minimising only minimises.
  std::function<bool()> tray_available;

  // --- games cache (prefetch) ---
  void set_games_cache(double ts, const QJsonArray& games);
  void start_prefetch();

  // The node the window assumes (chosen in the row, or named by the backend) and the one the connection runs
  // through; empty when there is none.
  QJsonObject node_record() const { return node_info; }
  QJsonObject connected_node_record() const { return connected_node; }

  // The sign-in the start-up found.
  std::optional<QString> subscription_type;
  QString saved_token;

 signals:
  void connect_done(bool ok, const QString& message);
  void disconnect_done(bool ok, const QString& message);
  void repair_done(const QJsonObject& answer);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _build_ui();
  void _build_header(QVBoxLayout* root);
  void _build_figures(QVBoxLayout* root);
  void _build_bottom(QVBoxLayout* root);
  void _build_tray();
  void _add_autostart_action(QMenu* menu);
  void _fit_to_screen();
  void _apply_privilege_mode();
  void _note_capture(const desk::ProxyOutcome& proxy);
  void _restore_proxy_after_backend_loss();
  void _apply_state_ui();
  void _sync_online_badge();
  void _set_detail(const QString& text);
  void _append_detail(const QString& line);
  QString _chan_label(const std::optional<QJsonObject>& status = std::nullopt);

  void _start_connect();
  void _request_cancel_connect();
  void _start_disconnect();
  void _apply_connect_done(bool ok, const QString& message);
  void _apply_connect_failed(bool automatic, bool cancelled, const QString& message);
  void _apply_disconnect_done(bool ok, const QString& message);
  void _repair_network();
  void _apply_repair_done(const QJsonObject& answer);

  // Applying a status answer of the poll, in this order.
  void _apply_status(const QJsonObject& answer);
  void _sync_mode_from_server(const QJsonObject& answer);
  void _sync_channel_notice(const QJsonObject& answer);
  void _sync_game_notice(const QJsonObject& answer);
  void _sync_learn_notice(const QJsonObject& answer);
  void _update_metrics(const std::optional<QJsonObject>& answer);
  void _sync_test_games(const QJsonArray& running);
  void check_status();

  void _on_node_selected(const QJsonObject& record);
  void _refresh_node_highlight();
  bool _is_connected_node(const QJsonObject& node) const;
  void _on_tray_activated(int reason);

  QString current_mode = "split";
  QJsonObject node_info;
  QJsonObject connected_node;
  bool _busy = false;
  bool _autoconnecting = false;
  int _autoconnect_tries = 0;
  bool _repair_busy = false;
  bool _chan_warned = false;
  bool _backend_full_mode = false;
  qint64 _learn_notice_shown = 0;
  bool _corvex_check_busy = false;  // an engine check of check_status is under way
  std::optional<qint64> _delay_ms;
  std::optional<std::set<QString>> _test_games_running;
  std::set<QString> _game_notice_seen;
  bool _stale_session_logged = false;
  bool _quitting = false;
  bool _starting = false;
  QVector<int> _AUTOCONNECT_BACKOFFS{30000, 60000, 120000};
  // Why the connected session captures no traffic (no system proxy in split mode), or nothing when it does.
  std::optional<QString> _capture_problem;

  QLabel* sub_label = nullptr;
  QLabel* online_badge = nullptr;
  NodeList* node_list = nullptr;
  QLabel* up_label = nullptr;
  QLabel* down_label = nullptr;
  QLabel* delay_label = nullptr;
  QLabel* status_label = nullptr;
  ToggleButton* main_button = nullptr;
  QTextEdit* detail = nullptr;
  QPushButton* repair_button = nullptr;
  QLabel* mode_hint = nullptr;
  QLabel* version_label = nullptr;
  QComboBox* mode_combo = nullptr;
  QSystemTrayIcon* tray = nullptr;
  QAction* update_action = nullptr;
  StatusPoller* poller = nullptr;
  UpdateController* updates = nullptr;

  VpnStateMachine sm_;
  std::shared_ptr<SharedFlags> flags_ = std::make_shared<SharedFlags>();
  std::shared_ptr<desk::ApiClient> api_ = std::make_shared<desk::ApiClient>();
};

}  // namespace zdesk
