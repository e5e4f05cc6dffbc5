/*
 * Turns the engine host's start and stop into result objects and keeps `coreRunning` and the modes
 * in the tunnel state in step with them. startCorvex passes its document through coreStartConfig,
 * which serialises it and hands the bytes to coreStart; stopCorvex goes through coreStop, then
 * blanks both modes and records the health as down. The tunnel lock is taken after the engine call
 * has returned, so it is not held while the engine starts or stops.
 */
#include "session/engine.h"

#include "document/config.h"
#include "engine_host/host.h"
#include "log.h"
#include "monitor/health.h"
#include "platform/runner.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace zt {

std::atomic<bool> coreRunning{false};

namespace {

nlohmann::json failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

}  // namespace

coreStartResult coreStart(std::string_view document) {
  auto r = engine_host::StartOnce(document);
  coreRunning.store(r.ok);
  if (r.ok) {
    logMsg("[CX] 内核已启动 (配置指纹 {})", engine_host::FingerprintNow());
    return {true, ""};
  }
  logMsg("[CX] 内核启动失败: {}", r.error);
  return {false, r.error};
}

nlohmann::json coreStop() {
  cleanupStaleTun();
  engine_host::Stop();
  coreRunning.store(false);
  logMsg("[CX] 内核已停止");
  return {{"success", true}, {"message", "内核已停止"}};
}

nlohmann::json coreStartConfig(const nlohmann::json& doc, const std::string& mode) {
  auto bytes = marshalCfg(doc);
  if (!bytes.ok()) return failure(bytes.error().message);
  auto r = coreStart(bytes.value());
  if (!r.ok) return failure(r.error);
  {
    std::lock_guard lk(tunnel().mu);
    tunnel().runMode = mode;
  }
  return {{"success", true}, {"message", "内核已启动"}};
}

nlohmann::json startCorvex(const nlohmann::json* doc) {
  if (settings().simulateMode) return {{"success", true}, {"message", "模拟模式: 内核已启动"}};
  nlohmann::json owned;
  if (doc == nullptr) {
    auto tpl = loadTemplate();
    if (!tpl.ok()) return failure(tpl.error().message);
    owned = std::move(tpl.value());
    stripLegacyOutbounds(owned);
    remapOutbounds(owned, kTagDirect);
    // `owned` outlives the call below, so pointing `doc` at it is valid until this function
    // returns.
    doc = &owned;
  }
  nlohmann::json res = coreStartConfig(*doc, "");
  // A failed start leaves here, so the recorded channel keeps its former value.
  if (!res.value("success", false)) return res;
  {
    std::lock_guard lk(tunnel().mu);
    tunnel().chanMode = "direct";
  }
  return res;
}

nlohmann::json stopCorvex() {
  if (settings().simulateMode) return {{"success", true}, {"message", "模拟模式: 服务已停止"}};
  coreStop();
  {
    std::lock_guard lk(tunnel().mu);
    tunnel().chanMode.clear();
    tunnel().runMode.clear();
  }
  healthSnapshot down;
  down.State = "down";
  down.Reason = "内核已停止, 游戏流量当前直连。";
  setHealth(down);
  return {{"success", true}, {"message", "内核已停止"}};
}

}  // namespace zt
