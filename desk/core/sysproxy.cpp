// Choosing the proxy switch of this machine, and the two flows over it: switching on remembers the user's own
// setting first; switching off puts it back, and only while the setting in force is still ours. The flows are
// serialised by one lock: the start-up cleanup runs on a background task, connect and disconnect on the UI thread.
#include "sysproxy.h"

#include <mutex>

#include "http.h"
#include "log.h"
#include "platform.h"
#include "settings.h"

namespace desk {

namespace {

std::mutex g_flow_mu;
std::mutex g_switch_mu;
std::shared_ptr<ProxySwitch> g_test_switch;

// The registry through the thin Windows layer.
class NativeInternetSettings : public InternetSettings {
 public:
  bool read(InternetSettingsValues& out, QString& error) override {
    os::WindowsProxyValues v;
    std::string err;
    if (!os::read_windows_proxy_values(v, err)) {
      error = QString::fromStdString(err);
      return false;
    }
    out.enable = v.enable;
    out.server = v.server ? std::optional<QString>(QString::fromStdString(*v.server)) : std::nullopt;
    out.bypass = v.bypass ? std::optional<QString>(QString::fromStdString(*v.bypass)) : std::nullopt;
    return true;
  }
  bool write(const InternetSettingsValues& in, QString& error) override {
    os::WindowsProxyValues v;
    v.enable = in.enable;
    if (in.server) v.server = in.server->toStdString();
    if (in.bypass) v.bypass = in.bypass->toStdString();
    std::string err;
    if (!os::write_windows_proxy_values(v, err)) {
      error = QString::fromStdString(err);
      return false;
    }
    return true;
  }
};

std::shared_ptr<ProxySwitch> native_switch() {
  if (os::is_windows()) return make_windows_switch(std::make_shared<NativeInternetSettings>());
  if (os::is_macos()) return make_macos_switch(command_runner());
  const QString desktop = linux_proxy_desktop(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
  if (desktop == "gnome") return make_gnome_switch(command_runner());
  if (desktop == "kde") return make_kde_switch(command_runner(), qEnvironmentVariable("KDE_SESSION_VERSION"));
  return nullptr;
}

ProxyOutcome unsupported() {
  const QString label = proxy_platform_label();
  log_msg(QString("系统代理: 本平台(%1)不支持, 已跳过").arg(label));
  return {false, QString("本桌面(%1)没有可自动设置的系统代理").arg(label)};
}

}  // namespace

QString linux_proxy_desktop(const QString& xdg_current_desktop) {
  // GNOME and the desktops whose proxy panels (and Chromium) read org.gnome.system.proxy.
  static const QStringList gnome_like{"gnome",  "gnome-classic",  "gnome-flashback", "unity", "x-cinnamon", "cinnamon",
                                      "budgie", "budgie-desktop", "pantheon",        "mate",  "deepin",     "ukui"};
  const QStringList parts = xdg_current_desktop.toLower().split(':', Qt::SkipEmptyParts);
  for (const QString& part : parts) {
    if (part.trimmed() == "kde") return "kde";
  }
  for (const QString& part : parts) {
    if (gnome_like.contains(part.trimmed())) return "gnome";
  }
  return {};
}

QString proxy_platform_label() {
  QString name = QString::fromStdString(os::platform_name());
  if (os::is_windows() || os::is_macos()) return name;
  const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").trimmed();
  return desktop.isEmpty() ? name : name + " " + desktop;
}

std::shared_ptr<ProxySwitch> proxy_switch() {
  {
    std::lock_guard lock(g_switch_mu);
    if (g_test_switch) return g_test_switch;
  }
  return native_switch();
}

void set_proxy_switch_for_tests(std::shared_ptr<ProxySwitch> sw) {
  std::lock_guard lock(g_switch_mu);
  g_test_switch = std::move(sw);
}

ProxyOutcome enable_proxy_with(ProxySwitch& sw, const QString& server, const QString& bypass) {
  std::lock_guard lock(g_flow_mu);
  const auto current = sw.read();
  // A setting that is already ours (a crash, a second connect) keeps the memory of the one before it.
  std::optional<QJsonObject> before;
  if (current != server) {
    before = sw.snapshot();
    if (before) {
      if (!save_proxy_memory(sw.name(), *before)) log_msg("系统代理: 原设置无法保存到数据目录, 断开时将直接关闭代理");
    } else {
      drop_proxy_memory();
      log_msg("系统代理: 无法读取原设置, 断开时将直接关闭代理");
    }
  }
  ProxyOutcome out = sw.set_on(server, bypass);
  if (!out && before) {
    // Half-written values must not stay behind: put the user's setting back at once.
    sw.restore(*before);
    drop_proxy_memory();
  }
  return out;
}

ProxyOutcome disable_proxy_with(ProxySwitch& sw) {
  std::lock_guard lock(g_flow_mu);
  const auto current = sw.read();
  if (current != PROXY_SERVER) {
    if (proxy_memory_exists()) {
      log_msg(QString("系统代理: 当前设置不是本程序的 (%1), 保持不变").arg(current.value_or("未开启")));
      drop_proxy_memory();
    }
    return {true, {}};
  }
  if (const auto saved = load_proxy_memory(sw)) {
    ProxyOutcome out = sw.restore(*saved);
    if (out) log_msg("系统代理: 已恢复原设置");
    drop_proxy_memory();
    return out;
  }
  return sw.set_off();
}

ProxyOutcome set_system_proxy(bool enabled, const QString& server, const QString& bypass) {
  auto sw = proxy_switch();
  if (!sw) return unsupported();
  return enabled ? enable_proxy_with(*sw, server, bypass) : disable_proxy_with(*sw);
}

std::optional<QString> _read_system_proxy() {
  auto sw = proxy_switch();
  return sw ? sw->read() : std::nullopt;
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
