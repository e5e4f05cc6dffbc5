// Stateful stand-ins for the desktops' proxy tools, fed with the tools' real outputs (samples/) and behaving as
// the real tools were seen to behave: gsettings list-recursively/set, kreadconfig5/kwriteconfig5 (--default,
// --delete, "--"), networksetup -get/-set, and the Windows Internet settings key.
#pragma once

#include <QFile>
#include <QRegularExpression>
#include <map>
#include <set>
#include <vector>

#include "sysproxy.h"

namespace deskcore_test {

// A sample that cannot be opened gives an empty string and no failure, so a wrong name shows up
// later as empty tool output.
inline QString sample_text(const char* name) {
  QFile f(QString(ZT_SAMPLES_DIR) + "/" + name);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A process that did run, whatever its exit code. Callers can tell a tool that failed from one
// that is not installed, which not_started() stands for.
inline desk::CommandResult ran(int code, const QString& out = {}, const QString& err = {}) {
  desk::CommandResult r;
  r.started = true;
  r.exit_code = code;
  r.out = out;
  r.err = err;
  return r;
}

inline desk::CommandResult not_started() {
  desk::CommandResult r;
  r.error = "execvp: No such file or directory";
  return r;
}

// gsettings over an in-memory schema, keys in the order list-recursively prints them.
class FakeGsettings : public desk::CommandRunner {
 public:
  explicit FakeGsettings(const QString& listing) { load(listing); }
  // Splits a line at its first two spaces. In "org.gnome.system.proxy ignore-hosts ['a', 'b']" the
  // first two words become the key and the rest, inner spaces included, the value. Earlier content
  // is dropped, so a fake can be reloaded.
  void load(const QString& listing) {
    order.clear();
    values.clear();
    for (const QString& line : listing.split('\n', Qt::SkipEmptyParts)) {
      const QString key = line.section(' ', 0, 1);
      order.push_back(key);
      values[key] = line.section(' ', 2);
    }
  }
  QString listing() const {
    QString out;
    // at() throws for an unknown key, which cannot happen while order and values hold the same
    // keys: load() fills both and run() changes existing values only.
    for (const QString& k : order) out += k + " " + values.at(k) + "\n";
    return out;
  }
  // The call is recorded before any outcome is chosen, so failed attempts appear in calls too.
  // argv.value() gives an empty string past the end, so a short command line ends in an error
  // answer and not in a crash.
  desk::CommandResult run(const QStringList& argv, double) override {
    calls.push_back(argv);
    if (missing) return not_started();
    if (no_schema) return ran(1, {}, sample_text("gsettings-no-schema.txt"));
    if (argv.value(1) == "list-recursively") return ran(0, listing());
    const QString key = argv.value(2) + " " + argv.value(3);
    if (argv.value(1) != "set" || !values.count(key)) return ran(1, {}, "No such key");
    // A refused key keeps its old value, which lets a test stop a sequence of writes halfway and
    // look at what remains.
    if (fail_keys.count(key)) return ran(1, {}, sample_text("gsettings-set-out-of-range.txt"));
    // The text is stored as passed, quotes included, so a later listing() prints it in the form it
    // was set.
    values[key] = argv.value(4);
    return ran(0);
  }
  // Returns the attempted writes in call order, refused ones included.
  std::vector<QStringList> sets() const {
    std::vector<QStringList> out;
    for (const auto& c : calls)
      if (c.value(1) == "set") out.push_back(c);
    return out;
  }
  std::vector<QString> order;
  std::map<QString, QString> values;
  std::set<QString> fail_keys;
  bool missing = false;
  bool no_schema = false;
  std::vector<QStringList> calls;
};

// kreadconfigN/kwriteconfigN on the [Proxy Settings] group of kioslaverc; `tools` are the generations installed.
class FakeKde : public desk::CommandRunner {
 public:
  desk::CommandResult run(const QStringList& argv, double) override {
    calls.push_back(argv);
    const QString prog = argv.value(0);
    if (prog == "dbus-send") return ran(0);
    // The last character of the program name is the generation: kwriteconfig5 needs "5" in tools,
    // and kreadconfig6 does not start until "6" is added.
    if (!tools.count(prog.right(1)) || !(prog.startsWith("kreadconfig") || prog.startsWith("kwriteconfig")))
      return not_started();
    // Arguments are read by position: file name at 2, group at 4, key at 6. The flags between them
    // are not checked, so a caller must keep this order.
    if (argv.value(2) != "kioslaverc" || argv.value(4) != "Proxy Settings") return ran(1, {}, "bad group");
    const QString key = argv.value(6);
    if (prog.startsWith("kreadconfig")) {
      const bool with_default = argv.value(7) == "--default";
      // A stored value wins over --default even when it is empty; the default applies to absent
      // keys alone.
      if (ini.count(key)) return ran(0, ini[key] + "\n");
      return ran(0, (with_default ? argv.value(8) : QString()) + "\n");
    }
    if (argv.value(7) == "--delete") {
      ini.erase(key);
    } else {
      // After "--" the value moves from position 7 to 8. The separator lets a value that begins
      // with a dash pass as a value and not as an option.
      ini[key] = argv.value(argv.value(7) == "--" ? 8 : 7);
    }
    return ran(0);
  }
  int reparse_signals() const {
    int n = 0;
    for (const auto& c : calls) n += c.value(0) == "dbus-send" ? 1 : 0;
    return n;
  }
  std::set<QString> tools{"5"};
  std::map<QString, QString> ini;
  std::vector<QStringList> calls;
};

// networksetup with per-service web and secure web proxies, answering in the format of the samples.
class FakeMacos : public desk::CommandRunner {
 public:
  struct Entry {
    bool enabled = false;
    QString server;
    int port = 0;
    bool operator==(const Entry&) const = default;
  };
  QString list = sample_text("networksetup-list.txt");
  std::map<QString, Entry> entries;  // by "flag service", flag "webproxy" or "securewebproxy"
  std::vector<QStringList> calls;

  desk::CommandResult run(const QStringList& argv, double) override {
    calls.push_back(argv);
    const QString flag = argv.value(1);
    if (flag == "-listallnetworkservices") return ran(0, list);
    static const QRegularExpression form(R"(^-(get|set)(webproxy|securewebproxy)(state)?$)");
    const auto m = form.match(flag);
    if (!m.hasMatch()) return ran(1, {}, "unknown flag");
    // operator[] creates a disabled entry with port 0 on first use, so a service not seen before
    // answers "Enabled: No". As e is a reference, the set branches below change the stored entry.
    Entry& e = entries[m.captured(2) + " " + argv.value(2)];
    if (m.captured(1) == "get") {
      return ran(0, QString("Enabled: %1\nServer: %2\nPort: %3\nAuthenticated Proxy Enabled: 0\n")
                        .arg(e.enabled ? "Yes" : "No", e.server)
                        .arg(e.port));
    }
    // Switching the state leaves server and port in place, so turning a proxy off and on again
    // restores it.
    if (m.captured(3) == "state") {
      e.enabled = argv.value(3) == "on";
    } else {
      // Setting a server also enables the proxy, without a separate state call. A port that is no
      // number becomes 0.
      e = {true, argv.value(3), argv.value(4).toInt()};
    }
    return ran(0);
  }
};

// The Windows key in memory.
class FakeInternetSettings : public desk::InternetSettings {
 public:
  desk::InternetSettingsValues v;
  // While set, both read and write fail with an error text, and neither the output values nor v
  // are touched.
  bool broken = false;
  // Counts successful writes only.
  int writes = 0;
  bool read(desk::InternetSettingsValues& out, QString& error) override {
    if (broken) {
      error = "Access is denied.";
      return false;
    }
    out = v;
    return true;
  }
  bool write(const desk::InternetSettingsValues& in, QString& error) override {
    if (broken) {
      error = "Access is denied.";
      return false;
    }
    ++writes;
    v = in;
    return true;
  }
};

}  // namespace deskcore_test
