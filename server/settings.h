// Process-wide settings of the backend, written once during start-up before any background task
// starts and only read afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace zt {

struct ProcessSettings {
  std::filesystem::path runDir;  // directory of the executable, or the -root flag
  // Where an installed backend finds the read-only template it ships with (empty: nowhere else). A run
  // directory that holds its own template always wins over it.
  std::filesystem::path dataDir;
  std::string localCfgPath;   // ZDESK_LOCAL_CFG: offline test mode when not empty
  bool simulateMode = false;  // ZDESK_SIMULATE
  std::string startupToken;   // WA_TOKEN (a secret: never logged)
  std::string ownerHelper;    // the -owner-helper flag: handed to every engine started
};

// The one process-wide instance.
ProcessSettings& settings();

}  // namespace zt
