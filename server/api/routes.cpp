// The route handlers: reading request objects and shaping the answers. What a start, stop or repair
// does lives in session/session.cpp.
#include "api/api.h"
#include "log.h"
#include "monitor/health.h"
#include "monitor/learner.h"
#include "platform/procattr.h"
#include "platform/runner.h"
#include "service/worker.h"
#include "session/engine.h"
#include "session/hooks.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace zt {

using nlohmann::json;

namespace {

// Caps only the joined "log" string; the "lines" array in the same answer carries everything
// logLines returned.
constexpr std::size_t kLogTextLines = 80;

// A key that is missing or holds another type gives the fallback. The type check comes before get,
// which would throw on a number or null.
std::string stringOr(const json& obj, const char* key, std::string fallback = "") {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

// Reads only what is stored: snapshots, atomics and short-held locks. Every check that could wait (the
// proxy probe, the tunnel probe, the launcher query, the registration call) runs in the background.
json handleStatus() {
  // Each value is read separately with no lock held across the reads, so one answer may mix
  // slightly different moments.
  tunnelSnapshot t = statusSnapshot();
  healthSnapshot h = currentHealth();
  std::vector<std::string> games = gamesRunningCopy();
  bool running = coreRunning.load();
  bool admin = isAdminImpl();
  auto pid = currentProcessId();
  std::size_t reported = reportedCount();
  // In simulate mode the proxy's state is not consulted at all.
  bool internet = settings().simulateMode || proxyAnswered();
  // tunnel_ms is null unless the delay is above 0, so a client must accept null there.
  return {
      {"success", true},
      {"version", kVersion},
      {"corvex", running},
      {"admin", admin},
      {"full_mode", hooks().tunSupported()},
      {"cx_pid", pid},
      {"cx_config", "(内存配置, 不落盘)"},
      {"mode", t.runMode},
      {"ports_reported", reported},
      {"games_running", games.empty() ? json::array() : json(games)},
      {"wg_ready", t.wgReady},
      {"wg_error", t.wgError},
      {"chan_mode", t.chanMode},
      {"tunnel_ok", h.OK},
      {"tunnel_ms", h.DelayMS > 0 ? json(h.DelayMS) : json(nullptr)},
      {"tunnel_stale", h.Stale},
      {"tunnel_state", h.State},
      {"tunnel_reason", h.Reason},
      {"tunnel_waited", h.ElapsedSec},
      {"internet_ok", internet},
  };
}

json handleLog() {
  std::vector<std::string> lines = logLines();
  std::string text;
  // With 200 lines this starts at 120 and joins 120 to 199; with 80 or fewer it starts at 0. The
  // comparison keeps the unsigned subtraction from wrapping.
  std::size_t from = lines.size() > kLogTextLines ? lines.size() - kLogTextLines : 0;
  for (std::size_t i = from; i < lines.size(); i++) {
    if (i > from) text += '\n';
    text += lines[i];
  }
  return {{"success", true}, {"log", text}, {"lines", lines.empty() ? json::array() : json(lines)}};
}

json handleClashSecret() { return {{"success", true}, {"secret", engineApiSecret()}}; }

// Never rejects a request: fields of the wrong type read as missing.
startRequest parseStartRequest(const json& req) {
  startRequest s;
  s.token = stringOr(req, "token");
  s.mode = stringOr(req, "mode");
  if (s.mode.empty()) s.mode = "split";
  s.workerURL = stringOr(req, "worker_url");
  auto games = req.find("games");
  if (games != req.end() && games->is_array()) {
    for (const auto& g : *games) {
      // Non-object elements are dropped, but an object lacking some keys is still added, with
      // empty strings in their place.
      if (!g.is_object()) continue;
      s.games.push_back({stringOr(g, "process"), stringOr(g, "tier"), stringOr(g, "transport"), stringOr(g, "ports")});
    }
  }
  return s;
}

json handleStart(const json& req) {
  startRequest s = parseStartRequest(req);
  // Declared outside the if so that it lives until startServices has returned. It stays empty when
  // the address is absent or refused, and the start goes ahead either way.
  std::optional<callWorkerBase> base;
  if (!s.workerURL.empty()) {
    if (auto checked = checkedWorkerBase(s.workerURL))
      base.emplace(checked.value());
    else
      logMsg("[TOKEN] 面板地址无效, 沿用 {}: {}", workerBase(), cutBytes(checked.error().message, 300));
  }
  return startServices(s.token, s.mode, s.games);
}

json handleStop(const json&) { return stopServices(); }

json handleQuit(const json&) {
  // Returns before the exit, whose 300 ms delay leaves time to send this answer.
  scheduleQuit();
  return {{"success", true}, {"message", "服务器退出中"}};
}

// The request object is ignored here, so token, mode and games play no part, unlike in
// handleStart.
json handleStartCX(const json&) { return startCorvex(); }
json handleStopCX(const json&) { return stopCorvex(); }
json handleRepair(const json&) { return repairNetwork(); }

// Being registered routes, these answer status 200 with a failure envelope, not the 404 of an
// unknown path.
json handleStartWG(const json&) { return fail("隧道接口启动尚未实现 (隧道已由 corvex endpoint 承载)"); }
json handleStopWG(const json&) { return fail("隧道接口停止尚未实现 (隧道已由 corvex endpoint 承载)"); }

}  // namespace zt
