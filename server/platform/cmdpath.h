// Where a Windows helper the backend starts lives. The backend names its helpers bare ("route.exe",
// "netsh", "wg"); started that way, the program's folder, the current folder or PATH could supply an
// impostor that would then run with the backend's administrator rights. Standard library only, so the
// Windows file can include it beside <windows.h>.
#pragma once

#include <string>

namespace zt {

struct windowsFolders {
  std::string system;        // GetSystemDirectoryW, e.g. "C:\Windows\System32"
  std::string programFiles;  // the Program Files known folder (WireGuard installs under it)
};

// The full path to start for `program`: a known system command under the system folder, PowerShell in its
// folder there, wg/wireguard in WireGuard's install folder, an absolute path as given. Empty for any other
// name (or when the folder it belongs in is unknown): such a program is not started at all.
std::string windowsCommandPath(const std::string& program, const windowsFolders& folders);

}  // namespace zt
