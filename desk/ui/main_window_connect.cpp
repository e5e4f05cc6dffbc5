// The window as a view of the ConnectionController: its signals rendered into the status line, the main button,
// the badge and the detail text; the user's clicks forwarded.
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>

#include "i18n.h"
#include "log.h"
#include "main_window.h"
#include "session_look.h"
#include "settings.h"
#include "toggle_button.h"
#include "tray_notify.h"

namespace zdesk {

void Zintrail::_wire_controller() {
  _controller = new ConnectionController(this);
  _controller->set_mode_source([this] { return selected_mode(); });
  _controller->set_token_source([this] { return saved_token; });
  _controller->set_signed_in_source([this] { return subscription_type && !subscription_type->isEmpty(); });
  connect(_controller, &ConnectionController::state_changed, this, &Zintrail::_on_state_changed);
  connect(_controller, &ConnectionController::detail, this, &Zintrail::_set_detail);
  connect(_controller, &ConnectionController::detail_appended, this, &Zintrail::_append_detail);
  connect(_controller, &ConnectionController::notice, this, &Zintrail::_notify);
  connect(_controller, &ConnectionController::connected, this, &Zintrail::_on_connected);
}

void Zintrail::_on_state_changed(VpnState s) {
  if (s == VpnState::CONNECTING || s == VpnState::DISCONNECTED) {
    _chan_warned = false;
    _learn_notice_shown = 0;
  }
  _apply_state_ui();
}

void Zintrail::_notify(const QString& title, const QString& text, int msecs, bool warn) {
  tray_notify(_tray, title, text, msecs, warn);
}

void Zintrail::_apply_state_ui() {
  const VpnState s = state();
  StateLook look = state_look(s);
  QString status_text = Zt::tr(look.status_text);
  QString status_colour = QString::fromUtf8(look.status_colour);
  // Looks outside the state table: the start-up checks still running, and a connected session as the backend
  // reports it (direct, tunnel down, nothing captured).
  if (_starting) {
    status_text = Zt::tr(kStatusStarting);
    status_colour = "#ffb020";
  } else if (s == VpnState::CONNECTED) {
    const StatusLine line = connected_status(_controller->health(), _controller->capture_problem());
    status_text = line.text;
    status_colour = line.colour;
  }
  _status_label->setText(status_text);
  _status_label->setStyleSheet(QStringLiteral("color:%1;").arg(status_colour));
  _health_label->setText(health_text(s, _controller->health()));
  _games_label->setText(games_text(s, _controller->health()));
  _games_label->setVisible(!_games_label->text().isEmpty());
  _main_button->set_texts(QString::fromUtf8(look.button_text), Zt::tr(look.button_shown));
  _main_button->setEnabled(s != VpnState::UNAUTHORIZED && s != VpnState::DISCONNECTING && !_starting);
  _main_button->setStyleSheet(QString::fromStdString(button_style(look)));
  _repair_button->setVisible(s == VpnState::DISCONNECT_ERROR);
  _repair_button->setEnabled(!_controller->repair_busy());
  if (_tray) _tray->setToolTip(QStringLiteral("%1 - %2").arg(desk::APP_NAME, status_text));
  _sync_tray();
  _sync_online_badge();
  _refresh_node_highlight();
  if (s != VpnState::CONNECTED) _update_metrics(std::nullopt);
}

void Zintrail::_sync_online_badge() {
  const BadgeLook b = state() == VpnState::CONNECTED ? connected_badge(_controller->health()) : badge_look(state());
  _online_badge->setText(Zt::tr(b.text));
  _online_badge->setStyleSheet(QString::fromStdString(badge_style(b)));
}

void Zintrail::toggle_connection() {
  if (_starting) return;
  _controller->toggle();
}

void Zintrail::_on_connected(const QString& message) {
  _learn_notice_shown = 0;
  // The channel is known from the first status answer; until then the hint names the mode alone.
  if (_controller->current_mode() == "full") _mode_hint->setText(mode_hint_text("full"));
  if (const auto& problem = _controller->capture_problem()) {
    // Nothing reaches the engine: no "加速已开启", but why and what the user can do instead.
    _set_detail(capture_problem_text(*problem));
    tray_notify(_tray, Zt::tr("Zintrail · 未接管流量"), capture_problem_text(*problem), 10000, true);
  } else {
    _set_detail(message);
    tray_notify(_tray, Zt::tr("Zintrail · 加速已开启"), message);
  }
  _refresh_node_highlight();
}

void Zintrail::update_subscription_ui() {
  if (!subscription_type || subscription_type->isEmpty()) {
    _sub_label->setText(Zt::tr("未认证"));
    set_vpn_state(VpnState::UNAUTHORIZED, true);
    return;
  }
  _sub_label->setText(Zt::tr("订阅: ") + *subscription_type);
  if (state() == VpnState::UNKNOWN || state() == VpnState::UNAUTHORIZED) set_vpn_state(VpnState::DISCONNECTED, true);
}

}  // namespace zdesk
