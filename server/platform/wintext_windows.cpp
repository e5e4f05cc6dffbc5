// UTF-16 conversion and handle closing for the backend's Windows files (wintext.h).
#include <windows.h>

#include "platform/wintext.h"

namespace zt {

std::wstring widen(std::string_view utf8) {
  // The API treats a zero length as an error, so empty text is answered first.
  if (utf8.empty()) return {};
  // This first call only measures. With an explicit length no terminating null is added to the
  // count, so the string gets exactly the converted units.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Here n counts bytes, not characters: one UTF-16 unit can need three.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void handleCloser::operator()(void* handle) const { CloseHandle(handle); }

}  // namespace zt
