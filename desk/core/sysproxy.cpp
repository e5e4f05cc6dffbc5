#include "sysproxy.h"

#include <atomic>

#include "http.h"
#include "log.h"
#include "platform.h"
#include "settings.h"

namespace desk {

namespace {

std::atomic<ProxyPlatform> g_platform{ProxyPlatform::native};

bool macos() { return os::is_macos() || g_platform.load() == ProxyPlatform::macos; }

bool set_system_proxy_win(bool enabled, const QString& server, const QString& bypass) {
  std::string error;
  if (!os::set_windows_proxy(enabled, server.toStdString(), bypass.toStdString(), error)) {
    log_msg(QString("系统代理设置失败: %1").arg(QString::fromStdString(error)));
    return false;
  }
  log_msg(QString("系统代理: %1").arg(enabled ? "已开启 -> " + server : QString("已关闭")));
  return true;
}

}  // namespace

void set_proxy_platform_for_tests(ProxyPlatform platform) { g_platform = platform; }

bool set_system_proxy(bool enabled, const QString& server, const QString& bypass) {
  if (os::is_windows()) return set_system_proxy_win(enabled, server, bypass);
  if (macos()) return _set_system_proxy_macos(*command_runner(), enabled, server);
  log_msg(QString("系统代理: 本平台(%1)不支持, 已跳过").arg(QString::fromStdString(os::platform_name())));
  return false;
}

std::optional<QString> _read_system_proxy() {
  if (os::is_windows()) {
    auto server = os::read_windows_proxy();
    return server ? std::optional<QString>(QString::fromStdString(*server)) : std::nullopt;
  }
  if (macos()) return _read_system_proxy_macos(*command_runner());
  return std::nullopt;
}

void cleanup_stale_system_proxy() {
  auto server = _read_system_proxy();
  if (!server || *server != PROXY_SERVER) return;
  FixedAddresses at = fixed_addresses();
  if (tcp_connect_ms(at.inbound_host, at.inbound_port, 1.5) >= 0) return;
  log_msg(QString("清理残留系统代理: %1 (后端未运行)").arg(*server));
  set_system_proxy(false);
}

}  // namespace desk
