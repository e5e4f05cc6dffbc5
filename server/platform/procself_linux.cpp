// This program's own file on Linux (the kernel's link, which argv[0] cannot fake), its CPU time and its
// allocator's freed memory.
#include <malloc.h>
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

std::chrono::duration<double> processCpuTime() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return {};
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return std::chrono::duration<double>(secs(ru.ru_utime) + secs(ru.ru_stime));
}

void releaseFreedMemory() { ::malloc_trim(0); }

void boundRetainedMemory() {
  constexpr int kThreshold = 1 << 20;  // blocks of 1 MiB and more are mapped apart; free tops above it go back
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

}  // namespace zt
