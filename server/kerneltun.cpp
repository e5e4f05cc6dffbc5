/*
 * Reads the tunnel mode from the environment and keeps one process-wide tunnel record, whose
 * interface name is copied out under its lock.
 */
#include "kerneltun.h"

#include <cstdlib>
#include <mutex>

#include "config.h"
#include "sysinfo.h"

namespace zt {

namespace {

struct kernelTunnelState {
  std::mutex mu;  // the kernel tunnel lock
  bool installed = false;
  std::string iface;
  bool routeAdded = false;
  std::string routedIP;
};

kernelTunnelState& ktun() {
  static kernelTunnelState s;
  return s;
}

}  // namespace

bool useKernelTunnel() {
  const char* v = std::getenv("ZT_TUNNEL");
  // An unset variable yields null, so v is tested before a string is built from it.
  return v && lowerName(trimSpace(v)) == "kernel";
}

std::string kernelTunnelIface() {
  std::lock_guard lk(ktun().mu);
  return ktun().iface;
}

}  // namespace zt
