// Tunnel health: the probe loop that refreshes the snapshot every 15 s, the snapshot the status call
// reports, the engine delay probe, the local proxy probe and the direct reachability check. The snapshot
// lives under the health lock, held only to copy fields; nothing else is locked inside it except the
// log lock. A cycle reads the tunnel state through its own lock, never while holding the health lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zt {

using HealthClock = std::chrono::steady_clock;

// Public HTTP 204 checks and the engine's fixed local addresses (they match the engine template).
inline constexpr const char* healthProbeURL = ZT_PROBE_URL;
inline constexpr const char* fallbackProbeURL = ZT_FALLBACK_PROBE_URL;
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

// A one-shot signal: closed once, waited on with a deadline.
class stopSignal {
 public:
  void close();
  bool closed() const;
  // Waits until the signal closes or `deadline` passes; true when closed.
  bool waitUntil(HealthClock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The time source of the background loops; tests move a fake one instead of sleeping.
struct loopClock {
  virtual ~loopClock() = default;
  virtual HealthClock::time_point now() = 0;
  // Waits on `sig` until `deadline`; true when the signal closed.
  virtual bool waitUntil(stopSignal& sig, HealthClock::time_point deadline) = 0;
};
loopClock& realLoopClock();

// Runs `cycle` at once and then 15 s after each cycle ended, until `sig` closes. Each cycle is guarded.
void runHealthLoop(stopSignal& sig, loopClock& clock, const std::function<void()>& cycle);
// Runs `cycle` under the guard that logs "[HEALTH] 探测 panic: %v" and swallows the failure.
void guardedCycle(const char* panicPrefix, const std::function<void()>& cycle);

// One guarded probe cycle on a task of its own, beside the loop's beat: a start or repair that changed the
// tunnel must not leave the previous snapshot in the status for up to a whole period.
void probeHealthNow();
// Starts the probe loop once per process; never again after stopHealthMonitor.
void startHealthMonitor();
// Ends the probe loop and the watchdog; a monitor never started stays unstarted.
void stopHealthMonitor();
// A ticker loop: `tick` runs `period` after the start and on every tick after that, keeping at most one
// due tick while a run overruns, until the signal that `signal` returns at each wait closes. Each run is
// guarded, a failure logged with `panicPrefix`.
void runTickerLoop(const std::function<std::shared_ptr<stopSignal>()>& signal, loopClock& clock,
                   std::chrono::seconds period, const char* panicPrefix, const std::function<void()>& tick);

// Starts the dead-tunnel watchdog unless the health stop signal is already closed.
void startWatchdog();
// One watchdog check; `internet` stands in for internetOK (tests).
void watchCheck(const std::function<bool()>& internet = {});
// Checks 15 s after the start and on every 15 s tick after that (at most one due tick is kept), until
// the signal that `signal` returns at each wait closes. Each check is guarded.
void runWatchLoop(const std::function<std::shared_ptr<stopSignal>()>& signal, loopClock& clock,
                  const std::function<void()>& check);

// The shared stop signal of the probe loop and the watchdog; empty before the first start.
std::shared_ptr<stopSignal> healthStopSignal();

}  // namespace zt
