// The slots of the session sequences and their implementations in this build.
//
// Some slots still hold stand-ins because the module that owns the real operations is being built:
//   kerneltun  -> useKernelTunnel, installKernelTunnel, kernelTunnelIface, uninstallKernelTunnel,
//                 ensureTempGone
// Each stand-in does nothing it does not say: none of them changes the machine. When a module lands,
// its function replaces the stand-in in defaultHooks() and the stand-in is deleted.
#include "session_hooks.h"

#include "health.h"
#include "learner.h"
#include "sysinfo.h"

namespace zt {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

namespace standin {

// Kernel mode is a Windows path; without its installer it is never chosen.
bool useKernelTunnel() { return false; }
std::pair<bool, std::string> installKernelTunnel(const wgConfig&, const std::string&) {
  return {false, "内核态隧道未接入本构建"};
}
std::string kernelTunnelIface() { return ""; }
void uninstallKernelTunnel() {}
// Nothing was installed, so nothing can be left in the temporary directory.
bool ensureTempGone() { return true; }

}  // namespace standin

sessionHooks defaultHooks() {
  sessionHooks h;
  h.tunSupported = [] { return kWindows; };
  h.adminRequired = [] { return kWindows; };
  h.isAdmin = isAdminImpl;
  h.useKernelTunnel = standin::useKernelTunnel;
  h.installKernelTunnel = standin::installKernelTunnel;
  h.kernelTunnelIface = standin::kernelTunnelIface;
  h.uninstallKernelTunnel = standin::uninstallKernelTunnel;
  h.ensureTempGone = standin::ensureTempGone;
  h.loadKey = loadOrCreateKey;
  h.wgCleanupAll = wgCleanupAll;
  h.cleanupStaleTun = cleanupStaleTun;
  h.startPortLearner = startPortLearner;
  h.stopPortLearner = stopPortLearner;
  h.stopHealthMonitor = stopHealthMonitor;
  return h;
}

}  // namespace

sessionHooks& hooks() {
  static sessionHooks h = defaultHooks();
  return h;
}

void resetSessionHooks() { hooks() = defaultHooks(); }

}  // namespace zt
