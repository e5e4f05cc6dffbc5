// The session sequences behind the start, stop, quit and repair routes. The tunnel never fails a start:
// whenever it cannot be had the reason is logged and every game rule goes direct, so games keep their
// network. Platform paths (kernel tunnel, clean-ups, learner) are reached through sessionHooks.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "api/api.h"
#include "document/config.h"
#include "log.h"
#include "monitor/health.h"
#include "monitor/learner.h"
#include "service/worker.h"
#include "session/engine.h"
#include "session/hooks.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace zt {

using nlohmann::json;

namespace {

json startFailure(const std::string& text, const json& node) {
  return {{"success", false}, {"error", text}, {"node", node}};
}

json nodeJSON(const nodeInfo& n) { return {{"name", n.name}, {"region", n.region}, {"endpoint", n.endpoint}}; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerName(a) == lowerName(b);
}

void markTunnelDown(const std::string& text) {
  tunnelLock lk;
  setWG(false, text);
}

// What the service side of a start yields: the node for the answer and the service's game list.
struct sessionSource {
  json node = json::object();
  std::vector<gameEntry> games;
};

// Steps 3 and 4: the token and the service's game list, or the failure answer.
std::variant<sessionSource, json> takeSource(const std::string& token, size_t requestGames) {
  sessionSource src;
  if (!settings().localCfgPath.empty()) {
    setToken(token.empty() ? "offline" : token);
    src.node = {{"name", "进程名游戏测试"}, {"region", "local"}, {"endpoint", ""}};
    logMsg("[OFFLINE] 本地进程名测试模式, 跳过 Worker (games={})", requestGames);
    return src;
  }
  if (token.empty()) return startFailure("未登录: 请先在客户端完成 Token 认证", json::object());
  setToken(token);
  fetchResult f = fetchGamesCached(token);
  if (!f.ok) return startFailure("Worker 配置拉取失败: " + f.message, json::object());
  src.games = std::move(f.games);
  if (!f.node.name.empty()) {
    src.node = nodeJSON(f.node);
    logMsg("[TOKEN] Worker 节点: {}/{}", cutBytes(f.node.region, 64), cutBytes(f.node.name, 200));
  }
  return src;
}

// Kernel mode: the system tunnel's interface, or none when it could not be installed.
std::optional<std::string> installKernel(const wgConfig& params) {
  auto key = hooks().loadKey();
  if (!key.ok()) {
    logMsg("[WG] 取私钥失败({}) -> 改走直连", key.error().message);
    markTunnelDown(cutErrorText(key.error().message));
    return std::nullopt;
  }
  auto [ok, message] = hooks().installKernelTunnel(params, key->priv);
  if (!ok) {
    logMsg("[WG] 内核态隧道安装失败({}) -> 改走直连", message);
    markTunnelDown(cutErrorText(message));
    return std::nullopt;
  }
  return hooks().kernelTunnelIface();
}

// Steps 8 to 11: the tunnel into the document. Returns the route target of the game rules.
std::string attachTunnel(json& doc) {
  wgConfigPtr params = wgTunnelParams();
  if (!params) {
    std::string why;
    {
      tunnelLock lk;
      why = tunnel().wgError;
    }
    logMsg("[WG] 隧道不可用({}) -> 改走直连", why.empty() ? "未注册" : why);
    return kTagWgEp;
  }
  if (params->Local) {
    logMsg("[WG] 离线模式: 沿用配置内已带的 tunnel endpoint");
    return kTagWgEp;
  }
  if (!hooks().useKernelTunnel()) {
    endpointResult r = buildWGEndpoint(doc, params);
    doc = std::move(r.doc);
    if (r.err) {
      logMsg("[WG] endpoint 装配失败({}) -> 改走直连", r.err->message);
      markTunnelDown("");
    } else {
      logMsg("[WG] 隧道就绪: {} -> {}:{}", params->WGIP, params->Endpoint.host, params->Endpoint.port);
    }
    return kTagWgEp;
  }
  std::optional<std::string> iface = installKernel(*params);
  if (!iface) return kTagWgEp;
  applyKernelOutbound(doc, *iface);
  logMsg("[WG] 内核态隧道就绪, 游戏流量走 {} (bind {})", kTagWgOut, *iface);
  return kTagWgOut;
}

json& routeRules(json& doc) {
  json& route = doc["route"];
  if (!route.is_object()) route = json::object();
  json& rules = route["rules"];
  if (!rules.is_array()) rules = json::array();
  return rules;
}

// The game rules are written for "wg-ep" or "direct"; in kernel mode the games leave through "wg-out",
// the outbound bound to the tunnel's interface, so the rules just written are pointed at it.
void injectGameRules(json& doc, const std::vector<gameEntry>& games, const std::string& target) {
  size_t before = 0, preamble = 0;
  if (doc.is_object()) {
    const json& rules = routeRules(doc);
    before = rules.size();
    for (const auto& r : rules)
      if (isPreambleRule(r)) ++preamble;
  }
  injectGames(doc, games);
  if (target != kTagWgOut || !doc.is_object()) return;
  json& rules = routeRules(doc);
  for (size_t i = preamble; i < preamble + (rules.size() - before) && i < rules.size(); i++)
    if (rules[i].is_object()) rules[i]["outbound"] = kTagWgOut;
}

// Step 13: game rules and the final route at the tunnel, or all direct when it is not ready.
void chooseChannel(json& doc, const std::string& target) {
  bool ready = snapshot().wgReady;
  remapOutbounds(doc, ready ? target : kTagDirect);
  {
    tunnelLock lk;
    tunnel().chanMode = ready ? "wg" : "direct";
  }
  if (!ready) logMsg("[CHAN] WireGuard 不可用 -> 游戏规则全部直连 (不加速)");
}

std::set<std::string> gameNames(const std::vector<gameEntry>& games) {
  std::set<std::string> names;
  for (const auto& g : games) {
    std::string n = lowerName(trimSpace(g.Process));
    if (!n.empty()) names.insert(std::move(n));
  }
  return names;
}

// The learner's stop signal and the "down" health record shared by stop and repair.
void endSession(const char* reason) {
  hooks().stopPortLearner();
  healthSnapshot down;
  down.State = "down";
  down.Reason = reason;
  setHealth(down);
}

}  // namespace

