// This program's own file on Linux: the kernel's link, which argv[0] cannot fake.
#include <unistd.h>

#include "platform/procattr.h"

namespace zt {

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace zt
