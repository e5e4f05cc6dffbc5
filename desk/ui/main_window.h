// The client's one window, `Zintrail`: node list, live figures, connection state machine, status poll, tray and
// self-update. Everything here runs on the UI thread; background tasks (connect, disconnect, repair, status
// poll, update check, download, games prefetch) run on detached threads that read only the shared flags below
// and report once through a signal posted back to the UI thread.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "bridge.h"
#include "settings.h"
#include "sysproxy.h"
#include "vpn_state.h"

class QComboBox;
class QDialog;
class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTextEdit;
class QTimer;
class QAction;
class QMenu;

namespace zdesk {

class ToggleButton;

// The games cache record: replaced as a whole by the prefetch, read whole by a connect task.
struct GamesCache {
  double ts = 0;  // monotonic seconds
  QJsonArray games;
};

// State that background tasks read or write; owned jointly so that a late task never touches a dead window.
struct SharedFlags {
  std::atomic<int> state{static_cast<int>(VpnState::UNKNOWN)};
  std::atomic<bool> is_running{false};
  std::atomic<bool> connect_cancel{false};
  std::atomic<bool> update_busy{false};
  std::atomic<bool> download_cancel{false};
  std::mutex games_mutex;
  std::shared_ptr<const GamesCache> games = std::make_shared<GamesCache>();
  // Poll memory, used by one poll task at a time.
  std::optional<qint64> last_up_total, last_down_total;
  double last_traffic_ts = 0;
};

// The games list when the cache record is not empty and younger than GAMES_CACHE_TTL. Any thread.
std::optional<QJsonArray> fresh_games(SharedFlags& flags);

// The dirty check behind a disconnect: "zd-tun" among the interfaces, or both 172.19.0.0 and 172.19.0.1 in
// the route table (Windows; elsewhere the commands yield nothing and the system is clean). Any thread.
bool system_dirty_check();

// Monotonic seconds shared by the games cache and the poll's rate memory.
double monotonic_s();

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

  // --- state machine and flows ---
  VpnState state() const { return sm_.state(); }
  bool set_vpn_state(VpnState next, bool force = false);
  void toggle_connection();
  void update_subscription_ui();
  void _autoconnect_if_idle();
  void _repair_network();
  QString _chan_label(const std::optional<QJsonObject>& status = std::nullopt);
  bool _system_dirty();

  // --- status poll ---
  void _refresh_status();
  void _apply_status(const QJsonObject& answer);
  void check_status();
  void _update_metrics(const std::optional<QJsonObject>& answer);

  // --- nodes ---
  void set_nodes(const QJsonArray& nodes);
  void _on_node_selected(const QString& node_id);
  void _refresh_node_highlight();
  bool _is_connected_node(const QJsonObject& node) const;
  void _apply_privilege_mode();
  void _apply_privilege_mode(const QJsonObject& status_answer);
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

  // --- capture ---
  // Why the connected session captures no traffic (no system proxy in split mode), or nothing when it does.
  std::optional<QString> _capture_problem;

  // --- self-update ---
  void _start_update_check(bool manual);
  void _begin_update(const QJsonObject& record);
  void _launch_installer(const QString& path, const QJsonObject& record);

  // --- games cache (prefetch) ---
  void set_games_cache(double ts, const QJsonArray& games);
  std::optional<QJsonArray> _fresh_games_cache() const;
  void start_prefetch();

  // Fields the flows and start-up use (snake case as the rest of the client).
  QString current_mode = "split";
  std::optional<QString> subscription_type;
  QString saved_token;
  QJsonObject node_info;
  QJsonObject connected_node;
  bool _busy = false;
  bool _autoconnecting = false;
  int _autoconnect_tries = 0;
  bool _repair_busy = false;
  bool _chan_warned = false;
  bool _backend_full_mode = false;
  qint64 _learn_notice_shown = 0;
  bool _status_busy = false;
  bool _corvex_check_busy = false;  // an engine check of check_status is under way
  std::optional<qint64> _delay_ms;
  std::optional<std::set<QString>> _test_games_running;
  std::set<QString> _game_notice_seen;
  bool _stale_session_logged = false;
  bool _quitting = false;
  bool _starting = false;
  QVector<int> _AUTOCONNECT_BACKOFFS{30000, 60000, 120000};
  QJsonArray nodes;
  QVector<std::pair<QString, QPushButton*>> node_buttons;
  QString selected_node_id;
  bool is_running() const { return flags_->is_running.load(); }
  void set_running(bool on) { flags_->is_running = on; }
  bool connect_cancelled() const { return flags_->connect_cancel.load(); }
  std::shared_ptr<desk::ApiClient> api() const { return api_; }
  std::shared_ptr<SharedFlags> flags() const { return flags_; }

  // Widgets, exposed for start-up and tests.
  QLabel* sub_label = nullptr;
  QLabel* online_badge = nullptr;
  QWidget* node_row_widget = nullptr;
  QHBoxLayout* node_row = nullptr;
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
  QTimer* poll_timer = nullptr;
  QSystemTrayIcon* tray = nullptr;
  QAction* update_action = nullptr;
  QPointer<QDialog> download_dialog;
  QPointer<QProgressBar> download_progress;

 signals:
  void connect_done(bool ok, const QString& message);
  void disconnect_done(bool ok, const QString& message);
  void status_done(const QJsonObject& answer);
  void repair_done(const QJsonObject& answer);
  void update_ready(const QJsonObject& record, bool manual);
  void update_progress(qint64 done, qint64 total);
  void update_error(const QString& text);
  void update_downloaded(const QString& path, const QString& error);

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
  void _build_node_buttons(const QJsonArray& nodes);
  void _fit_to_screen();
  void _note_capture(const desk::ProxyOutcome& proxy);
  void _restore_proxy_after_backend_loss();
  void _apply_state_ui();
  void _sync_online_badge();
  void _set_detail(const QString& text);
  void _append_detail(const QString& line);

  void _start_connect();
  void _request_cancel_connect();
  void _start_disconnect();
  void _apply_connect_done(bool ok, const QString& message);
  void _apply_connect_failed(bool automatic, bool cancelled, const QString& message);
  void _apply_disconnect_done(bool ok, const QString& message);
  void _apply_repair_done(const QJsonObject& answer);

  void _status_bg();
  void _sync_mode_from_server(const QJsonObject& answer);
  void _sync_channel_notice(const QJsonObject& answer);
  void _sync_game_notice(const QJsonObject& answer);
  void _sync_learn_notice(const QJsonObject& answer);
  void _sync_test_games(const QJsonArray& running);

  void _on_tray_activated(int reason);
  void _apply_update_ready(const QJsonObject& record, bool manual);
  void _apply_update_error(const QString& text);
  void _apply_update_progress(qint64 done, qint64 total);
  void _detach_download_dialog();
  void _set_update_enabled(bool on);

  VpnStateMachine sm_;
  std::shared_ptr<SharedFlags> flags_ = std::make_shared<SharedFlags>();
  std::shared_ptr<desk::ApiClient> api_ = std::make_shared<desk::ApiClient>();
  QMetaObject::Connection download_conn_;
};

}  // namespace zdesk
