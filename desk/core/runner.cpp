/*
 * Runs a command as a child process and returns its output, exit code or failure in one
 * CommandResult, blocking the calling thread meanwhile. A mutex guards the shared pointer to the
 * runner in use, which is created on first request and can be replaced at run time.
 */
#include "runner.h"

#include <QProcess>
#include <mutex>

namespace desk {

namespace {

class ProcessRunner : public CommandRunner {
 public:
  CommandResult run(const QStringList& argv, double timeout_s) override {
    CommandResult res;
    if (argv.isEmpty()) {
      res.error = "empty command";
      return res;
    }
    QProcess p;
    p.setProgram(argv.first());
    p.setArguments(argv.mid(1));
    p.start(QIODevice::ReadOnly);
    if (!p.waitForStarted(static_cast<int>(timeout_s * 1000))) {
      res.error = p.errorString();
      return res;
    }
    res.started = true;
    if (!p.waitForFinished(static_cast<int>(timeout_s * 1000))) {
      p.kill();
      // Lets the killed process end, so that the reads below still collect what it wrote before
      // the time-out.
      p.waitForFinished(1000);
      res.timed_out = true;
      res.error = QString("timed out after %1s").arg(timeout_s);
    } else if (p.exitStatus() != QProcess::NormalExit) {
      res.error = p.errorString();
    } else {
      // Set only after a normal exit; a time-out or a crash leaves -1.
      res.exit_code = p.exitCode();
    }
    res.out = QString::fromUtf8(p.readAllStandardOutput());
    res.err = QString::fromUtf8(p.readAllStandardError());
    return res;
  }
};

std::mutex g_mu;
std::shared_ptr<CommandRunner> g_runner;

}  // namespace

std::shared_ptr<CommandRunner> make_process_runner() { return std::make_shared<ProcessRunner>(); }

std::shared_ptr<CommandRunner> command_runner() {
  std::lock_guard lock(g_mu);
  // Also reached after set_command_runner(nullptr). Callers that hold the earlier runner keep it
  // alive through their own pointer.
  if (!g_runner) g_runner = make_process_runner();
  return g_runner;
}

void set_command_runner(std::shared_ptr<CommandRunner> runner) {
  std::lock_guard lock(g_mu);
  g_runner = std::move(runner);
}

}  // namespace desk
