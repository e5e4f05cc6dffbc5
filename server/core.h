// The backend's engine calls. The engine runs inside this process; `coreRunning` tells every task,
// without a lock, whether it runs.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>

namespace zt {

// Set while an engine instance runs; read without a lock by the status call, the learner and repair.
extern std::atomic<bool> coreRunning;

// Starts the engine alone with every route direct; a result object ("success", "message" or "error").
nlohmann::json startCorvex();
// Stops the engine alone; a result object.
nlohmann::json stopCorvex();

}  // namespace zt
