// The slots of the session sequences and their implementations in this build.
#include "session/hooks.h"

#include "monitor/health.h"
#include "monitor/learner.h"
#include "monitor/watchdog.h"
#include "platform/procattr.h"
#include "platform/runner.h"
#include "tunnel/kerneltun.h"

namespace zt {

namespace {

sessionHooks defaultHooks() {
  sessionHooks h;
  h.tunSupported = [] { return windowsBuild() || mayChangeRoutes(); };
  h.adminRequired = windowsBuild;
  h.isAdmin = isAdminImpl;
  h.useKernelTunnel = useKernelTunnel;
  h.installKernelTunnel = installKernelTunnel;
  h.kernelTunnelIface = kernelTunnelIface;
  h.uninstallKernelTunnel = uninstallKernelTunnel;
  h.ensureTempGone = ensureTempGone;
  h.loadKey = loadOrCreateKey;
  h.wgCleanupAll = wgCleanupAll;
  h.cleanupStaleTun = cleanupStaleTun;
  h.startPortLearner = startPortLearner;
  h.stopPortLearner = stopPortLearner;
  h.stopHealthMonitor = [] {
    stopHealthMonitor();
    auto deadline = HealthClock::now() + loopJoinBound;
    joinWatchdog(deadline);
    joinPortLearner(deadline);
  };
  h.probeHealthNow = probeHealthNow;
  return h;
}

}  // namespace

sessionHooks& hooks() {
  // Built on first use, which C++ makes safe between threads. Later assignments to a slot have no
  // such guard, so replace slots while no sequence is running.
  static sessionHooks h = defaultHooks();
  return h;
}

// Assigns into the existing object, so references taken from hooks() stay valid and see the
// restored slots.
void resetSessionHooks() { hooks() = defaultHooks(); }

}  // namespace zt
