// The backend's serving path: everything between the parsed command line and a listening control API.
#include <cctype>
#include <filesystem>
#include <system_error>

#include "api/api.h"
#include "document/config.h"
#include "log.h"
#include "monitor/health.h"
#include "monitor/watchdog.h"
#include "platform/runner.h"
#include "session/hooks.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace zt {

namespace {

// A status query only: the template is read by each start.
Status checkTemplate() {
  std::string path = (templateDir() / kTemplateFile).string();
  std::error_code ec;
  if (auto st = std::filesystem::status(path, ec); !ec && std::filesystem::exists(st)) return {};
  std::string why = ec.message();
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return Error::wrap(Error{"stat " + path + ": " + why, nullptr}, "模板缺失: {} ({})", path);
}

void logStartupTokenLine() {
  if (!settings().localCfgPath.empty())
    logMsg("[WG] 当前选中游戏进程名测试配置已启用, 不访问 Worker");
  else if (!settings().startupToken.empty())
    logMsg("[WG] Token 已配置, 启动时将从 Worker API 拉取配置");
  else
    logMsg("[WG] 无 Token, 需客户端登录连接后拉取配置 (私钥只走内存)");
}

}  // namespace

Status run(const std::string& addr) {
  if (Status st = checkListenAddr(addr); !st) return st;
  logInit();
  if (Status st = checkTemplate(); !st) {
    closeLog();
    return st;
  }
  // A backend that died in full mode (killed, a crash) left its routes and rules behind, IPv6's
  // "unreachable" default among them: they go before anything else runs.
  if (hooks().tunSupported()) removeTunRouteLeftovers();
  // Nothing else runs yet, so the record is written without its lock.
  if (!settings().startupToken.empty()) tunnel().token = settings().startupToken;
  startHealthMonitor();
  startWatchdog();
  logStartupTokenLine();
  logMsg("监听 {}", addr);
  Status st = serveControlAPI(addr);
  closeLog();
  return st;
}

}  // namespace zt
