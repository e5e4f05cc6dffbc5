// The backend's engine calls. The engine runs inside this process through the engine host (engine_host/);
// `coreRunning` tells every task, without a lock, whether it runs.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zt {

// Set while an engine instance runs; read without a lock by the status call, the learner and repair.
extern std::atomic<bool> coreRunning;

struct coreStartResult {
  bool ok = false;
  std::string error;  // "" when ok
};

// Starts the engine from a serialised document unless the same document already runs; sets coreRunning.
coreStartResult coreStart(std::string_view document);
// Cleans a stale TUN adapter up, stops the engine, clears coreRunning: {"success": true, "message": ...}.
nlohmann::json coreStop();
// Gives the document's engine API a secret (below), serialises `doc` and starts it; on success records
// `mode` as the running mode and the secret as the engine's. A result object.
nlohmann::json coreStartConfig(nlohmann::json& doc, const std::string& mode);
// The running engine's API secret: the template's own, else one the backend drew at random for this engine
// run (it stays while the engine runs, so that an unchanged document is not restarted). Callers that may
// drive the backend read it from the status answer; "" before any start.
std::string engineApiSecret();

// Starts the engine alone with every route direct ("/api/start_cx"): from `doc`, or from the template
// when none is given. A result object.
nlohmann::json startCorvex(const nlohmann::json* doc = nullptr);
// Stops the engine alone ("/api/stop_cx") and records the health as down. A result object.
nlohmann::json stopCorvex();

}  // namespace zt
