// The current user's system proxy (Windows registry, macOS networksetup, GNOME gsettings, KDE kioslaverc), the
// memory of the user's own setting that a connect replaces, and the start-up cleanup.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "runner.h"

namespace desk {

inline constexpr const char* PROXY_SERVER = "127.0.0.1:2080";
inline constexpr const char* PROXY_BYPASS = "<local>";

// What a switch did: ok, or why not in words a user can read.
struct ProxyOutcome {
  bool ok = false;
  QString error;
  explicit operator bool() const { return ok; }
};

// One desktop's proxy setting behind the platform's tool. Every call may block on that tool; none throws.
class ProxySwitch {
 public:
  virtual ~ProxySwitch() = default;
  // "windows", "macos", "gnome", "kde": also the tag of a remembered setting.
  virtual QString name() const = 0;
  // The manual proxy server in force ("host:port"), or nothing (off, unreadable, automatic).
  virtual std::optional<QString> read() = 0;
  // Points the setting at `server` with the bypass list and logs "系统代理: 已开启 -> %s".
  virtual ProxyOutcome set_on(const QString& server, const QString& bypass) = 0;
  // Switches the manual proxy off and logs "系统代理: 已关闭".
  virtual ProxyOutcome set_off() = 0;
  // Everything set_on changes, as the platform reports it; nothing when it cannot be read.
  virtual std::optional<QJsonObject> snapshot() = 0;
  // Whether `saved` is a whole snapshot of this switch; checked before a single value is written back.
  virtual bool valid_snapshot(const QJsonObject& saved) const = 0;
  // Writes a valid snapshot back.
  virtual ProxyOutcome restore(const QJsonObject& saved) = 0;
};

// Switches the proxy on (remembering the user's own setting first) or off (putting the remembered setting
// back, or switching off, but only while the setting in force is still `PROXY_SERVER`). Logs; never throws.
// Without a switch for this desktop it logs "系统代理: 本平台(%s)不支持, 已跳过" and fails.
ProxyOutcome set_system_proxy(bool enabled, const QString& server = PROXY_SERVER, const QString& bypass = PROXY_BYPASS);
// The proxy server in force ("host:port"), or nothing.
std::optional<QString> _read_system_proxy();
// Switches our own proxy off (restoring the user's) when nothing listens on 127.0.0.1:2080.
void cleanup_stale_system_proxy();

// The same flows over an explicit switch (tests, and the platform choice above).
ProxyOutcome enable_proxy_with(ProxySwitch& sw, const QString& server, const QString& bypass);
ProxyOutcome disable_proxy_with(ProxySwitch& sw);

// The switch of this machine: Windows, macOS, or on Linux the desktop that XDG_CURRENT_DESKTOP names (GNOME and
// the desktops that read its settings, KDE Plasma); nothing elsewhere. Tests may put their own in place.
std::shared_ptr<ProxySwitch> proxy_switch();
void set_proxy_switch_for_tests(std::shared_ptr<ProxySwitch> sw);  // nullptr: back to the real one
// A short name of the desktop for messages ("Linux", "Linux XFCE", "Windows").
QString proxy_platform_label();

// Which Linux switch a desktop gets from XDG_CURRENT_DESKTOP: "gnome", "kde" or "" (none).
QString linux_proxy_desktop(const QString& xdg_current_desktop);
// Every switch over a command runner, so that each is tested here with a fake fed the tools' real output.
std::shared_ptr<ProxySwitch> make_gnome_switch(std::shared_ptr<CommandRunner> runner);
std::shared_ptr<ProxySwitch> make_kde_switch(std::shared_ptr<CommandRunner> runner, const QString& kde_version);
std::shared_ptr<ProxySwitch> make_macos_switch(std::shared_ptr<CommandRunner> runner);

// The Windows per-user Internet settings as three optional values (absent = no such registry value).
struct InternetSettingsValues {
  std::optional<qint64> enable;   // ProxyEnable
  std::optional<QString> server;  // ProxyServer
  std::optional<QString> bypass;  // ProxyOverride
};
class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // false with `error` set when the key cannot be read.
  virtual bool read(InternetSettingsValues& out, QString& error) = 0;
  // Writes every value (deleting the absent ones) and tells running programs; false with `error` on failure.
  virtual bool write(const InternetSettingsValues& values, QString& error) = 0;
};
std::shared_ptr<ProxySwitch> make_windows_switch(std::shared_ptr<InternetSettings> settings);

// The remembered setting in the data directory ("proxy-saved.json"): the switch's name and its snapshot.
// Loading a file that is unreadable, malformed or of another switch logs "系统代理: 忽略无效的原设置记录 (%s)"
// and gives nothing.
bool save_proxy_memory(const QString& switch_name, const QJsonObject& snapshot);
std::optional<QJsonObject> load_proxy_memory(const ProxySwitch& sw);
bool proxy_memory_exists();
void drop_proxy_memory();

// macOS logic, platform-neutral over a runner.
bool _set_system_proxy_macos(CommandRunner& runner, bool enabled, const QString& server);
QStringList _active_macos_network_services(CommandRunner& runner);
std::optional<QString> _read_system_proxy_macos(CommandRunner& runner);

}  // namespace desk
