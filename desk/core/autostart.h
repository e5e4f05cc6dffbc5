// Starting the client with the user's session: an XDG autostart entry on Linux desktops, a LaunchAgent on
// macOS, a value in the per-user Run key on Windows. Off until the user turns it on; the entry itself is
// the setting, so nothing else records it.
#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace desk {

// One place the session reads at sign-in: a file or a registry value holding a text.
class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  // The entry's text; nothing when there is no entry.
  virtual std::optional<QString> read() const = 0;
  // Creates or replaces the entry; false with `error` set when that fails.
  virtual bool write(const QString& text, QString& error) = 0;
  // Removes the entry; a missing entry is no failure.
  virtual bool remove(QString& error) = 0;
};

// A file entry (XDG autostart, LaunchAgent); the parent directory is made on write, the file replaced whole.
std::unique_ptr<AutostartEntry> file_entry(const QString& path);
// The value `name` of the Windows Run key.
std::unique_ptr<AutostartEntry> run_key_entry(const QString& name);

// Texts that start `client_exe`, one per platform.
QString xdg_autostart_text(const QString& client_exe);
QString launch_agent_text(const QString& client_exe);
QString run_key_text(const QString& client_exe);

// $XDG_CONFIG_HOME (else ~/.config) + "/autostart/zintrail-desk.desktop".
QString xdg_autostart_path();
// ~/Library/LaunchAgents/net.zintrail.desk.plist.
QString launch_agent_path();

class Autostart {
 public:
  Autostart(std::unique_ptr<AutostartEntry> entry, QString text);
  // Whether an entry exists.
  bool enabled() const;
  // Writes the entry (turning on, also replacing one that starts another copy) or removes it; false with
  // `error` set when the platform refused.
  bool set_enabled(bool on, QString& error);

 private:
  std::unique_ptr<AutostartEntry> entry_;
  QString text_;
};

// This platform's autostart for `client_exe` (defaults to this process's executable).
Autostart platform_autostart(const QString& client_exe = {});

}  // namespace desk
