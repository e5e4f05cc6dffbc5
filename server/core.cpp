#include "core.h"

#include "settings.h"

namespace zt {

std::atomic<bool> coreRunning{false};

// Until the engine host is wired in, both calls refuse honestly instead of pretending to run an engine.
nlohmann::json startCorvex() {
  if (settings().simulateMode) return {{"success", true}, {"message", "模拟模式: 内核已启动"}};
  return {{"success", false}, {"error", "引擎尚未接入: 内核无法启动"}};
}

nlohmann::json stopCorvex() {
  if (settings().simulateMode) return {{"success", true}, {"message", "模拟模式: 服务已停止"}};
  return {{"success", false}, {"error", "引擎尚未接入: 内核无法停止"}};
}

}  // namespace zt
