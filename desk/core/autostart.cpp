/*
 * Turns starting at sign-in on or off by creating or removing one entry, either a file or a Run
 * key value. platform_autostart picks the storage and builds the matching text, and Autostart then
 * works on the pair without knowing the platform. No state is cached: each query reads the entry
 * again, so changes made outside the program show up. The text builders differ because every
 * format has its own quoting rules for the program path.
 */
#include "autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "autostart_os.h"
#include "platform.h"

namespace desk {

namespace {

constexpr const char* kRunValue = "Zintrail";
// Serves both as the Label inside the plist and as the plist's file name, so the two stay equal.
constexpr const char* kAgentLabel = "net.zintrail.desk";

class FileEntry : public AutostartEntry {
 public:
  explicit FileEntry(QString path) : path_(std::move(path)) {}

  std::optional<QString> read() const override {
    QFile f(path_);
    // A file that cannot be opened reads as no entry. An empty file is still an entry, with an
    // empty text.
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(f.readAll());
  }

  bool write(const QString& text, QString& error) override {
    if (!QDir().mkpath(QFileInfo(path_).absolutePath())) {
      error = "cannot create " + QFileInfo(path_).absolutePath();
      return false;
    }
    // QSaveFile writes to a temporary file and puts it in place only on commit, so a failed write
    // leaves the earlier entry whole.
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0 || !f.commit()) {
      error = f.errorString();
      return false;
    }
    return true;
  }

  bool remove(QString& error) override {
    QFile f(path_);
    // Existence is checked first because QFile::remove reports failure for a missing file, which
    // counts as success here.
    if (!f.exists() || f.remove()) return true;
    error = f.errorString();
    return false;
  }

 private:
  QString path_;
};

class RunKeyEntry : public AutostartEntry {
 public:
  explicit RunKeyEntry(QString name) : name_(name.toStdString()) {}

  std::optional<QString> read() const override {
    auto v = os::run_key_get(name_);
    if (!v) return std::nullopt;
    return QString::fromStdString(*v);
  }

  bool write(const QString& text, QString& error) override {
    std::string err;
    if (os::run_key_set(name_, text.toStdString(), err)) return true;
    error = QString::fromStdString(err);
    return false;
  }

  bool remove(QString& error) override {
    std::string err;
    if (os::run_key_delete(name_, err)) return true;
    error = QString::fromStdString(err);
    return false;
  }

 private:
  std::string name_;
};

// An Exec argument by the Desktop Entry rules: quoted, with ", `, $ and \ escaped inside the quotes, % doubled;
// the string value's own escaping then doubles each backslash again.
QString desktop_exec_arg(const QString& arg) {
  QString quoted;
  for (QChar c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // Comes after the loop so that the backslashes added there are doubled too. a$b% becomes a\$b%,
  // then a\$b%%, then a\\$b%%; a backslash in the path ends up as four.
  quoted.replace("%", "%%");
  quoted.replace("\\", "\\\\");
  return '"' + quoted + '"';
}

// The HTML escapes for <, >, & and the double quote are also predefined in XML, so a folder named
// R&D is written as R&amp;D.
QString xml_escaped(const QString& s) { return s.toHtmlEscaped(); }

// A given path is made absolute because the session starts the entry from another working
// directory. Without an application object Qt cannot tell the executable's path, and the result is
// empty.
QString client_exe_or_self(const QString& given) {
  if (!given.isEmpty()) return QFileInfo(given).absoluteFilePath();
  return QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
}

}  // namespace

std::unique_ptr<AutostartEntry> file_entry(const QString& path) { return std::make_unique<FileEntry>(path); }

std::unique_ptr<AutostartEntry> run_key_entry(const QString& name) { return std::make_unique<RunKeyEntry>(name); }

QString xdg_autostart_text(const QString& client_exe) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Zintrail\n"
             "Comment=Game traffic accelerator\n"
             "Exec=%1\n"
             "Icon=zintrail-desk\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(desktop_exec_arg(client_exe));
}

QString launch_agent_text(const QString& client_exe) {
  // Both values go into a single arg call, which substitutes in one pass, so a "%1" occurring in
  // the path is left as it is.
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "  <key>Label</key><string>%1</string>\n"
             "  <key>ProgramArguments</key><array><string>%2</string></array>\n"
             "  <key>RunAtLoad</key><true/>\n"
             "  <key>ProcessType</key><string>Interactive</string>\n"
             "</dict>\n"
             "</plist>\n")
      .arg(kAgentLabel, xml_escaped(client_exe));
}

QString run_key_text(const QString& client_exe) {
  // The quotes keep a path with blanks together as one program name: C:/Program Files/x.exe
  // becomes "C:\Program Files\x.exe".
  QString path = client_exe;
  path.replace('/', '\\');
  return '"' + path + '"';
}

QString xdg_autostart_path() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // XDG base directories ignore a relative value.
  if (config.isEmpty() || QDir::isRelativePath(config)) config = QDir::homePath() + "/.config";
  return QDir::cleanPath(config + "/autostart/zintrail-desk.desktop");
}

QString launch_agent_path() {
  return QDir::homePath() + "/Library/LaunchAgents/" + QString::fromLatin1(kAgentLabel) + ".plist";
}

Autostart::Autostart(std::unique_ptr<AutostartEntry> entry, QString text)
    : entry_(std::move(entry)), text_(std::move(text)) {}

// Only presence counts; an entry that starts another copy is reported as enabled too.
bool Autostart::enabled() const { return entry_->read().has_value(); }

bool Autostart::set_enabled(bool on, QString& error) {
  if (!on) return entry_->remove(error);
  // A missing entry never equals the text, so it is written. An identical one is left untouched,
  // while a differing one, say after the program moved, is replaced.
  if (entry_->read() == text_) return true;
  return entry_->write(text_, error);
}

Autostart platform_autostart(const QString& client_exe) {
  // Resolved once, before the platform is chosen, so each text builder receives the same path.
  const QString exe = client_exe_or_self(client_exe);
  if (os::is_windows()) return Autostart(run_key_entry(kRunValue), run_key_text(exe));
  if (os::is_macos()) return Autostart(file_entry(launch_agent_path()), launch_agent_text(exe));
  return Autostart(file_entry(xdg_autostart_path()), xdg_autostart_text(exe));
}

}  // namespace desk
