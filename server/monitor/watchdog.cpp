// Other WireGuard interfaces than ours (a user's own VPN) are never looked at.
#include "monitor/watchdog.h"

#include <fmt/format.h>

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
    tunnelLock lk;
    setWG(false, "死隧道已自动拆除");
  }
  setHealth({.State = "down", .Reason = "隧道已断开并自动拆除, 游戏流量当前直连。"});
}

void runWatchLoop(const std::function<std::shared_ptr<stopSignal>()>& signal, loopClock& clock,
                  const std::function<void()>& check) {
  runTickerLoop(signal, clock, healthPeriod, "[WATCH] 监控 panic: ", check);
}

namespace {

backgroundLoop watchdogLoop;

}  // namespace

void startWatchdog() {
  auto sig = healthStopSignal();
  if (sig && sig->closed()) return;
  watchdogLoop.start([](const std::shared_ptr<stopSignal>& own) {
    // The loop's own signal closes on a stop request; until then it follows the health stop signal, read
    // anew before each wait so that one created after the loop began is honoured.
    runWatchLoop([&own] { return own->closed() ? own : healthStopSignal(); }, realLoopClock(), [] { watchCheck(); });
  });
}

void joinWatchdog(HealthClock::time_point deadline) { watchdogLoop.stop(deadline); }

}  // namespace zt
