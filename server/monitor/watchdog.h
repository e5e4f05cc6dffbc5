// The dead-tunnel watchdog: every 15 s, when the handshake of our kernel tunnel's WireGuard interface is
// stale and the internet is not reachable directly, it neutralises that interface and the engine's stale
// TUN adapter so the machine gets its network back. It ends with the health monitor's stop signal.
#pragma once

#include <functional>
#include <memory>

#include "monitor/loop.h"

namespace zt {

// Starts the dead-tunnel watchdog on its own thread unless the health stop signal is already closed.
void startWatchdog();
// Waits for the watchdog loop to end after the health stop signal closed, at most until `deadline`.
void joinWatchdog(HealthClock::time_point deadline);
// One watchdog check; `internet` stands in for internetOK (tests).
void watchCheck(const std::function<bool()>& internet = {});
// Checks 15 s after the start and on every 15 s tick after that (at most one due tick is kept), until
// the signal that `signal` returns at each wait closes. Each check is guarded.
void runWatchLoop(const std::function<std::shared_ptr<stopSignal>()>& signal, loopClock& clock,
                  const std::function<void()>& check);

}  // namespace zt
