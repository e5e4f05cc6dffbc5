// What the backend's fuzzed parsers call outside themselves. No program ever runs: the command runner's
// slot is set by each target, and the platform runner below answers like a missing program; the
// engine's route clean-up finds nothing, so neither the engine nor a route table is needed. The log
// keeps quiet. The learner's port and name filters accept every port number and every name, so that
// every path of the tool-output parsers is reachable whatever the game list.
#include <corvex/engine.h>

#include <set>
#include <string>
#include <vector>

#include "log.h"
#include "monitor/learner.h"
#include "platform/procattr.h"

namespace zt {

void logWrite(std::string /*message*/) {}

procOutcome runProcessHidden(std::chrono::milliseconds, const std::string& program, const std::vector<std::string>&) {
  procOutcome o;
  o.startError = "exec: \"" + program + "\": not run while fuzzing";
  return o;
}

bool processIsAdmin() { return false; }

const std::vector<std::string> launcherProcs{"steam.exe"};

bool learnablePort(int port) { return port > 0 && port <= 65535; }

bool isListedGame(const std::string& name, const std::set<std::string>&) { return !name.empty(); }

}  // namespace zt

namespace corvex {

Result<int> RemoveLeftoverRoutes() { return 0; }

}  // namespace corvex
