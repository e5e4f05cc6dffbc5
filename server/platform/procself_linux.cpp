// This program's own file on Linux: the kernel's link, which argv[0] cannot fake.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/procattr.h"

namespace zt {

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

void forbidCoreDumps() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace zt
