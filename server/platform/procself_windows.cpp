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

}  // namespace zt
