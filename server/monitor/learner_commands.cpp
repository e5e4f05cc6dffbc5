// The learner's observations on Windows: one PowerShell connection scan and twelve parallel "tasklist"
// queries, all through the shared command runner so that they run anywhere with a fake runner.
#include <charconv>
#include <mutex>
#include <thread>

#include "document/config.h"
#include "log.h"
#include "monitor/learner.h"
#include "platform/runner.h"

namespace zt {

namespace {

// The name table is built first so that each connection can be matched by its process id; a
// process absent from it leaves the third field empty, and parseGamePorts drops the line.
const char* kScanScript =
    "$names = @{}; Get-Process -ErrorAction SilentlyContinue | ForEach-Object { $names[[string]$_.Id] = "
    "$_.ProcessName }; Get-NetTCPConnection -State Established -ErrorAction SilentlyContinue | ForEach-Object { "
    "\"$($_.OwningProcess)|$($_.RemotePort)|$($names[[string]$_.OwningProcess])\" }";

// Empty fields are kept, so n bars give n + 1 fields: "12|27015|" gives "12", "27015" and "".
std::vector<std::string> splitBar(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

// The decimal port of a field when it is learnable, else 0.
int portField(std::string_view text) {
  int port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return learnablePort(port) ? port : 0;
}

}  // namespace

// With "game.exe" listed, "41|27015|Game" yields 27015 -> "game", while "41|443|Game" is dropped
// for its ignored port. The first accepted line for a port wins.
std::map<int, std::string> parseGamePorts(const std::string& output, const std::set<std::string>& games) {
  std::map<int, std::string> seen;
  for (const auto& raw : splitLines(output)) {
    auto fields = splitBar(std::string(trimSpace(raw)));
    if (fields.size() < 2) continue;
    int port = portField(trimSpace(fields[1]));
    if (port == 0) continue;
    std::string name = fields.size() > 2 ? lowerName(trimSpace(fields[2])) : "";
    if (isListedGame(name, games)) seen.emplace(port, name);
  }
  return seen;
}

std::map<int, std::string> commandScanGamePorts(const std::set<std::string>& games) {
  if (games.empty()) return {};
  cmdResult r =
      runHidden(std::chrono::seconds(25), "powershell", {"-NoProfile", "-NonInteractive", "-Command", kScanScript});
  // An empty map reads as no connections to learnRound, so a failed scan also resets the cycle
  // counts.
  if (!r.ok()) {
    logMsg("[LEARN] socket 扫描失败: {}", r.err->message);
    return {};
  }
  return parseGamePorts(r.output, games);
}

std::vector<std::string> commandRunningGameProcs() {
  std::mutex mu;
  std::vector<std::string> found;
  std::vector<std::thread> queries;
  for (const auto& name : launcherProcs) {
    queries.emplace_back([&mu, &found, name] {
      cmdResult r = runHidden(std::chrono::seconds(8), "tasklist", {"/FI", "IMAGENAME eq " + name, "/NH"});
      // tasklist can succeed without a match and print only a notice, so the output itself must
      // contain the image name.
      if (!r.ok() || lowerName(r.output).find(name) == std::string::npos) return;
      std::lock_guard lk(mu);
      found.push_back(name);
    });
  }
  // The threads hold references to mu and found, so they must all end before the return; running
  // side by side, their 8 s limits overlap instead of adding up.
  for (auto& q : queries) q.join();
  return found;
}

}  // namespace zt
