// What the start, stop, quit and repair sequences need from the kernel tunnel, the watchdog's clean-ups,
// the port learner, the health monitor and the platform. Each is a replaceable process-wide slot: the
// sequences read the slot at every use, so tests stand in for paths that only run on Windows (kernel
// tunnel, administrator test) and for clean-ups that would touch this machine's interfaces.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "error.h"
#include "tunnel/key.h"
#include "tunnel/tunnel.h"

namespace zt {

struct sessionHooks {
  std::function<bool()> tunSupported;   // a TUN inbound can be built here (full mode)
  std::function<bool()> adminRequired;  // a start needs administrator rights here
  std::function<bool()> isAdmin;
  std::function<bool()> useKernelTunnel;
  // (success, message)
  std::function<std::pair<bool, std::string>(const wgConfig&, const std::string& privateKey)> installKernelTunnel;
  std::function<std::string()> kernelTunnelIface;
  std::function<void()> uninstallKernelTunnel;
  std::function<bool()> ensureTempGone;  // true when no temporary leftover of the install remains
  std::function<Result<wgKey>()> loadKey;
  std::function<nlohmann::json()> wgCleanupAll;  // {"wg_installed", "interfaces_removed"}
  std::function<bool()> cleanupStaleTun;
  std::function<void(const nlohmann::json& doc, const std::set<std::string>& games)> startPortLearner;
  std::function<void()> stopPortLearner;    // gives the learner's one-shot stop signal
  std::function<void()> stopHealthMonitor;  // the quit's end of every background loop, waited for (bounded)
  std::function<void()> probeHealthNow;     // returns at once; the probe stores its snapshot when done
};

// The process-wide slots, filled with this build's implementations.
sessionHooks& hooks();
// Puts every slot back to this build's implementation.
void resetSessionHooks();

}  // namespace zt
