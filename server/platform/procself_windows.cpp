// This program's own file on Windows, from the loader (UTF-8, long paths included).
#include <windows.h>

#include <string>

#include "platform/procattr.h"
#include "platform/wintext.h"

namespace zt {

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
  return narrow(buf);
}

void forbidCoreDumps() {}  // no per-process switch here

std::chrono::duration<double> processCpuTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  auto ticks = [](const FILETIME& f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return std::chrono::duration<double>(static_cast<double>(ticks(kernel) + ticks(user)) / 1e7);  // 100 ns ticks
}

void releaseFreedMemory() {}  // the process heap gives freed pages back by itself

void boundRetainedMemory() {}

}  // namespace zt
