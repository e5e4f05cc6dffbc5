// The backend's command line and environment switches, kept apart from main() so that their rules are
// testable without starting a process. Flags follow the conventions of Go's flag package, which the
// client and scripts that start the backend already use: "-name value", "-name=value", a doubled dash
// accepted, boolean flags without a value, parsing ends at the first non-flag argument or at "--".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "settings.h"

namespace zt {

struct commandLine {
  std::string addr = "127.0.0.1:8090";
  bool dumpkey = false;
  bool dumpcfg = false;
  std::string root;
  std::string worker;    // the remote service's base URL instead of the built-in one ("" keeps it)
  bool cleanup = false;  // remove the engine's leftover routes and rules, then exit
  // The Unix socket of the engine's owner helper, which names the programs of other users for process
  // rules where the backend may not read their /proc entries (the packaged service); "" for none.
  std::string ownerHelper;
};

struct parsedCommandLine {
  enum class Outcome { Run, Help, Bad } outcome = Outcome::Run;
  commandLine flags;
  std::string error;  // for Bad: the first line written before the usage
};

// Parses the arguments that follow the program name.
parsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text: every flag with its type, help text and non-empty default.
std::string usageText(const std::string& program);

// Reads ZDESK_LOCAL_CFG (trimmed), ZDESK_SIMULATE ("1" or "true" in any case) and WA_TOKEN (as is)
// through `getenv`, which returns "" for an unset variable.
void readEnvironment(ProcessSettings& s, const std::function<std::string(const char*)>& getenv);

// The directory of the running executable: `exePath` as the system reports it ("" when it cannot),
// made absolute against `startCwd` when relative ("" when that was unreadable); falls back to `argv0`.
std::filesystem::path executableDir(const std::string& exePath, const std::string& startCwd, const std::string& argv0);

}  // namespace zt
