// The client's one window, `Zintrail`: a view over the ConnectionController, which owns the connection's flows;
// the window lays out the widgets, renders the controller's state and the status poll's figures, forwards clicks,
// and owns its parts by feature: the node row (NodeList), the status poll (StatusPoller), the self-update
// (UpdateController) and the tray. Everything here runs on the UI thread.
//
// Widgets carry object names so that tests and tools find them: "subLabel", "onlineBadge", "nodeList",
// "upLabel", "downLabel", "delayLabel", "latencyGraph", "latencyStats", "statusLabel", "healthLabel", "gamesLabel",
// "mainButton", "detail", "repairButton", "modeCombo", "modeHint", "versionLabel", the tray icon "trayIcon" with its
// entries "update_action" and "autostart_action", and the parts "statusPoller", "updateController" and
// "connectionController".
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

#include "app_icon.h"
#include "connection_controller.h"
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

class LatencyGraph;
class NodeList;
class StatusPoller;
class ToggleButton;
class UpdateController;

// The window's minimum and starting height on a screen with this free height (logical pixels): the designed 760
// where there is room, never taller than the free height below the title bar; the minimum keeps every control
// whole (560) unless the screen has less, where the content scrolls.
struct WindowHeights {
  int minimum, height;
};
WindowHeights fit_window_height(int available_height);

class Zintrail : public QMainWindow {
  Q_OBJECT

 public:
  // `deferred`: the construction asks nothing of the backend; the start-up hands the window its answers later
  // (begin_startup / apply_privilege_mode(answer) / end_startup), so that the window shows at once.
  enum class Startup { now, deferred };
  explicit Zintrail(QWidget* parent = nullptr, Startup startup = Startup::now);
  ~Zintrail() override;

  // --- start-up ---
  // Shows the "starting" look (status "正在启动…", main button off, no status poll) until end_startup.
  void begin_startup();
  void end_startup();
  bool starting() const { return _starting; }
  void apply_privilege_mode(const QJsonObject& status_answer);
  // A release check: silent at start, manual from the tray.
  void start_update_check(bool manual);

  // --- the connection, owned by the controller; the window renders it ---
  ConnectionController& controller() { return *_controller; }
  VpnState state() const { return _controller->state(); }
  bool set_vpn_state(VpnState next, bool force = false) { return _controller->set_state(next, force); }
  void toggle_connection();
  void update_subscription_ui();
  void autoconnect_if_idle() { _controller->autoconnect_if_idle(); }
  void set_autoconnect_backoffs(const QVector<int>& pauses_ms) { _controller->set_autoconnect_backoffs(pauses_ms); }
  bool is_running() const { return _controller->is_running(); }
  void set_running(bool on) { _controller->set_running(on); }
  QJsonObject node_record() const { return _controller->node_record(); }
  QJsonObject connected_node_record() const { return _controller->connected_node_record(); }

  // --- nodes and mode ---
  void set_nodes(const QJsonArray& nodes);
  void select_mode(const QString& mode);  // passes through clamp_mode
  // Full mode is offered on Windows, and where the backend reports that it may change routes
  // ("full_mode" in its status: Linux as root or with CAP_NET_ADMIN), where the user chooses it.
  bool tun_supported() const { return desk::TUN_SUPPORTED || _backend_full_mode; }
  QString selected_mode() const;

  // --- tray and exit ---
  void show_from_tray();
  void exit_app();
  // Whether a system tray exists now; without one, closing quits and minimising only minimises.
  std::function<bool()> tray_available;

  // --- games cache (prefetch) ---
  void set_games_cache(double ts, const QJsonArray& games);
  void start_prefetch();

  // The sign-in the start-up found.
  std::optional<QString> subscription_type;
  QString saved_token;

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
  void _wire_controller();
  void _apply_state_ui();
  void _sync_online_badge();
  void _set_detail(const QString& text);
  void _append_detail(const QString& line);
  void _on_state_changed(VpnState state);
  void _on_connected(const QString& message);
  void _notify(const QString& title, const QString& text, int msecs, bool warn);

  // Applying a status answer of the poll, in this order.
  void _apply_status(const QJsonObject& answer);
  void _sync_mode_from_server(const QJsonObject& answer);
  void _sync_channel_notice(const QJsonObject& answer);
  void _sync_game_notice(const QJsonObject& answer);
  void _sync_learn_notice(const QJsonObject& answer);
  void _update_metrics(const std::optional<QJsonObject>& answer);
  void _sync_test_games(const QJsonArray& running);
  void _sync_latency(const std::optional<QJsonObject>& answer);

  void _on_node_selected(const QJsonObject& record);
  void _refresh_node_highlight();
  bool _is_connected_node(const QJsonObject& node) const;
  void _on_tray_activated(int reason);
  void _open_log_folder();
  void _add_language_menu(QMenu* menu);
  void _sync_tray();

  ConnectionController* _controller = nullptr;
  bool _chan_warned = false;
  bool _backend_full_mode = false;
  qint64 _learn_notice_shown = 0;
  std::optional<qint64> _delay_ms;
  std::optional<std::set<QString>> _test_games_running;
  std::set<QString> _game_notice_seen;
  bool _quitting = false;
  bool _starting = false;

  QLabel* _sub_label = nullptr;
  QLabel* _online_badge = nullptr;
  NodeList* _node_list = nullptr;
  QLabel* _up_label = nullptr;
  QLabel* _down_label = nullptr;
  QLabel* _delay_label = nullptr;
  QLabel* _status_label = nullptr;
  QLabel* _health_label = nullptr;
  LatencyGraph* _latency_graph = nullptr;
  QLabel* _latency_stats = nullptr;
  QLabel* _games_label = nullptr;
  ToggleButton* _main_button = nullptr;
  QTextEdit* _detail = nullptr;
  QPushButton* _repair_button = nullptr;
  QLabel* _mode_hint = nullptr;
  QLabel* _version_label = nullptr;
  QComboBox* _mode_combo = nullptr;
  QSystemTrayIcon* _tray = nullptr;
  QAction* _update_action = nullptr;
  QAction* _connection_action = nullptr;
  std::unique_ptr<QMenu> _tray_menu;
  TrayLook _tray_look = TrayLook::off;
  StatusPoller* _poller = nullptr;
  UpdateController* _updates = nullptr;
};

}  // namespace zdesk
