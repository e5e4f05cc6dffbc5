// POSIX command start (Linux, macOS and the rest): no window attributes exist here. The child gets its own
// process group so that a time-out kills whatever it started too, and one pipe carries both of its output
// streams. Also the POSIX forms of the process and log-file primitives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/procattr.h"

extern char** environ;

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;

std::string spawnErrorText(const std::string& program, int err) {
  if (err == ENOENT) return "exec: \"" + program + "\": executable file not found in $PATH";
  return "fork/exec " + program + ": " + std::strerror(err);
}

// Starts the child with both streams on `writeFd`; returns the errno of a failed start, 0 on success.
int spawnChild(const std::string& program, const std::vector<std::string>& args, int writeFd, int readFd, pid_t& pid) {
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeFd, 1);
  posix_spawn_file_actions_adddup2(&fa, writeFd, 2);
  posix_spawn_file_actions_addclose(&fa, writeFd);
  posix_spawn_file_actions_addclose(&fa, readFd);
  short flags = POSIX_SPAWN_SETPGROUP;
  // Nothing but the three streams reaches the child: sockets the libraries open without close-on-exec
  // (the control API's listener, the engine's) would otherwise stay bound while a child lives.
#if defined(__GLIBC__)
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#elif defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// A pipe whose ends no child inherits by accident. Linux sets the flag atomically; elsewhere a concurrent
// start could slip between pipe() and fcntl(), so pipes are made and children started under one lock.
std::mutex spawnMu;

int cloexecPipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

// Reads until the pipe closes or the deadline passes; false on the deadline.
bool drain(int fd, std::string& out, std::optional<Clock::time_point> deadline) {
  char buf[4096];
  for (;;) {
    int wait = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left, 60000));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

procOutcome runProcessHidden(std::chrono::milliseconds timeout, const std::string& program,
                             const std::vector<std::string>& args) {
  procOutcome o;
  int fds[2];
  pid_t pid = 0;
  int err = 0;
  {
    std::lock_guard lk(spawnMu);
    if (cloexecPipe(fds) != 0) {
      o.startError = std::string("pipe: ") + std::strerror(errno);
      return o;
    }
    err = spawnChild(program, args, fds[1], fds[0], pid);
  }
  if (err != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    o.startError = spawnErrorText(program, err);
    return o;
  }
  ::close(fds[1]);
  o.started = true;
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  if (!drain(fds[0], o.output, deadline)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    o.timedOut = true;
  }
  ::close(fds[0]);
  int status = reap(pid);
  if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status) && !o.timedOut) {
    o.signaled = true;
    o.exitCode = WTERMSIG(status);
  }
  return o;
}

bool processIsAdmin() { return false; }

bool windowsBuild() { return false; }

std::int64_t currentProcessId() { return static_cast<std::int64_t>(::getpid()); }

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  constexpr rlim_t kMost = 1 << 20;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? kMost : std::min(lim.rlim_max, kMost);
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // when refused, the limit stays as it was
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

osFile openAppendFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return fd < 0 ? kNoFile : fd;
}

void writeFileAll(osFile f, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(static_cast<int>(f), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void closeFile(osFile f) { ::close(static_cast<int>(f)); }

osFile standardError() { return STDERR_FILENO; }

}  // namespace zt
