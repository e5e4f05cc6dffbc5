// The macOS proxy switch through "networksetup". Platform-neutral: it only talks to a CommandRunner,
// so the same code is tested here with a fake runner fed the tool's real output.
#include <QRegularExpression>

#include "log.h"
#include "sysproxy.h"

namespace desk {

namespace {

constexpr double kToolTimeout = 10;

QStringList lines_of(const QString& text) { return text.split(QRegularExpression("\r\n|\n|\r")); }

// One networksetup run; logs and returns false on any failure.
bool run_step(CommandRunner& runner, const QStringList& args, const QString& flag, const QString& service) {
  CommandResult r = runner.run(QStringList{"networksetup"} + args, kToolTimeout);
  if (!r.started || r.timed_out) {
    log_msg(QString("系统代理设置异常(%1 %2): %3").arg(flag, service, r.error));
    return false;
  }
  if (r.exit_code != 0) {
    QString detail = r.err.trimmed().isEmpty() ? r.out.trimmed() : r.err.trimmed();
    log_msg(QString("系统代理设置失败(%1 %2): %3").arg(flag, service, detail));
    return false;
  }
  return true;
}

std::optional<QString> enabled_server(const QString& output) {
  static const QRegularExpression server(R"(Server:\s+(\S+))");
  static const QRegularExpression port(R"(Port:\s+(\d+))");
  if (!output.contains("Enabled: Yes")) return std::nullopt;
  auto s = server.match(output);
  auto p = port.match(output);
  if (!s.hasMatch() || !p.hasMatch()) return std::nullopt;
  return s.captured(1) + ":" + p.captured(1);
}

}  // namespace

QStringList _active_macos_network_services(CommandRunner& runner) {
  CommandResult r = runner.run({"networksetup", "-listallnetworkservices"}, kToolTimeout);
  if (!r.started || r.timed_out) {
    log_msg(QString("读取网络服务列表失败: %1").arg(r.error));
    return {};
  }
  QStringList services;
  QStringList lines = lines_of(r.out);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    QString name = lines[i].trimmed();
    if (!name.isEmpty() && !name.startsWith('*')) services << name;
  }
  return services;
}

bool _set_system_proxy_macos(CommandRunner& runner, bool enabled, const QString& server) {
  qsizetype colon = server.indexOf(':');
  QString host = colon < 0 ? server : server.left(colon);
  QString port = colon < 0 ? QString("2080") : server.mid(colon + 1);
  QStringList services = _active_macos_network_services(runner);
  if (services.isEmpty()) {
    log_msg("系统代理: 没找到可用的网络服务, 已跳过");
    return false;
  }
  bool all_ok = true;
  for (const auto& service : services) {
    for (QString flag : {QString("-setwebproxy"), QString("-setsecurewebproxy")}) {
      QStringList args = enabled ? QStringList{flag, service, host, port} : QStringList{flag + "state", service, "off"};
      all_ok = run_step(runner, args, enabled ? flag : flag + "state", service) && all_ok;
    }
  }
  if (all_ok) log_msg(QString("系统代理: %1").arg(enabled ? "已开启 -> " + server : QString("已关闭")));
  return all_ok;
}

std::optional<QString> _read_system_proxy_macos(CommandRunner& runner) {
  QStringList services = _active_macos_network_services(runner);
  if (services.isEmpty()) return std::nullopt;
  for (const char* flag : {"-getwebproxy", "-getsecurewebproxy"}) {
    CommandResult r = runner.run({"networksetup", flag, services.first()}, kToolTimeout);
    if (!r.started || r.timed_out || r.exit_code != 0) continue;
    if (auto found = enabled_server(r.out)) return found;
  }
  return std::nullopt;
}

}  // namespace desk
