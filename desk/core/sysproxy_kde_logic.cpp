// The KDE Plasma proxy switch: "kwriteconfig5"/"kwriteconfig6" on kioslaverc's [Proxy Settings], read back with
// "kreadconfig5"/"kreadconfig6", then the D-Bus signal that makes KIO and running programs parse it again.
// KDE writes a proxy as "scheme://host port"; "scheme://host:port" is read as well.
#include <QRegularExpression>

#include "log.h"
#include "sysproxy.h"

namespace desk {

namespace {

constexpr double kToolTimeout = 10;
constexpr const char* kGroup = "Proxy Settings";
// A key kreadconfig does not find prints this default; an empty value prints "".
constexpr const char* kAbsent = "<zintrail:absent>";

// Every key that switching on writes; the proxy type comes last so that programs switch once.
const QStringList& touched_keys() {
  static const QStringList keys{"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ProxyType"};
  return keys;
}

class KdeSwitch : public ProxySwitch {
 public:
  KdeSwitch(std::shared_ptr<CommandRunner> runner, QString version)
      : runner_(std::move(runner)), version_(std::move(version)) {}

  QString name() const override { return "kde"; }

  std::optional<QString> read() override {
    const auto type = get("ProxyType");
    if (!type || type->trimmed() != "1") return std::nullopt;
    const auto http = get("httpProxy");
    if (!http) return std::nullopt;
    static const QRegularExpression form(R"(^(?:[a-z0-9]+://)?([^\s:/]+)[\s:]+(\d+)/?$)");
    const auto m = form.match(http->trimmed());
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1) + ":" + m.captured(2);
  }

  ProxyOutcome set_on(const QString& server, const QString& bypass) override {
    const qsizetype colon = server.lastIndexOf(':');
    const QString host_port = colon < 0 ? server + " 2080" : server.left(colon) + " " + server.mid(colon + 1);
    QStringList no_proxy{"localhost", "127.0.0.0/8", "::1"};
    for (const QString& h : bypass.split(QRegularExpression("[;,]"), Qt::SkipEmptyParts)) {
      if (!no_proxy.contains(h.trimmed())) no_proxy << h.trimmed();
    }
    const QStringList values{"http://" + host_port, "http://" + host_port, "socks://" + host_port, no_proxy.join(','),
                             "1"};
    ProxyOutcome out = write_all(values);
    if (out && read() != server) out = {false, "kioslaverc 写入后读回的设置不一致"};
    if (!out) return failed(out);
    reparse();
    log_msg(QString("系统代理: 已开启 -> %1").arg(server));
    return out;
  }

  ProxyOutcome set_off() override {
    ProxyOutcome out = set("ProxyType", "0");
    if (!out) return failed(out);
    reparse();
    log_msg("系统代理: 已关闭");
    return out;
  }

  std::optional<QJsonObject> snapshot() override {
    QJsonObject snap;
    for (const QString& key : touched_keys()) {
      CommandResult r = run_tool("kreadconfig", {"--key", key, "--default", kAbsent});
      if (!ran(r)) return std::nullopt;
      const QString value = strip_line_end(r.out);
      snap[key] = value == kAbsent ? QJsonValue(QJsonValue::Null) : QJsonValue(value);
    }
    return snap;
  }

  bool valid_snapshot(const QJsonObject& saved) const override {
    if (saved.size() != touched_keys().size()) return false;
    for (const QString& key : touched_keys()) {
      const QJsonValue v = saved.value(key);
      if (!v.isNull() && !v.isString()) return false;
    }
    const QJsonValue type = saved.value("ProxyType");
    return type.isNull() || QRegularExpression(R"(^\d+$)").match(type.toString().trimmed()).hasMatch();
  }

  ProxyOutcome restore(const QJsonObject& saved) override {
    if (!valid_snapshot(saved)) return {false, "原设置记录无效"};
    // Every value that can return does, even past one that cannot.
    ProxyOutcome result{true, {}};
    for (const QString& key : touched_keys()) {
      const QJsonValue v = saved.value(key);
      ProxyOutcome out = v.isNull() ? remove(key) : set(key, v.toString());
      if (!out && result) result = out;
    }
    reparse();
    return result ? result : failed(result);
  }

 private:
  // kwriteconfig6/kreadconfig6 on Plasma 6, the 5 tools otherwise; the other generation when the first is missing.
  CommandResult run_tool(const QString& base, const QStringList& args) {
    const QString first = version_.trimmed() == "6" ? "6" : "5";
    const QString second = first == "6" ? "5" : "6";
    const QStringList common{"--file", "kioslaverc", "--group", kGroup};
    CommandResult r = runner_->run(QStringList{base + first} + common + args, kToolTimeout);
    if (!r.started) r = runner_->run(QStringList{base + second} + common + args, kToolTimeout);
    return r;
  }

  std::optional<QString> get(const QString& key) {
    CommandResult r = run_tool("kreadconfig", {"--key", key});
    if (!ran(r)) {
      log_msg(QString("系统代理: 读取 KDE 代理设置失败: %1").arg(describe(r)));
      return std::nullopt;
    }
    return strip_line_end(r.out);
  }

  ProxyOutcome set(const QString& key, const QString& value) {
    // "--" ends the options: a value that starts with a dash stays a value.
    CommandResult r = run_tool("kwriteconfig", {"--key", key, "--", value});
    if (ran(r)) return {true, {}};
    return {false, QString("kwriteconfig %1: %2").arg(key, describe(r))};
  }

  ProxyOutcome remove(const QString& key) {
    CommandResult r = run_tool("kwriteconfig", {"--key", key, "--delete"});
    if (ran(r)) return {true, {}};
    return {false, QString("kwriteconfig --delete %1: %2").arg(key, describe(r))};
  }

  ProxyOutcome write_all(const QStringList& values) {
    for (qsizetype i = 0; i < touched_keys().size(); ++i) {
      ProxyOutcome out = set(touched_keys()[i], values[i]);
      if (!out) return out;
    }
    return {true, {}};
  }

  // Running programs keep their parsed proxy until told; a missing bus only delays that to their next start.
  void reparse() {
    CommandResult r = runner_->run({"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                                    "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
                                   kToolTimeout);
    if (!ran(r)) log_msg(QString("系统代理: 通知 KDE 重新读取代理设置失败: %1").arg(describe(r)));
  }

  static bool ran(const CommandResult& r) { return r.started && !r.timed_out && r.exit_code == 0; }

  static QString strip_line_end(QString text) {
    if (text.endsWith('\n')) text.chop(1);
    if (text.endsWith('\r')) text.chop(1);
    return text;
  }

  static QString describe(const CommandResult& r) {
    if (!r.started) return QString("KDE 配置工具无法运行 (%1)").arg(r.error);
    if (r.timed_out) return r.error;
    const QString text = r.err.trimmed().isEmpty() ? r.out.trimmed() : r.err.trimmed();
    return text.isEmpty() ? QString("exit %1").arg(r.exit_code) : text.left(200);
  }

  static ProxyOutcome failed(const ProxyOutcome& out) {
    log_msg(QString("系统代理设置失败: %1").arg(out.error));
    return out;
  }

  std::shared_ptr<CommandRunner> runner_;
  QString version_;
};

}  // namespace

std::shared_ptr<ProxySwitch> make_kde_switch(std::shared_ptr<CommandRunner> runner, const QString& kde_version) {
  return std::make_shared<KdeSwitch>(std::move(runner), kde_version);
}

}  // namespace desk
