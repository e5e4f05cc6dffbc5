#include "monitor/learner.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "document/config.h"
#include "log.h"
#include "monitor/loop.h"
#include "service/worker.h"
#include "session/engine.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace zt {

const std::set<int> ignoredPorts{22, 53, 80, 443, 1080, 2080, 3074, 5222, 6667, 8000, 8080, 8443, 8888, 9000, 9090};

// Entries must be lower case and end in ".exe": process names are lowered before the comparison,
// and the Linux lookup cuts the last four characters.
const std::vector<std::string> launcherProcs{"steam.exe",      "steamwebhelper.exe",     "epicgameslauncher.exe",
                                             "battle.net.exe", "riotclientservices.exe", "origin.exe",
                                             "eadesktop.exe",  "ubisoftconnect.exe",     "rockstarservice.exe",
                                             "riotclient.exe", "battlenet.exe",          "wegame.exe"};

learnerState& learner() {
  static learnerState s;
  return s;
}

std::vector<std::string> gamesRunningCopy() {
  auto& l = learner();
  std::lock_guard lk(l.mu);
  return l.gamesRunning;
}

std::size_t reportedCount() {
  auto& l = learner();
  std::lock_guard lk(l.mu);
  return l.reportedPorts.size();
}

std::size_t clearReportedPorts() {
  auto& l = learner();
  std::lock_guard lk(l.mu);
  std::size_t n = l.reportedPorts.size();
  l.reportedPorts.clear();
  return n;
}

namespace {

bool isLauncher(const std::string& name) {
  return std::find(launcherProcs.begin(), launcherProcs.end(), name) != launcherProcs.end();
}

}  // namespace

bool learnablePort(int port) { return port > 0 && port < ephemeralLow && !ignoredPorts.count(port); }

bool isListedGame(const std::string& name, const std::set<std::string>& games) {
  // A name may arrive without its suffix, so both spellings are tested: "steam" is refused through
  // "steam.exe" even when the session lists it as a game.
  if (name.empty() || isLauncher(name) || isLauncher(name + ".exe")) return false;
  return games.count(name) || games.count(name + ".exe");
}

learnerQueries& learnerQuerySlot() {
  static learnerQueries slot = platformLearnerQueries();
  return slot;
}

std::map<int, std::string> scanGamePorts(const std::set<std::string>& games) { return learnerQuerySlot().scan(games); }

std::vector<std::string> runningGameProcs() { return learnerQuerySlot().running(); }

std::string sortedPortKeys(const std::map<int, std::string>& ports) {
  std::string out = "[";
  for (const auto& [port, name] : ports) {
    if (out.size() > 1) out += " ";
    out += fmt::format("{}({})", port, name);
  }
  return out + "]";
}

bool reportPortsToWorker(const std::map<int, std::string>& batch) {
  if (!settings().localCfgPath.empty()) return false;
  std::string token;
  {
    tunnelLock lk;
    token = tunnel().token;
  }
  if (token.empty() || batch.empty()) return false;
  std::vector<portReport> reports;
  for (const auto& [port, name] : batch) {
    if (reports.size() == reportCap) break;
    auto endsWith = [&name = name](const char* suf) {
      std::string s = suf;
      return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    reports.push_back({endsWith(".exe") || endsWith(".bin") ? name : name + ".exe", fmt::format("tcp:{}", port)});
  }
  Status st = reportPorts(token, reports);
  if (st) return true;
  logMsg("[LEARN] 上报失败: {}", st.error().message);
  return false;
}

void learnRound(const std::set<std::string>& games) {
  auto seen = scanGamePorts(games);
  // The launcher query runs commands: it stays outside the learner lock, which the status call takes.
  auto running = runningGameProcs();
  std::sort(running.begin(), running.end());
  std::map<int, std::string> batch;
  bool observing = false;
  {
    auto& l = learner();
    std::lock_guard lk(l.mu);
    for (const auto& [port, name] : seen) {
      ++l.portCycles[port];
      l.portProcess.emplace(port, name);
    }
    if (seen.empty()) l.portCycles.clear();
    bool candidates = false;
    for (const auto& [port, n] : l.portCycles) {
      if (n < learnMinCycles || l.sessionReported.count(port)) continue;
      candidates = true;
      if (auto it = l.portProcess.find(port); it != l.portProcess.end()) batch.emplace(port, it->second);
    }
    l.gamesRunning = std::move(running);
    observing = !seen.empty() && !candidates;
  }
  if (observing) {
    logMsg("[LEARN] 观察中: {}", sortedPortKeys(seen));
    return;
  }
  if (batch.empty() || !reportPortsToWorker(batch)) return;
  {
    auto& l = learner();
    std::lock_guard lk(l.mu);
    for (const auto& [port, name] : batch) {
      l.sessionReported.insert(port);
      l.reportedPorts.insert(port);
    }
  }
  logMsg("[LEARN] 已上报: {} (审核通过后自动生效)", sortedPortKeys(batch));
}

namespace {

backgroundLoop learnerLoop;

bool hasTunInbound(const nlohmann::json& doc) {
  if (!doc.is_object() || !doc.contains("inbounds") || !doc["inbounds"].is_array()) return false;
  for (const auto& in : doc["inbounds"])
    if (in.is_object() && in.contains("type") && in["type"] == "tun") return true;
  return false;
}

}  // namespace

void startPortLearner(const nlohmann::json& doc, const std::set<std::string>& games) {
  {
    auto& l = learner();
    std::lock_guard lk(l.mu);
    l.portCycles.clear();
    l.portProcess.clear();
    l.sessionReported.clear();
  }
  if (games.empty()) return;
  if (!hasTunInbound(doc)) {
    logMsg("[LEARN] 非 TUN 模式, 跳过端口学习");
    return;
  }
  learnerLoop.start([games](const std::shared_ptr<stopSignal>& sig) {
    runTickerLoop([&sig] { return sig; }, realLoopClock(), learnPeriod, "[LEARN] 扫描异常: ",
                  [&games] {
                    if (coreRunning.load()) learnRound(games);
                  });
  });
  logMsg("[LEARN] 端口学习已启动 ({} 个游戏进程)", games.size());
}

void stopPortLearner() { learnerLoop.requestStop(); }

void joinPortLearner(std::chrono::steady_clock::time_point deadline) { learnerLoop.stop(deadline); }

}  // namespace zt
