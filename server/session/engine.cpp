#include "session/engine.h"

#include <openssl/rand.h>

#include <mutex>

#include "document/config.h"
#include "engine_host/host.h"
#include "log.h"
#include "monitor/health.h"
#include "platform/procattr.h"
#include "platform/runner.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace zt {

std::atomic<bool> coreRunning{false};

namespace {

nlohmann::json failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

// The secret of the engine API of the running engine; "" when it has none.
struct secretRecord {
  std::mutex mu;
  std::string value;
};

secretRecord& engineSecret() {
  static secretRecord r;
  return r;
}

std::string freshSecret() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// A document's engine API gets a secret unless the template gave it one: the running engine's while one
// runs (so that an unchanged document keeps its fingerprint and is not restarted), else a fresh one.
std::string putSecret(nlohmann::json& doc) {
  auto exp = doc.find("experimental");
  if (exp == doc.end() || !exp->is_object()) return "";
  auto api = exp->find("clash_api");
  if (api == exp->end() || !api->is_object()) return "";
  if (auto s = api->find("secret"); s != api->end() && s->is_string() && !s->get<std::string>().empty())
    return s->get<std::string>();
  std::string secret = coreRunning.load() ? engineApiSecret() : "";
  if (secret.empty()) secret = freshSecret();
  (*api)["secret"] = secret;
  return secret;
}

}  // namespace

std::string engineApiSecret() {
  std::lock_guard lk(engineSecret().mu);
  return engineSecret().value;
}

coreStartResult coreStart(std::string_view document) {
  auto r = engine_host::StartOnce(document);
  coreRunning.store(r.ok);
  probeProxyNow();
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
  // What the engine's connections and buffers held is free now: back to the OS, not kept for a restart.
  releaseFreedMemory();
  probeProxyNow();
  logMsg("[CX] 内核已停止");
  return {{"success", true}, {"message", "内核已停止"}};
}

nlohmann::json coreStartConfig(nlohmann::json& doc, const std::string& mode) {
  std::string secret = putSecret(doc);
  auto bytes = marshalCfg(doc);
  if (!bytes.ok()) return failure(bytes.error().message);
  auto r = coreStart(bytes.value());
  if (!r.ok) return failure(r.error);
  {
    std::lock_guard lk(engineSecret().mu);
    engineSecret().value = secret;
  }
  {
    tunnelLock lk;
    tunnel().runMode = mode;
  }
  return {{"success", true}, {"message", "内核已启动"}};
}

nlohmann::json startCorvex(const nlohmann::json* doc) {
  if (settings().simulateMode) return {{"success", true}, {"message", "模拟模式: 内核已启动"}};
  nlohmann::json owned;
  if (doc != nullptr) {
    owned = *doc;
  } else {
    auto tpl = loadTemplate();
    if (!tpl.ok()) return failure(tpl.error().message);
    owned = std::move(tpl.value());
    stripLegacyOutbounds(owned);
    remapOutbounds(owned, kTagDirect);
  }
  nlohmann::json res = coreStartConfig(owned, "");
  if (!res.value("success", false)) return res;
  {
    tunnelLock lk;
    tunnel().chanMode = "direct";
  }
  return res;
}

nlohmann::json stopCorvex() {
  if (settings().simulateMode) return {{"success", true}, {"message", "模拟模式: 服务已停止"}};
  coreStop();
  {
    tunnelLock lk;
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