json startServices(const std::string& token, const std::string& mode, const std::vector<gameEntry>& games) {
  if (settings().simulateMode)
    return {{"success", true}, {"message", "模拟模式: 内核已启动"}, {"node", json::object()}};
  if (hooks().adminRequired() && !hooks().isAdmin())
    return startFailure("需要管理员权限，请以管理员身份运行此服务", json::object());

  auto taken = takeSource(token, games.size());
  if (auto* failed = std::get_if<json>(&taken)) return *failed;
  sessionSource src = std::move(std::get<sessionSource>(taken));

  bool full = equalsIgnoreCase(mode, "full");
  if (full && !hooks().tunSupported()) {
    logMsg("[TUN] 本平台不支持 TUN(需要 root 权限创建 utun) -> 降级为分流模式(系统代理)");
    full = false;
  }
  auto tpl = loadTemplate();
  if (!tpl.ok()) return startFailure(tpl.error().message, src.node);
  json doc = std::move(tpl.value());
  if (!full) applySplitTransform(doc);
  stripLegacyOutbounds(doc);

  std::string target = attachTunnel(doc);
  const std::vector<gameEntry>& used = games.empty() ? src.games : games;
  injectGameRules(doc, used, target);
  applyLogSettings(doc);
  chooseChannel(doc, target);

  json started = coreStartConfig(doc, mode);
  if (!started.value("success", false)) return startFailure(started.value("error", ""), src.node);

  if (!settings().localCfgPath.empty())
    logMsg("[OFFLINE] 本地测试按进程名匹配当前选中游戏, 跳过端口学习/上报");
  else
    hooks().startPortLearner(doc, gameNames(used));
  if (size_t n = clearReportedPorts(); n > 0) logMsg("[LEARN] 已重建配置并清空上报提示: {} 个", n);
  hooks().probeHealthNow();
  return {{"success", true}, {"message", started.value("message", "内核已启动")}, {"node", src.node}};
}

json stopServices() {
  if (settings().simulateMode) return {{"success", true}, {"message", "模拟模式: 服务已停止"}};
  json engine = coreStop();
  if (hooks().useKernelTunnel()) {
    hooks().uninstallKernelTunnel();
    if (!hooks().ensureTempGone()) engine["temp_leak"] = true;
  }
  {
    tunnelLock lk;
    tunnel().chanMode.clear();
    tunnel().runMode.clear();
  }
  endSession("服务已停止, 游戏流量当前直连。");
  return {{"success", engine.value("success", false)}, {"results", {{"corvex", engine}}}};
}

json repairNetwork() {
  json details = hooks().wgCleanupAll();
  if (!details.is_object()) details = json::object();
  details["tun_cleaned"] = hooks().cleanupStaleTun();
  bool wasRunning = coreRunning.load();
  if (wasRunning) coreStop();
  details["core_stopped"] = wasRunning;
  {
    tunnelLock lk;
    tunnel().chanMode.clear();
    tunnel().runMode.clear();
    setWG(false, "已手动修复网络");
  }
  endSession("已执行网络修复, 隧道未运行, 游戏流量当前直连。");
  logMsg("[REPAIR] 清理完成: 接口 {} 个, TUN 已停用={}, 内核已停={}",
         details.value("interfaces_removed", json(0)).dump(), details["tun_cleaned"].get<bool>(), wasRunning);
  hooks().probeHealthNow();
  return {{"success", true}, {"message", "网络已修复"}, {"details", details}};
}

void scheduleQuit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      try {
        stopServices();
        hooks().stopHealthMonitor();
      } catch (const std::exception& e) {
        logMsg("[EXIT] 停止服务异常: {}", e.what());
      }
      logMsg("[EXIT] 收到 /api/quit, 进程退出");
      closeLog();
      std::fflush(nullptr);
      // Request threads may still be running; ending here skips static destructors they could race with.
      std::_Exit(0);
    }).detach();
  });
}

}  // namespace zt
