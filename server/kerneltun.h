// Kernel-tunnel mode: an operating-system WireGuard tunnel "ztrail0" installed through WireGuard for
// Windows' tunnel service, with a host route that keeps the relay reachable outside it. The record lives
// under the kernel tunnel lock, held across a whole install or uninstall; only the log lock is taken
// inside it. Every program runs through the shared command runner.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "tunnel.h"

namespace zt {

inline constexpr const char* kernelIfaceName = "ztrail0";

// "ZT_TUNNEL", trimmed, equals "kernel" ignoring case; read at each call.
bool useKernelTunnel();
// Installs the tunnel (once; a second call while installed succeeds at once): (success, message).
std::pair<bool, std::string> installKernelTunnel(const wgConfig& params, const std::string& privateKey);
// Removes the tunnel and the host route; the record is cleared even when a step fails.
void uninstallKernelTunnel();
// "ztrail0" while installed, else empty.
std::string kernelTunnelIface();
// True when no temporary directory of an install is left in TMPDIR (or /tmp).
bool ensureTempGone();

// Helpers, exposed for their tests.
std::string findWgExe();
bool wgServiceInstalled();
Result<std::string> resolveHost(const std::string& host);
Result<std::string> defaultGateway();
Status addHostRoute(const std::string& address);
Status delHostRoute(const std::string& address);
bool isRouteAlreadyExists(const std::string& output, const std::string& errText);
bool isRouteNotFound(const std::string& output, const std::string& errText);
// The tunnel file's text (WireGuard's INI form). Holds the private key: never log it.
std::string renderWgConf(const std::string& privateKey, const wgConfig& params, const std::string& peerPublicKey);

}  // namespace zt
