/*
 * Starts a child process with both output streams on one pipe, collects what it prints and reports
 * whether it exited with status 0. One deadline covers both halves of the wait: drain() reads
 * until end of file or the deadline, then a polling loop reaps the child. A child still running at
 * the deadline is killed and counts as a failure.
 */
#include "relaycmd.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace devsvc {
namespace {

// Reads the child's output until it closes the pipe or the deadline passes.
void drain(int fd, std::chrono::steady_clock::time_point deadline, std::string& output) {
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The floor of 1 ms matters: a negative timeout would make poll() wait without limit, and 0
    // would make the loop spin.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    // Output past the cap is still read but dropped, so a talkative child does not block on a full
    // pipe.
    if (output.size() < 65536) output.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool runCommand(const std::vector<std::string>& argv, int timeoutSec, std::string& output) {
  if (argv.empty()) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before drain(), or read() would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    output = "spawn failed";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  drain(fds[0], deadline, output);
  close(fds[0]);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    usleep(50000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace devsvc
