// The game port learner: while the engine captures traffic with a TUN inbound it watches which remote
// TCP ports the session's game processes use, reports ports seen in three cycles to the service, and
// records which game launchers run. Its records live under the learner lock, held only for a cycle's
// bookkeeping: the scan, the launcher queries and the report run outside it (the status call reads the
// records and must not wait on a command), and the tunnel state lock is never taken while it is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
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

// Remote ports never learned, and the launcher executables (lower case) never learned and looked for.
extern const std::set<int> ignoredPorts;
extern const std::vector<std::string> launcherProcs;
inline constexpr int ephemeralLow = 49152;
inline constexpr std::chrono::seconds learnPeriod{20};
inline constexpr int learnMinCycles = 3;
inline constexpr std::size_t reportCap = 30;

// The one process-wide instance, created empty at start-up.
learnerState& learner();

// Copy of the running-launcher list; empty before the learner has ever run.
std::vector<std::string> gamesRunningCopy();
// Number of ports reported since the last successful start.
std::size_t reportedCount();
// Empties the reported-port set and returns how many it held.
std::size_t clearReportedPorts();

// Resets the session's counts and starts the learning loop (if none runs) where `doc` has a TUN inbound.
void startPortLearner(const nlohmann::json& doc, const std::set<std::string>& games);
// Gives the running loop's one-shot stop signal and returns at once (no-op when already given or none runs).
void stopPortLearner();
// Gives the stop signal and waits for the loop to end, at most until `deadline` (the quit).
void joinPortLearner(std::chrono::steady_clock::time_point deadline);

// The two observations of a cycle. The slot holds this platform's queries (set once at start-up;
// tests replace it while no learning loop runs).
struct learnerQueries {
  std::function<std::map<int, std::string>(const std::set<std::string>& games)> scan;
  std::function<std::vector<std::string>()> running;
};
learnerQueries& learnerQuerySlot();
// Linux reads /proc; elsewhere the Windows commands run (and find nothing where they do not exist).
learnerQueries platformLearnerQueries();

// One learning cycle over the session's game names.
void learnRound(const std::set<std::string>& games);
// Remote port -> process name of the games' established TCP connections.
std::map<int, std::string> scanGamePorts(const std::set<std::string>& games);
// A remote port that may be learned: 1..49151 and not ignored.
bool learnablePort(int port);
// A lower-case process name of a listed game (with or without ".exe") that is not a launcher.
bool isListedGame(const std::string& name, const std::set<std::string>& games);

// Windows: "powershell" connection scan and "tasklist" launcher queries through the shared runner.
std::map<int, std::string> commandScanGamePorts(const std::set<std::string>& games);
std::vector<std::string> commandRunningGameProcs();
// The same from the connection scan's output lines ("pid|port|name").
std::map<int, std::string> parseGamePorts(const std::string& output, const std::set<std::string>& games);
// Names of launcherProcs found running, in any order.
std::vector<std::string> runningGameProcs();
// Linux: established TCP connections of /proc/net/tcp{,6} mapped to their processes' names through the
// socket inodes in /proc/<pid>/fd; launchers by /proc/<pid>/comm (name without ".exe").
std::map<int, std::string> procScanGamePorts(const std::set<std::string>& games,
                                             const std::filesystem::path& procRoot = "/proc");
std::vector<std::string> procRunningGameProcs(const std::filesystem::path& procRoot = "/proc");
// Socket inode -> remote port of the established connections in a /proc/net/tcp or tcp6 text.
std::map<unsigned long, int> parseProcNetTcp(const std::string& text);
// Reports at most the 30 lowest ports; true when the service took them.
bool reportPortsToWorker(const std::map<int, std::string>& batch);
// "[999(game) 27015(x)]" items in ascending port order, without the brackets.
std::string sortedPortKeys(const std::map<int, std::string>& ports);

}  // namespace zt
