// This program's own file on macOS, from the loader, with symbolic links resolved.
#include <mach-o/dyld.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/procattr.h"

namespace zt {

std::string executablePath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  char* real = ::realpath(buf.data(), nullptr);
  if (!real) return std::string(buf.data());
  std::string out(real);
  std::free(real);
  return out;
}

void forbidCoreDumps() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

std::chrono::duration<double> processCpuTime() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return {};
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return std::chrono::duration<double>(secs(ru.ru_utime) + secs(ru.ru_stime));
}

void releaseFreedMemory() {}  // the system allocator returns freed pages by itself

void boundRetainedMemory() {}

}  // namespace zt
