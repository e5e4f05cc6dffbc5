// The slots of the session sequences and their implementations in this build.
//
// Several slots still hold stand-ins because the modules that own the real operations are being built:
//   kerneltun  -> useKernelTunnel, installKernelTunnel, kernelTunnelIface, uninstallKernelTunnel,
//                 ensureTempGone
//   sysinfo    -> isAdmin (isAdminImpl), wgCleanupAll, cleanupStaleTun
//   learner    -> startPortLearner, stopPortLearner (the learner stop signal)
//   health     -> stopHealthMonitor
// Each stand-in does nothing it does not say: none of them changes the machine. When a module lands,
// its function replaces the stand-in in defaultHooks() and the stand-in is deleted.
#include "session_hooks.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace zt {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

bool onSearchPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / program, ec)) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

namespace standin {

// The administrator test is only asked where a start needs it (Windows).
bool isAdmin() { return false; }
// Kernel mode is a Windows path; without its installer it is never chosen.
bool useKernelTunnel() { return false; }
std::pair<bool, std::string> installKernelTunnel(const wgConfig&, const std::string&) {
  return {false, "内核态隧道未接入本构建"};
}
std::string kernelTunnelIface() { return ""; }
void uninstallKernelTunnel() {}
// Nothing was installed, so nothing can be left in the temporary directory.
bool ensureTempGone() { return true; }
// Removes nothing: reports only whether the WireGuard tool is there.
nlohmann::json wgCleanupAll() { return {{"wg_installed", onSearchPath("wg")}, {"interfaces_removed", 0}}; }
// Disables nothing.
bool cleanupStaleTun() { return false; }
// The learner only runs where a TUN inbound captures traffic; the split mode of this build has none.
void startPortLearner(const nlohmann::json&, const std::set<std::string>&) {}
void stopPortLearner() {}
void stopHealthMonitor() {}

}  // namespace standin

sessionHooks defaultHooks() {
  sessionHooks h;
  h.tunSupported = [] { return kWindows; };
  h.adminRequired = [] { return kWindows; };
  h.isAdmin = standin::isAdmin;
  h.useKernelTunnel = standin::useKernelTunnel;
  h.installKernelTunnel = standin::installKernelTunnel;
  h.kernelTunnelIface = standin::kernelTunnelIface;
  h.uninstallKernelTunnel = standin::uninstallKernelTunnel;
  h.ensureTempGone = standin::ensureTempGone;
  h.loadKey = loadOrCreateKey;
  h.wgCleanupAll = standin::wgCleanupAll;
  h.cleanupStaleTun = standin::cleanupStaleTun;
  h.startPortLearner = standin::startPortLearner;
  h.stopPortLearner = standin::stopPortLearner;
  h.stopHealthMonitor = standin::stopHealthMonitor;
  return h;
}

}  // namespace

sessionHooks& hooks() {
  static sessionHooks h = defaultHooks();
  return h;
}

void resetSessionHooks() { hooks() = defaultHooks(); }

}  // namespace zt
