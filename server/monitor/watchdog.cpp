// The dead-tunnel watchdog: every 15 s, when the handshake of our kernel tunnel's WireGuard interface is
// stale and the internet is not reachable directly, it neutralises that interface and the engine's stale
// TUN adapter so the machine gets its network back. Other WireGuard interfaces (a user's own VPN) are
// never looked at. It ends with the health monitor's stop signal.
#include <fmt/format.h>

#include <thread>

#include "log.h"
#include "monitor/health.h"
#include "platform/runner.h"
#include "tunnel/tunnel.h"

namespace zt {

inline constexpr std::int64_t handshakeAliveSec = 180;

void watchCheck(const std::function<bool()>& internet) {
  if (!wgToolInstalled() || !wgOwnInterfacePresent()) return;
  auto [age, found] = wgHandshakeAge();
  if (found && age < handshakeAliveSec) return;
  if (internet ? internet() : internetOK()) return;
  auto [age2, found2] = wgHandshakeAge();
  std::string reason = found2 ? fmt::format("握手已过期 {}s", age2) : std::string("握手从未建立");
  logMsg("[WATCH] 检测到死隧道 ({}) -> 拆除以恢复网络", reason);
  auto res = wgCleanupAll();
  logMsg("[WATCH] 已清理 WireGuard 接口 {} 个", res.value("interfaces_removed", 0));
  if (cleanupStaleTun()) logMsg("[WATCH] 残留 TUN 已停用");
  {
    std::lock_guard lk(tunnel().mu);
    setWG(false, "死隧道已自动拆除");
  }
  setHealth({.State = "down", .Reason = "隧道已断开并自动拆除, 游戏流量当前直连。"});
}

void runTickerLoop(const std::function<std::shared_ptr<stopSignal>()>& signal, loopClock& clock,
                   std::chrono::seconds period, const char* panicPrefix, const std::function<void()>& tick) {
  const auto start = clock.now();
  auto firstTickAfter = [&](HealthClock::time_point t) { return start + ((t - start) / period + 1) * period; };
  stopSignal never;  // waited on while no signal exists yet
  auto next = start + period;
  for (;;) {
    auto sig = signal();
    if (clock.waitUntil(sig ? *sig : never, next)) return;
    auto takenAt = clock.now();
    guardedCycle(panicPrefix, tick);
    auto now = clock.now();
    // A tick that came while this one ran fires at once; the ones after it were dropped.
    auto cadence = firstTickAfter(takenAt);
    next = cadence <= now ? now : cadence;
  }
}

void runWatchLoop(const std::function<std::shared_ptr<stopSignal>()>& signal, loopClock& clock,
                  const std::function<void()>& check) {
  runTickerLoop(signal, clock, healthPeriod, "[WATCH] 监控 panic: ", check);
}

void startWatchdog() {
  auto sig = healthStopSignal();
  if (sig && sig->closed()) return;
  std::thread([] { runWatchLoop(healthStopSignal, realLoopClock(), [] { watchCheck(); }); }).detach();
}

}  // namespace zt
