/*
 * Maps a helper's name to the one full path it may be started from, by string work alone: the disk
 * is not consulted, so the path returned may not exist. Absolute input passes through first, any
 * other name holding a separator or colon is refused, and what remains is normalised and matched
 * against fixed lists.
 */
#include "platform/cmdpath.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace zt {

namespace {

// The system commands the backend and its session steps run.
constexpr std::array<std::string_view, 8> kSystemCommands{"route",    "netsh",    "sc",  "tasklist",
                                                          "taskkill", "ipconfig", "reg", "ping"};
constexpr std::array<std::string_view, 2> kWireGuardCommands{"wg", "wireguard"};

// The separator after the colon is required: "C:route.exe" is relative to the drive's current
// folder, fails here, and is then refused for its colon.
bool driveAbsolute(const std::string& p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

// "\\server\share\..." and "\\?\C:\..." forms.
bool uncAbsolute(const std::string& p) { return p.size() >= 3 && p[0] == '\\' && p[1] == '\\'; }

// Trailing separators go first, so "C:\Windows\" and "C:\Windows" give the same result.
std::string joinWin(std::string dir, std::string_view rest) {
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir + "\\" + std::string(rest);
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string windowsCommandPath(const std::string& program, const windowsFolders& folders) {
  if (driveAbsolute(program) || uncAbsolute(program)) return program;
  // Relative paths ("bin\route.exe", "./x") would resolve against wherever the process stands.
  if (program.find_first_of("\\/:") != std::string::npos) return "";
  std::string name;
  for (char c : program) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "Route.EXE" becomes "route" and ends up as route.exe in the system folder. The length test
  // keeps a bare ".exe" from shrinking to an empty name.
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  if (listed(kSystemCommands, name)) return folders.system.empty() ? "" : joinWin(folders.system, name + ".exe");
  if (name == "powershell")
    return folders.system.empty() ? "" : joinWin(folders.system, "WindowsPowerShell\\v1.0\\powershell.exe");
  if (listed(kWireGuardCommands, name))
    return folders.programFiles.empty() ? "" : joinWin(folders.programFiles, "WireGuard\\" + name + ".exe");
  return "";
}

}  // namespace zt
