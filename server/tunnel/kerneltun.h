// Kernel-tunnel mode: an operating-system WireGuard tunnel "ztrail0" installed through WireGuard for
// Windows' tunnel service, with a host route that keeps the relay reachable outside it. The record lives
// under the kernel tunnel lock, held across a whole install or uninstall; only the log lock is taken
// inside it. Every program runs through the shared command runner.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/runner.h"
#include "tunnel/hostroute.h"
#include "tunnel/tunnel.h"

namespace zt {

inline constexpr const char* kernelIfaceName = ownWgInterface;
inline constexpr const char* kernelTempPrefix = "ztrail";
inline constexpr std::chrono::seconds wgExeTimeout{15};

// "ZT_TUNNEL", trimmed, equals "kernel" ignoring case; read at each call.
bool useKernelTunnel();
// Installs the tunnel (once; a second call while installed succeeds at once): (success, message).
std::pair<bool, std::string> installKernelTunnel(const wgConfig& params, const std::string& privateKey);
// Removes the tunnel and the host route; the record is cleared even when a step fails.
void uninstallKernelTunnel();
// "ztrail0" while installed, else empty.
std::string kernelTunnelIface();
// True when no temporary directory of an install is left in the temporary location.
bool ensureTempGone();

// Helpers, exposed for their tests.
// The temporary location: "TMPDIR", else the system's ("/tmp" on Unix).
std::filesystem::path kernelTempRoot();
// "wireguard.exe" in the run directory, else the first one on the search path; empty when none.
std::string findWgExe();
// "sc.exe query WireGuardTunnel" mentions a service state.
bool wgServiceInstalled();
// Runs a WireGuard program hidden with a time-out, like the shared runner.
cmdResult runWg(std::chrono::milliseconds timeout, const std::string& program, const std::vector<std::string>& args);
// A literal address in canonical form, else the first IPv4 address (mapped IPv6 counts) of a lookup.
Result<std::string> resolveHost(const std::string& host);
// The address a lookup's answer (texts, in order) yields: first IPv4 (mapped IPv6 written as IPv4), else
// the first of any kind; "没有解析到地址" when empty.
Result<std::string> pickAddress(const std::vector<std::string>& answer);
// The tunnel file's text (WireGuard's INI form). Holds the private key: never log it.
std::string renderWgConf(const std::string& privateKey, const wgConfig& params, const std::string& peerPublicKey);

}  // namespace zt
