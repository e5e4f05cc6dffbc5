/*
 * Holds the connection state rules and the look of each state as tables and switches.
 * VpnStateMachine::set asks is_legal_transition, which searches kLegal, before it changes the
 * state. Separately, state_look and badge_look map a state to texts and colours, which
 * button_style and badge_style turn into Qt style sheets. Texts are marked with QT_TRANSLATE_NOOP,
 * so they leave here untranslated and the caller translates them in the context "Zt".
 */
#include "vpn_state.h"

#include <QtGlobal>
#include <initializer_list>
#include <utility>

namespace zdesk {

namespace {

using S = VpnState;

// `to` is only a view of its list. That works for the static table below, but a Row filled from a
// shorter-lived list would dangle.
struct Row {
  S from;
  std::initializer_list<S> to;
};

// No row lists its own state, so an unforced change to the current state is refused. UNKNOWN and
// UNAUTHORIZED are no row's target and can be entered by force only. CONNECTED has no direct way
// to DISCONNECTED: it goes through DISCONNECTING, for example.
const Row kLegal[] = {
    {S::UNKNOWN, {S::DISCONNECTED}},
    {S::DISCONNECTED, {S::CONNECTING}},
    {S::CONNECTING, {S::CONNECTED, S::CONNECTION_FAILED, S::DISCONNECTED}},
    {S::CONNECTED, {S::DISCONNECTING, S::RECONNECTING, S::DISCONNECT_ERROR}},
    {S::DISCONNECTING, {S::DISCONNECTED, S::DISCONNECT_ERROR}},
    {S::RECONNECTING, {S::CONNECTED, S::DISCONNECTED, S::CONNECTION_FAILED}},
    {S::CONNECTION_FAILED, {S::CONNECTING, S::DISCONNECTED}},
    {S::DISCONNECT_ERROR, {S::DISCONNECTED, S::DISCONNECTING}},
    {S::UNAUTHORIZED, {S::DISCONNECTED}},
};

// Each palette is in the order normal, hover, pressed, which look() relies on when it fills the
// fields.
constexpr const char* kBlue[] = {"#2563eb", "#3b82f6", "#1d4ed8"};
constexpr const char* kAmber[] = {"#d97706", "#f59e0b", "#b45309"};
constexpr const char* kRed[] = {"#dc3545", "#ef4444", "#b91c1c"};
constexpr const char* kSlate[] = {"#33406a", "#405080", "#293454"};

// Taking the palette as an array of exactly three makes one of another length a compile error.
StateLook look(const char* text, const char* colour, const char* button, const char* shown,
               const char* const (&bg)[3]) {
  return {text, colour, button, shown, bg[0], bg[1], bg[2]};
}

}  // namespace

const char* state_name(VpnState s) {
  switch (s) {
    case S::DISCONNECTED:
      return "DISCONNECTED";
    case S::CONNECTING:
      return "CONNECTING";
    case S::CONNECTED:
      return "CONNECTED";
    case S::DISCONNECTING:
      return "DISCONNECTING";
    case S::RECONNECTING:
      return "RECONNECTING";
    case S::CONNECTION_FAILED:
      return "CONNECTION_FAILED";
    case S::DISCONNECT_ERROR:
      return "DISCONNECT_ERROR";
    case S::UNKNOWN:
      return "UNKNOWN";
    case S::UNAUTHORIZED:
      return "UNAUTHORIZED";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new state lacks a case.
  return "UNKNOWN";
}

bool is_legal_transition(VpnState from, VpnState to) {
  for (const Row& row : kLegal) {
    if (row.from != from) continue;
    for (S s : row.to) {
      if (s == to) return true;
    }
    // Each state has one row, so the search ends at the first match. A state without a row would
    // allow no change.
    return false;
  }
  return false;
}

// The button offers the next action, not the state: CONNECTED shows the text for switching off.
// UNAUTHORIZED has the same button texts as DISCONNECTED and differs in its status and palette.
StateLook state_look(VpnState s) {
  switch (s) {
    case S::CONNECTING:
      return look(QT_TRANSLATE_NOOP("Zt", "连接中"), "#ffb020", QT_TRANSLATE_NOOP("Zt", "连接中… / 取消"),
                  QT_TRANSLATE_NOOP("Zt", "取消"), kAmber);
    case S::CONNECTED:
      return look(QT_TRANSLATE_NOOP("Zt", "已连接"), "#25d680", QT_TRANSLATE_NOOP("Zt", "关闭游戏加速"),
                  QT_TRANSLATE_NOOP("Zt", "关闭"), kRed);
    case S::DISCONNECTING:
      return look(QT_TRANSLATE_NOOP("Zt", "断开中"), "#ffb020", QT_TRANSLATE_NOOP("Zt", "正在断开…"),
                  QT_TRANSLATE_NOOP("Zt", "正在断开…"), kAmber);
    case S::RECONNECTING:
      return look(QT_TRANSLATE_NOOP("Zt", "重连中"), "#ffb020", QT_TRANSLATE_NOOP("Zt", "重连中… / 取消"),
                  QT_TRANSLATE_NOOP("Zt", "取消"), kAmber);
    case S::CONNECTION_FAILED:
      return look(QT_TRANSLATE_NOOP("Zt", "连接失败"), "#ff5b66", QT_TRANSLATE_NOOP("Zt", "重试连接"),
                  QT_TRANSLATE_NOOP("Zt", "重试"), kBlue);
    case S::DISCONNECT_ERROR:
      return look(QT_TRANSLATE_NOOP("Zt", "断开失败"), "#ff5b66", QT_TRANSLATE_NOOP("Zt", "重试断开"),
                  QT_TRANSLATE_NOOP("Zt", "重试"), kBlue);
    case S::UNAUTHORIZED:
      return look(QT_TRANSLATE_NOOP("Zt", "未认证"), "#ffb020", QT_TRANSLATE_NOOP("Zt", "开启游戏加速"),
                  QT_TRANSLATE_NOOP("Zt", "开启"), kSlate);
    case S::DISCONNECTED:
    case S::UNKNOWN:
      // UNKNOWN, the machine's first state, looks like DISCONNECTED, so the window has a usable
      // look before a state is known.
      break;
  }
  return look(QT_TRANSLATE_NOOP("Zt", "未连接"), "#ff5b66", QT_TRANSLATE_NOOP("Zt", "开启游戏加速"),
              QT_TRANSLATE_NOOP("Zt", "开启"), kBlue);
}

// The disabled colours are fixed for all states. The fields must not be null, as they are joined
// into a std::string; state_look fills each of them.
std::string button_style(const StateLook& l) {
  return std::string("QPushButton{background:") + l.bg_normal +
         ";color:white;border:none;border-radius:42px;padding:0;font-weight:bold;}QPushButton:hover{background:" +
         l.bg_hover + ";}QPushButton:pressed{background:" + l.bg_pressed +
         ";padding-top:2px;}QPushButton:disabled{background:#33406a;color:#8994b2;}";
}

// Folds nine states into four badges. Both error states, UNKNOWN and UNAUTHORIZED count as
// offline, and so would a new state without its own case.
BadgeLook badge_look(VpnState s) {
  switch (s) {
    case S::CONNECTED:
      return {QT_TRANSLATE_NOOP("Zt", "●  在线"), "#25d680", "#123f3a"};
    case S::CONNECTING:
    case S::RECONNECTING:
      return {QT_TRANSLATE_NOOP("Zt", "●  连接中"), "#ffb020", "#2a2410"};
    case S::DISCONNECTING:
      return {QT_TRANSLATE_NOOP("Zt", "●  断开中"), "#ffb020", "#2a2410"};
    default:
      return {QT_TRANSLATE_NOOP("Zt", "●  离线"), "#aab4c5", "#222936"};
  }
}

std::string badge_style(const BadgeLook& b) {
  // The font is part of the sheet: the window's sheet would otherwise override the badge's own font.
  return std::string("QLabel{color:") + b.colour + ";background:" + b.background +
         ";border-radius:14px;padding:8px 13px;font-family:'Segoe UI';font-size:10pt;font-weight:bold;}";
}

VpnStateMachine::VpnStateMachine(std::function<void(const std::string&)> on_illegal)
    : _on_illegal(std::move(on_illegal)) {}

// On a fresh machine set(CONNECTED, false) reports "UNKNOWN -> CONNECTED", returns false and
// leaves the state alone; with force it succeeds and nothing is reported. The callback runs while
// the old state is still in place.
bool VpnStateMachine::set(VpnState next, bool force) {
  if (!force && !is_legal_transition(_state, next)) {
    if (_on_illegal) {
      _on_illegal(std::string("忽略非法状态转换: ") + state_name(_state) + " -> " + state_name(next));
    }
    return false;
  }
  _state = next;
  return true;
}

}  // namespace zdesk
