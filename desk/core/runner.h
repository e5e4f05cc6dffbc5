// Command runner seam for OS tools (networksetup); tests swap in a fake fed with real outputs.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

namespace desk {

struct CommandResult {
  bool started = false;    // false: could not be run (error holds why)
  bool timed_out = false;  // killed at the time-out
  int exit_code = -1;
  QString out;
  QString err;
  QString error;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] with the rest as arguments (no shell), waiting at most timeout_s.
  virtual CommandResult run(const QStringList& argv, double timeout_s) = 0;
};

// The QProcess-based runner.
std::shared_ptr<CommandRunner> make_process_runner();
// The process-wide runner (tests replace it); nullptr restores the real one.
std::shared_ptr<CommandRunner> command_runner();
void set_command_runner(std::shared_ptr<CommandRunner> runner);

}  // namespace desk
