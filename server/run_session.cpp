// Session entry points behind the start, stop, quit and repair routes. Until the orchestration steps
// are wired in, a call that cannot do its work answers a clear failure rather than a pretended success.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log.h"
#include "run.h"
#include "settings.h"

namespace zt {

using nlohmann::json;

json startServices(const std::string& token, const std::string& /*mode*/, const std::vector<gameEntry>& /*games*/) {
  if (settings().simulateMode)
    return {{"success", true}, {"message", "模拟模式: 内核已启动"}, {"node", json::object()}};
  if (settings().localCfgPath.empty() && token.empty())
    return {{"success", false}, {"error", "未登录: 请先在客户端完成 Token 认证"}, {"node", json::object()}};
  return {{"success", false}, {"error", "启动流程尚未接入: 内核未启动"}, {"node", json::object()}};
}

json stopServices() {
  if (settings().simulateMode) return {{"success", true}, {"message", "模拟模式: 服务已停止"}};
  return fail("停止流程尚未接入: 内核状态未改变");
}

json repairNetwork() { return fail("网络修复尚未接入: 未执行任何清理"); }

void scheduleQuit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stopServices();
      logMsg("[EXIT] 收到 /api/quit, 进程退出");
      closeLog();
      std::fflush(nullptr);
      // Request threads may still be running; ending here skips static destructors they could race with.
      std::_Exit(0);
    }).detach();
  });
}

}  // namespace zt
