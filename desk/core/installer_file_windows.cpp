// Windows: the installer is held with read sharing only from its last check until the shell has started it.
#include <windows.h>

#include "installer_file.h"

namespace desk::os {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string last_error_text(const char* what) {
  return std::string(what) + " (" + std::to_string(GetLastError()) + ")";
}

}  // namespace

HeldFile::~HeldFile() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
}

bool HeldFile::open(const std::filesystem::path& path, std::string& error) {
  // No write or delete sharing: while this handle lives nobody may change, rename or replace the file. A
  // reparse point is opened as itself and refused, so the checked file is the one at this path.
  const HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = last_error_text("CreateFile");
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    error = "not a plain file";
    return false;
  }
  if (handle_ != -1) CloseHandle(as_handle(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

std::int64_t HeldFile::read(char* buffer, std::int64_t n) {
  if (handle_ == -1) return -1;
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(n > 0x40000000 ? 0x40000000 : n);
  if (!ReadFile(as_handle(handle_), buffer, want, &got, nullptr)) return -1;
  return static_cast<std::int64_t>(got);
}

bool restrict_dir_to_owner(const std::filesystem::path&, std::string&) { return true; }

}  // namespace desk::os
