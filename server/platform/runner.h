// The backend's shared command runner and administrator test, each reached through a replaceable
// process-wide slot so that every Windows or macOS command's logic runs and is tested anywhere with a
// fake runner. Slots are replaced only while no background task uses them (start-up, tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/netif.h"

namespace zt {

// What one command run gives: its combined output and, when it failed, why.
struct cmdResult {
  std::string output;
  std::optional<Error> err;  // start error, "exit status %d", or "超时 %ds: %s"
  bool ok() const { return !err.has_value(); }
};

// A zero time-out waits without limit (the route and service queries of the kernel tunnel).
using runnerFn = std::function<cmdResult(std::chrono::milliseconds timeout, const std::string& program,
                                         const std::vector<std::string>& args)>;

// Removes the routes and rules the engine's TUN marks as its own (a crashed engine's leftovers, or a
// running one's when the watchdog tears it down): how many, or why not.
using routeCleanupFn = std::function<std::pair<int, std::string>()>;

// Whether a network adapter of that name exists: nothing when the system cannot tell.
using adapterPresentFn = std::function<std::optional<bool>(const std::string& name)>;

// The slots; assign to replace, assign the defaults below to restore.
runnerFn& runHiddenSlot();
std::function<bool()>& isAdminSlot();
routeCleanupFn& tunRouteCleanupSlot();
adapterPresentFn& adapterPresentSlot();

// Runs a program hidden, its output and error streams in one buffer. A non-zero exit is an error (the
// output is kept); at the time-out the child is killed and reaped and the output so far comes back
// with "超时 %ds: %s"; a program that cannot start gives empty output and the start error.
cmdResult runHidden(std::chrono::milliseconds timeout, const std::string& program,
                    const std::vector<std::string>& args);
// Whether the backend runs with administrator rights; false on Linux and macOS.
bool isAdminImpl();

// The platform implementations the slots hold at start-up.
cmdResult defaultRunHidden(std::chrono::milliseconds timeout, const std::string& program,
                           const std::vector<std::string>& args);
bool defaultIsAdmin();
std::pair<int, std::string> defaultTunRouteCleanup();

// Splits at line feeds; a carriage return before the feed is dropped.
std::vector<std::string> splitLines(const std::string& text);

inline constexpr std::chrono::seconds wgTimeout{5};
inline constexpr std::chrono::seconds netshTimeout{10};

// The one WireGuard interface this product creates (the kernel tunnel's). The watchdog and the repair
// query and reset it alone: any other interface belongs to the user (their own VPN) and is never touched.
inline constexpr const char* ownWgInterface = "ztrail0";
// "wg set … private-key" reads the key from a file and removes it when the file is empty; a word such
// as "none" is taken for a file name and the command fails.
#ifdef _WIN32
inline constexpr const char* emptyKeyFile = "NUL";
#else
inline constexpr const char* emptyKeyFile = "/dev/null";
#endif

// The WireGuard command-line tool answers "wg --version".
bool wgToolInstalled();
// "wg show interfaces" lists our interface.
bool wgOwnInterfacePresent();
// (age in seconds, found) from the latest handshake lines of "wg show ztrail0".
std::pair<std::int64_t, bool> wgHandshakeAge();
// The same over a captured output (first line with a value wins; only its first number and unit count).
std::pair<std::int64_t, bool> parseHandshakeAge(const std::string& output);
// Releases the listen port and drops the private key of our interface when "wg show interfaces" lists
// it: {"wg_installed", "interfaces_removed"}, the count 1 only when both commands succeeded.
nlohmann::json wgCleanupAll();
// Removes the engine's marked TUN routes and rules and disables its stale TUN adapter "zd-tun" (Windows),
// only when the adapter exists or the system cannot tell; true when a route was removed or the adapter
// could be disabled.
bool cleanupStaleTun();
// Removes the routes and rules that carry the engine's TUN marker (through tunRouteCleanupSlot) and
// logs what it did: how many went, or -1 when the removal failed.
int removeTunRouteLeftovers();
// Whether this process may change routes (Linux: CAP_NET_ADMIN in the effective set, as root has it),
// read from the text of /proc/self/status; false where there is no such file.
bool mayChangeRoutes();
bool statusHasNetAdmin(const std::string& procStatus);

}  // namespace zt
