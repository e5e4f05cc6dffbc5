// Every platform but Windows (macOS, Linux): no elevation, no creation flags, no registry.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"

namespace desk::os {

namespace {

// Child side of the detached start: new session, stdio on /dev/null, every other descriptor closed.
[[noreturn]] void exec_detached(const char* exe, const std::vector<std::string>& args) {
  setsid();
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  long max_fd = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) close(static_cast<int>(fd));
  signal(SIGPIPE, SIG_DFL);
  std::vector<char*> argv{const_cast<char*>(exe)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe, argv.data());
  _exit(127);
}

}  // namespace

bool is_windows() { return false; }

bool is_macos() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

std::string platform_name() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.sysname;
}

bool claim_single_instance() { return true; }

bool is_admin() { return false; }

bool start_backend(const std::string& exe_utf8, const std::vector<std::string>& args) {
  // Double fork: the backend is re-parented at once and never becomes our zombie.
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) exec_detached(exe_utf8.c_str(), args);
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<HiddenRun> run_hidden(const std::vector<std::string>&, std::optional<double>, unsigned) {
  return std::nullopt;  // creation flags exist only on Windows
}

bool read_windows_proxy_values(WindowsProxyValues&, std::string& error) {
  error = "not Windows";
  return false;
}

bool write_windows_proxy_values(const WindowsProxyValues&, std::string& error) {
  error = "not Windows";
  return false;
}

}  // namespace desk::os
