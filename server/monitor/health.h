// Tunnel health: the probe loop that refreshes the snapshot every 15 s, the snapshot the status call
// reports, the engine delay probe, the local proxy probe with the loop that keeps its last answer, and the
// direct reachability check. The snapshot lives under the health lock, held only to copy fields; nothing
// else is locked inside it except the log lock. A cycle reads the tunnel state through its own lock, never
// while holding the health lock. The status call only reads what the loops stored: it never waits on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "monitor/loop.h"

namespace zt {

// Public HTTP 204 checks and the engine's fixed local addresses (they match the engine template).
inline constexpr const char* healthProbeURL = ZT_PROBE_URL;
inline constexpr const char* fallbackProbeURL = ZT_FALLBACK_PROBE_URL;
// What the delay probe fetches through the tunnel's outbounds: the probe URL, unless the build names a
// page served behind the tunnel (the demo's and the tests' relay, which no loopback URL reaches).
inline constexpr const char* tunnelProbeURL = ZT_TUNNEL_PROBE_URL[0] != '\0' ? ZT_TUNNEL_PROBE_URL : ZT_PROBE_URL;
inline constexpr const char* clashAPIBase = "http://127.0.0.1:9090";
inline constexpr std::uint16_t mixedProxyPort = 2080;

// A snapshot older than this is handed out as a stale, zeroed copy.
inline constexpr std::chrono::seconds healthStaleAfter{45};
inline constexpr std::chrono::seconds healthPeriod{15};
// A ready tunnel whose probe still fails after this long is reported down with the UDP message.
inline constexpr std::chrono::seconds handshakeGiveUp{90};

struct healthSnapshot {
  bool OK = false;
  std::int64_t DelayMS = 0;
  bool Stale = false;
  std::string State;  // "up", "pending", "down"; empty in a stale copy
  std::string Reason;
  double ElapsedSec = 0;
  std::optional<HealthClock::time_point> checked;  // when stored; none before the first probe
};

// Stores the snapshot's fields and stamps `checked` with `now`.
void setHealth(const healthSnapshot& s, HealthClock::time_point now = HealthClock::now());
// A copy of the stored snapshot, or a stale zeroed one when none was stored or it is over 45 s old.
healthSnapshot currentHealth(HealthClock::time_point now = HealthClock::now());

// True when the engine's mixed inbound on 127.0.0.1:`port` answers at least one byte to a proxy GET of
// the probe URL within `timeout` (connect, then the rest of the exchange, each bounded by it).
bool proxyOK(std::chrono::milliseconds timeout, std::uint16_t port = mixedProxyPort);

struct probeResult {
  bool ok = false;
  std::int64_t delayMS = 0;
};
// Asks the engine's control API how long a request through outbound `tag` takes (engine time-out in ms).
probeResult channelHealthy(const std::string& tag, int timeoutMS, const std::string& apiBase = clashAPIBase,
                           const std::string& probeURL = healthProbeURL);
// The delay-probe URL for `tag`, escaped the way the engine's API expects.
std::string delayURL(const std::string& apiBase, const std::string& tag, int timeoutMS, const std::string& probeURL);

// Plain reachability without the engine: the probe URL, then the fallback, each within 4 s.
bool internetOK(const std::string& primary = healthProbeURL, const std::string& fallback = fallbackProbeURL);

// One probe cycle: reads the tunnel state, probes the chosen outbound, stores the snapshot.
using probeFn = std::function<probeResult(const std::string& tag)>;
void refreshHealth(const probeFn& probe = {}, HealthClock::time_point now = HealthClock::now());

// Runs `cycle` at once and then 15 s after each cycle ended (at once when woken), until `sig` closes.
// Each cycle is guarded: a failure is logged as "[HEALTH] 探测 panic: %v" and the loop goes on.
void runHealthLoop(stopSignal& sig, loopClock& clock, const std::function<void()>& cycle);

// The local proxy probe runs in the background so that the status call reads its last answer and never
// waits on the engine: at the monitor's start, a few seconds after each probe ended, and at once after the
// engine started or stopped.
inline constexpr std::chrono::seconds proxyProbePeriod{5};
inline constexpr std::chrono::seconds proxyProbeTimeout{3};
// The last answer of the local proxy probe; false before the first.
bool proxyAnswered();
// Probes with `probe` at once, then proxyProbePeriod after each probe ended or at once when woken, until
// `sig` closes; each answer is stored for proxyAnswered.
void runProxyProbeLoop(stopSignal& sig, loopClock& clock, const std::function<bool()>& probe);
// Starts the proxy probe loop on its own thread unless one runs (the monitor's start passes the real
// clock and proxyOK); stopProxyProbe ends it and waits for it.
void startProxyProbe(loopClock& clock, std::function<bool()> probe);
void stopProxyProbe();
// Asks the running proxy probe loop for a probe now (the engine has just started or stopped); returns at once.
void probeProxyNow();

// Memory at rest: bursts of engine connections leave their freed buffers in the allocator. A beat that
// finds the process nearly idle (under 2 % of one core since the previous beat) right after a busier
// stretch hands them back to the OS, once per quiet spell.
class restWatch {
 public:
  // True when this beat is the first quiet one after a busy stretch (or the first beat of all).
  bool quietAfterBusy(HealthClock::time_point now, std::chrono::duration<double> cpu);

 private:
  std::optional<HealthClock::time_point> lastAt_;
  std::chrono::duration<double> lastCpu_{};
  bool busy_ = true;
};
inline constexpr double restCpuShare = 0.02;

// Marks a ready tunnel pending and asks the probe loop for a cycle now, beside its beat: a start or
// repair that changed the tunnel must not leave the previous snapshot in the status for a whole period.
// Returns at once.
void probeHealthNow();
// Starts the probe loop and the proxy probe loop once per process; never again after stopHealthMonitor.
void startHealthMonitor();
// Closes the health stop signal, which ends the probe loops and the watchdog, and waits for the probe
// loops to end (a cycle stuck in a request past loopJoinBound is left to end with the process). A
// monitor never started stays unstarted.
void stopHealthMonitor();
// How long a quit waits for a background loop's cycle to end.
inline constexpr std::chrono::seconds loopJoinBound{3};

// The shared stop signal of the probe loop and the watchdog; empty before the first start.
std::shared_ptr<stopSignal> healthStopSignal();

}  // namespace zt
