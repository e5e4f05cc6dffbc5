// The current user's system proxy (Windows registry, macOS networksetup) and the start-up cleanup.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "runner.h"

namespace desk {

inline constexpr const char* PROXY_SERVER = "127.0.0.1:2080";
inline constexpr const char* PROXY_BYPASS = "<local>";

// Switches the proxy on (server, bypass) or off; logs and returns whether it worked. Unsupported
// platforms log "系统代理: 本平台(%s)不支持, 已跳过" and return false.
bool set_system_proxy(bool enabled, const QString& server = PROXY_SERVER, const QString& bypass = PROXY_BYPASS);
// The proxy server in force ("host:port"), or nothing.
std::optional<QString> _read_system_proxy();
// Switches our own proxy off when nothing listens on 127.0.0.1:2080.
void cleanup_stale_system_proxy();

// Which switch set/read/cleanup use: the native one, or (tests on other systems) the macOS one.
enum class ProxyPlatform { native, macos };
void set_proxy_platform_for_tests(ProxyPlatform platform);

// macOS logic, platform-neutral over a runner so that it is tested everywhere.
bool _set_system_proxy_macos(CommandRunner& runner, bool enabled, const QString& server);
QStringList _active_macos_network_services(CommandRunner& runner);
std::optional<QString> _read_system_proxy_macos(CommandRunner& runner);

}  // namespace desk
