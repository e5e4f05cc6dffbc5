// The macOS proxy switch through "networksetup". Platform-neutral: it only talks to a CommandRunner,
// so the same code is tested here with a fake runner fed the tool's real output.
#include <QJsonArray>
#include <QRegularExpression>

#include "log.h"
#include "sysproxy.h"

namespace desk {

namespace {

constexpr double kToolTimeout = 10;

// "\r\n" comes first among the alternatives: with a lone "\r" tried before it, "a\r\nb" would
// split into three parts with an empty one in the middle. Empty lines stay in the result, so the
// caller has to skip them.
QStringList lines_of(const QString& text) { return text.split(QRegularExpression("\r\n|\n|\r")); }

// One networksetup run; logs and returns false on any failure.
bool run_step(CommandRunner& runner, const QStringList& args, const QString& flag, const QString& service) {
  CommandResult r = runner.run(QStringList{"networksetup"} + args, kToolTimeout);
  // r.error tells why a run never started or timed out; once the tool has run to its end, the
  // reason for a failure is taken from its own output instead.
  if (!r.started || r.timed_out) {
    log_msg(QString("系统代理设置异常(%1 %2): %3").arg(flag, service, r.error));
    return false;
  }
  if (r.exit_code != 0) {
    // The error stream is preferred, and standard output stands in when that is blank, so a
    // message printed on either one reaches the log.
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

// An empty list means either that the tool failed, which is logged here, or that no service is
// active. Callers can't tell the two apart and treat both as nothing to work on.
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
    for (const QString& flag : {QString("-setwebproxy"), QString("-setsecurewebproxy")}) {
      QStringList args = enabled ? QStringList{flag, service, host, port} : QStringList{flag + "state", service, "off"};
      all_ok = run_step(runner, args, enabled ? flag : flag + "state", service) && all_ok;
    }
  }
  if (all_ok) log_msg(QString("系统代理: %1").arg(enabled ? "已开启 -> " + server : QString("已关闭")));
  return all_ok;
}

// Asks the first active service only, for its HTTP proxy and then for its HTTPS one. A query that
// fails is passed over like one that reports a disabled proxy, so an empty result doesn't prove
// that the proxy is off.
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

namespace {

// These names are both the keys of a saved snapshot and the tails of the "-get" and "-set"
// commands. Renaming one would make valid_snapshot() refuse the snapshots saved before.
const char* const kFlags[] = {"webproxy", "securewebproxy"};

// One "-get<flag>" answer as {"enabled", "server", "port"}; nothing when the run or the answer fails.
std::optional<QJsonObject> proxy_entry(CommandRunner& runner, const QString& flag, const QString& service) {
  CommandResult r = runner.run({"networksetup", "-get" + flag, service}, kToolTimeout);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  static const QRegularExpression enabled(R"(^Enabled:\s*(Yes|No)\s*$)", QRegularExpression::MultilineOption);
  // Only blanks and tabs may follow "Server:", because \s would run over the line end and take
  // "Port:" as the name of an empty server. The optional \r is spelled out for the same reason:
  // the blanks no longer cover it.
  static const QRegularExpression server(R"(^Server:[ \t]*(\S*)[ \t]*\r?$)", QRegularExpression::MultilineOption);
  static const QRegularExpression port(R"(^Port:\s*(\d+))", QRegularExpression::MultilineOption);
  const auto e = enabled.match(r.out);
  const auto s = server.match(r.out);
  const auto p = port.match(r.out);
  // \S* also matches nothing, so a service that never had a proxy still yields an entry, with ""
  // as its server. Only a missing line makes the answer unusable.
  if (!e.hasMatch() || !s.hasMatch() || !p.hasMatch()) return std::nullopt;
  return QJsonObject{{"enabled", e.captured(1) == "Yes"}, {"server", s.captured(1)}, {"port", p.captured(1).toInt()}};
}

// A saved server becomes a command argument again in restore(), so whitespace is refused, and so
// is a leading dash, which could be read as an option. An empty server is valid and means that
// none was set.
bool valid_entry(const QJsonValue& v) {
  const QJsonObject e = v.toObject();
  const QString server = e.value("server").toString();
  return v.isObject() && e.value("enabled").isBool() && e.value("server").isString() &&
         !server.contains(QRegularExpression(R"(\s)")) && !server.startsWith('-') && e.value("port").isDouble() &&
         e.value("port").toInt() >= 0 && e.value("port").toInt() <= 65535;
}

class MacosSwitch : public ProxySwitch {
 public:
  explicit MacosSwitch(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  QString name() const override { return "macos"; }
  std::optional<QString> read() override { return _read_system_proxy_macos(*runner_); }
  ProxyOutcome set_on(const QString& server, const QString&) override {
    if (_set_system_proxy_macos(*runner_, true, server)) return {true, {}};
    return {false, "networksetup 未能设置代理, 详见日志"};
  }
  ProxyOutcome set_off() override {
    if (_set_system_proxy_macos(*runner_, false, PROXY_SERVER)) return {true, {}};
    return {false, "networksetup 未能关闭代理, 详见日志"};
  }
  // {"services": [{"name", "webproxy": entry, "securewebproxy": entry}]} for every active service.
  std::optional<QJsonObject> snapshot() override {
    QJsonArray services;
    for (const QString& service : _active_macos_network_services(*runner_)) {
      QJsonObject one{{"name", service}};
      for (const char* flag : kFlags) {
        auto entry = proxy_entry(*runner_, flag, service);
        if (!entry) return std::nullopt;
        one[flag] = *entry;
      }
      services.append(one);
    }
    if (services.isEmpty()) return std::nullopt;
    return QJsonObject{{"services", services}};
  }
  bool valid_snapshot(const QJsonObject& saved) const override {
    const QJsonArray services = saved.value("services").toArray();
    if (services.isEmpty()) return false;
    for (const QJsonValue v : services) {
      const QJsonObject one = v.toObject();
      if (one.value("name").toString().isEmpty()) return false;
      for (const char* flag : kFlags) {
        if (!valid_entry(one.value(flag))) return false;
      }
    }
    return true;
  }
  ProxyOutcome restore(const QJsonObject& saved) override {
    if (!valid_snapshot(saved)) return {false, "原设置记录无效"};
    bool all_ok = true;
    for (const QJsonValue v : saved.value("services").toArray()) {
      const QJsonObject one = v.toObject();
      const QString service = one.value("name").toString();
      for (const char* flag : kFlags) {
        const QJsonObject e = one.value(flag).toObject();
        const QString server = e.value("server").toString();
        const QString set = QString("-set") + flag;
        // Setting a server switches it on; a proxy that was off gets its server back and is switched off again.
        if (!server.isEmpty()) {
          all_ok = run_step(*runner_, {set, service, server, QString::number(e.value("port").toInt())}, set, service) &&
                   all_ok;
        }
        if (!e.value("enabled").toBool()) {
          all_ok = run_step(*runner_, {set + "state", service, "off"}, set + "state", service) && all_ok;
        }
      }
    }
    if (!all_ok) return {false, "networksetup 未能恢复原设置, 详见日志"};
    return {true, {}};
  }

 private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::shared_ptr<ProxySwitch> make_macos_switch(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<MacosSwitch>(std::move(runner));
}

}  // namespace desk
