// The client's connection state machine: nine states, the transitions the window may make without force, and
// what each state looks like. Plain data and a plain class, so it is tested without widgets.
#pragma once

#include <functional>
#include <string>

namespace zdesk {

enum class VpnState {
  DISCONNECTED,
  CONNECTING,
  CONNECTED,
  DISCONNECTING,
  RECONNECTING,
  CONNECTION_FAILED,
  DISCONNECT_ERROR,
  UNKNOWN,
  UNAUTHORIZED,
};

// The state's own name, e.g. "CONNECTION_FAILED".
const char* state_name(VpnState s);

// Whether an unforced change from `from` to `to` is allowed.
bool is_legal_transition(VpnState from, VpnState to);

// What a state shows in the status line, on the main button and in the online badge.
struct StateLook {
  const char* status_text;
  const char* status_colour;
  const char* button_text;   // the button's logical text
  const char* button_shown;  // the short text it shows
  const char* bg_normal;
  const char* bg_hover;
  const char* bg_pressed;
};
StateLook state_look(VpnState s);

// The main button's style sheet for a state's colours.
std::string button_style(const StateLook& look);

struct BadgeLook {
  const char* text;
  const char* colour;
  const char* background;
};
BadgeLook badge_look(VpnState s);
std::string badge_style(const BadgeLook& look);

// Holds the current state and applies the transition table. `on_illegal` receives the log line of a refused change.
class VpnStateMachine {
 public:
  explicit VpnStateMachine(std::function<void(const std::string&)> on_illegal = {});

  VpnState state() const { return _state; }
  // Returns false (and reports the refusal) when an unforced change is not in the table.
  bool set(VpnState next, bool force);

 private:
  VpnState _state = VpnState::UNKNOWN;
  std::function<void(const std::string&)> _on_illegal;
};

}  // namespace zdesk
