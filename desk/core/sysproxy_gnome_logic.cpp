// The GNOME proxy switch through "gsettings" on org.gnome.system.proxy, which GNOME, Cinnamon, MATE, Budgie and
// the programs that follow the desktop (GIO, Chromium) read. Values travel in GVariant text, exactly as
// gsettings prints and reads them, so a remembered setting goes back byte for byte.
#include <QMap>
#include <QRegularExpression>

#include "log.h"
#include "sysproxy.h"

namespace desk {

namespace {

constexpr double kToolTimeout = 10;
constexpr const char* kSchema = "org.gnome.system.proxy";

// Every key that switching on writes, as "schema key"; the mode comes last so that programs switch once.
const QStringList& touched_keys() {
  static const QStringList keys{"org.gnome.system.proxy.http host",    "org.gnome.system.proxy.http port",
                                "org.gnome.system.proxy.https host",   "org.gnome.system.proxy.https port",
                                "org.gnome.system.proxy.socks host",   "org.gnome.system.proxy.socks port",
                                "org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy mode"};
  return keys;
}

// A GVariant string literal.
QString gv_string(const QString& s) {
  QString out = s;
  out.replace("\\", "\\\\").replace("'", "\\'");
  return "'" + out + "'";
}

// The text of a GVariant string literal ('...' or "..."), or nothing.
std::optional<QString> gv_unquote(const QString& literal) {
  if (literal.size() < 2) return std::nullopt;
  const QChar q = literal.front();
  if ((q != '\'' && q != '"') || literal.back() != q) return std::nullopt;
  QString out;
  for (qsizetype i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] == '\\' && i + 2 < literal.size()) ++i;
    out += literal[i];
  }
  return out;
}

// The bypass list as GNOME's ignore-hosts: the loopback entries GNOME itself ships plus the list's own entries
// ("<local>", plain names, which Chromium understands and GIO ignores).
QString ignore_hosts(const QString& bypass) {
  QStringList hosts{"localhost", "127.0.0.0/8", "::1"};
  for (const QString& h : bypass.split(QRegularExpression("[;,]"), Qt::SkipEmptyParts)) {
    if (!hosts.contains(h.trimmed())) hosts << h.trimmed();
  }
  QStringList quoted;
  for (const QString& h : hosts) quoted << gv_string(h);
  return "[" + quoted.join(", ") + "]";
}

bool valid_value(const QString& key, const QString& value) {
  static const QRegularExpression port(R"(^(uint32 |int32 )?\d{1,5}$)");
  static const QRegularExpression list(R"(^(@as \[\]|\[.*\])$)");
  if (key.endsWith(" host")) return gv_unquote(value).has_value();
  if (key.endsWith(" port")) return port.match(value).hasMatch() && value.section(' ', -1).toInt() <= 65535;
  if (key.endsWith(" ignore-hosts")) return list.match(value).hasMatch();
  if (key.endsWith(" mode")) {
    const auto mode = gv_unquote(value);
    return mode && (*mode == "none" || *mode == "manual" || *mode == "auto");
  }
  return false;
}

