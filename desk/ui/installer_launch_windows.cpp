// windows.h must come before shellapi.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "installer_launch.h"
#include "wintext.h"

namespace zdesk::os {

bool open_with_default_program(const std::string& path_utf8, std::string& error) {
  const std::wstring path = desk::os::widen(path_utf8);
  const HINSTANCE h = ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const INT_PTR code = reinterpret_cast<INT_PTR>(h);
  if (code > 32) return true;
  error = "ShellExecute 失败 (" + std::to_string(static_cast<long long>(code)) + ")";
  return false;
}

}  // namespace zdesk::os
