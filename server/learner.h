// The game port learner's process-wide records. Everything here lives under the learner lock; a
// status call copies what it needs and never holds the lock across anything else.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zt {

struct learnerState {
  std::mutex mu;                           // the learner lock
  std::map<int, int> portCycles;           // port -> cycles in which it was seen
  std::map<int, std::string> portProcess;  // port -> first process name seen with it
  std::set<int> sessionReported;           // reported in this learner session; never reported again
  std::set<int> reportedPorts;             // reported since the last successful start ("ports_reported")
  std::vector<std::string> gamesRunning;   // launchers found running in the last cycle, sorted
};

// The one process-wide instance, created empty at start-up.
learnerState& learner();

// Copy of the running-launcher list; empty before the learner has ever run.
std::vector<std::string> gamesRunningCopy();
// Number of ports reported since the last successful start.
std::size_t reportedCount();
// Empties the reported-port set and returns how many it held.
std::size_t clearReportedPorts();

}  // namespace zt