class GnomeSwitch : public ProxySwitch {
 public:
  explicit GnomeSwitch(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  QString name() const override { return "gnome"; }

  std::optional<QString> read() override {
    QString why;
    const auto all = list(why);
    if (!all) return std::nullopt;
    const auto mode = gv_unquote(all->value(QString(kSchema) + " mode"));
    const auto host = gv_unquote(all->value(QString(kSchema) + ".http host"));
    const QString port = all->value(QString(kSchema) + ".http port").section(' ', -1);
    if (mode != "manual" || !host || host->isEmpty() || port.toInt() <= 0) return std::nullopt;
    return *host + ":" + port;
  }

  ProxyOutcome set_on(const QString& server, const QString& bypass) override {
    const qsizetype colon = server.lastIndexOf(':');
    const QString host = gv_string(colon < 0 ? server : server.left(colon));
    const QString port = colon < 0 ? QString("2080") : server.mid(colon + 1);
    const QStringList values{host, port, host, port, host, port, ignore_hosts(bypass), "'manual'"};
    ProxyOutcome out = write_all(values);
    if (out && read() != server) out = {false, "gsettings 写入后读回的设置不一致 (dconf 未运行?)"};
    if (!out) return failed(out);
    log_msg(QString("系统代理: 已开启 -> %1").arg(server));
    return out;
  }

  ProxyOutcome set_off() override {
    ProxyOutcome out = set(QString(kSchema) + " mode", "'none'");
    if (!out) return failed(out);
    log_msg("系统代理: 已关闭");
    return out;
  }

  std::optional<QJsonObject> snapshot() override {
    QString why;
    const auto all = list(why);
    if (!all) return std::nullopt;
    QJsonObject snap;
    for (const QString& key : touched_keys()) {
      if (!all->contains(key)) return std::nullopt;
      snap[key] = all->value(key);
    }
    return snap;
  }

  bool valid_snapshot(const QJsonObject& saved) const override {
    if (saved.size() != touched_keys().size()) return false;
    for (const QString& key : touched_keys()) {
      if (!saved.value(key).isString() || !valid_value(key, saved.value(key).toString())) return false;
    }
    return true;
  }

  ProxyOutcome restore(const QJsonObject& saved) override {
    if (!valid_snapshot(saved)) return {false, "原设置记录无效"};
    QStringList values;
    for (const QString& key : touched_keys()) values << saved.value(key).toString();
    ProxyOutcome out = write_all(values, false);
    return out ? out : failed(out);
  }

 private:
  // Every key and value of the schema and its children, by "schema key".
  std::optional<QMap<QString, QString>> list(QString& why) {
    CommandResult r = runner_->run({"gsettings", "list-recursively", kSchema}, kToolTimeout);
    if (!r.started || r.timed_out || r.exit_code != 0) {
      why = describe(r);
      log_msg(QString("系统代理: 读取 GNOME 代理设置失败: %1").arg(why));
      return std::nullopt;
    }
    QMap<QString, QString> all;
    for (const QString& line : r.out.split('\n', Qt::SkipEmptyParts)) {
      const QStringList parts = line.trimmed().split(' ');
      if (parts.size() < 3) continue;
      all[parts[0] + " " + parts[1]] = QStringList(parts.mid(2)).join(' ');
    }
    return all;
  }

  // Switching on stops at the first refusal; putting a setting back goes on past one, so that every value
  // that can return does.
  ProxyOutcome write_all(const QStringList& values, bool stop_at_failure = true) {
    ProxyOutcome result{true, {}};
    for (qsizetype i = 0; i < touched_keys().size(); ++i) {
      ProxyOutcome out = set(touched_keys()[i], values[i]);
      if (out) continue;
      if (stop_at_failure) return out;
      if (result) result = out;
    }
    return result;
  }

  ProxyOutcome set(const QString& schema_key, const QString& value) {
    const QString schema = schema_key.section(' ', 0, 0);
    const QString key = schema_key.section(' ', 1);
    CommandResult r = runner_->run({"gsettings", "set", schema, key, value}, kToolTimeout);
    if (r.started && !r.timed_out && r.exit_code == 0) {
      // Without dconf, gsettings keeps the value in its own memory and says so: nothing reached the desktop.
      if (r.err.contains("memory' GSettings backend")) return {false, "gsettings 无法保存设置: " + r.err.trimmed()};
      return {true, {}};
    }
    return {false, QString("gsettings set %1 %2: %3").arg(schema, key, describe(r))};
  }

  static QString describe(const CommandResult& r) {
    if (!r.started) return QString("gsettings 无法运行 (%1)").arg(r.error);
    if (r.timed_out) return r.error;
    const QString text = r.err.trimmed().isEmpty() ? r.out.trimmed() : r.err.trimmed();
    return text.left(200);
  }

  static ProxyOutcome failed(const ProxyOutcome& out) {
    log_msg(QString("系统代理设置失败: %1").arg(out.error));
    return out;
  }

  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::shared_ptr<ProxySwitch> make_gnome_switch(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<GnomeSwitch>(std::move(runner));
}

}  // namespace desk
