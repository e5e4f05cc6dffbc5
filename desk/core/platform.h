// Thin operating-system layer of the client, std-only so that the Windows files compile on their own.
// One implementation per platform: *_windows.cpp, or *_default.cpp for everything else.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace desk::os {

// True only on Windows: the full mode needs a TUN device that only the Windows backend builds.
bool is_windows();
// True only on macOS, where the system proxy is switched through networksetup.
bool is_macos();
// The platform's name for log lines ("Windows", "Darwin", "Linux", ...).
std::string platform_name();

// Claims "Local\Zintrail.ClientSingleton" on Windows; false only when another client holds it. Elsewhere
// always true: the caller claims a lock file in the data directory (see files.h).
bool claim_single_instance();

// Windows IsUserAnAdmin; false on any failure and on other platforms.
bool is_admin();

// Starts the backend executable without waiting for it: Windows "runas" (elevated, hidden) with a direct
// CREATE_NO_WINDOW start as fallback; elsewhere detached and unelevated, stdio on the null device, other
// descriptors closed. `args` follow the program name. Returns whether a start was issued.
bool start_backend(const std::string& exe_utf8, const std::vector<std::string>& args = {});

struct HiddenRun {
  int exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs argv (no shell) with the given creation flags and optional time-out in seconds; nothing when the
// program is missing, times out, or the platform takes no creation flags (everything but Windows).
std::optional<HiddenRun> run_hidden(const std::vector<std::string>& argv, std::optional<double> timeout_s,
                                    unsigned creation_flags);

// The proxy values of HKCU\...\Internet Settings; an absent member is an absent registry value.
struct WindowsProxyValues {
  std::optional<long long> enable;    // ProxyEnable (REG_DWORD)
  std::optional<std::string> server;  // ProxyServer (REG_SZ)
  std::optional<std::string> bypass;  // ProxyOverride (REG_SZ)
};
// Reads the three values; false with `error` when the key cannot be opened (always false off Windows).
bool read_windows_proxy_values(WindowsProxyValues& out, std::string& error);
// Writes the three values, deleting absent ones, then tells WinINet (settings changed, refresh); false with
// `error` on a registry failure (always false off Windows).
bool write_windows_proxy_values(const WindowsProxyValues& values, std::string& error);

}  // namespace desk::os
