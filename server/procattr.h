// Starting a helper program the way the backend's command runner needs it on each platform: no window
// on Windows, standard output and standard error gathered into one buffer, killed at the time-out and
// reaped. Standard library only, so the Windows file can include it beside <windows.h>.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zt {

struct procOutcome {
  bool started = false;  // false: startError says why; nothing ran
  std::string startError;
  std::string output;     // standard output and standard error as they arrived
  bool timedOut = false;  // killed at the time-out (and reaped)
  bool signaled = false;  // ended by a signal other than the time-out's kill
  int exitCode = 0;       // exit status, or the signal number when signaled
};

// Runs `program` (looked up on the search path) with `args`; a zero time-out waits without limit.
procOutcome runProcessHidden(std::chrono::milliseconds timeout, const std::string& program,
                             const std::vector<std::string>& args);

// Whether this process runs with administrator rights (always false where no such notion applies).
bool processIsAdmin();

}  // namespace zt
