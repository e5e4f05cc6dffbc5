// Windows Run key of the current user: the session starts every command listed there at sign-in.
// Only std and Windows headers here.
#include <windows.h>

#include "autostart_os.h"
#include "wintext.h"

namespace desk::os {

namespace {

// Relative to HKEY_CURRENT_USER, so no administrator rights are needed to change it.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string win_error(LONG code) { return "registry error " + std::to_string(code); }

}  // namespace

std::optional<std::string> run_key_get(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD type = 0;
  DWORD bytes = 0;
  // Asks only for the size in bytes. The flag admits plain string values, so a value of another
  // type is reported as missing.
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, wname.c_str(), RRF_RT_REG_SZ, &type, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, wname.c_str(), RRF_RT_REG_SZ, &type, value.data(), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The second call has set the size to what was really copied, terminator included. For "ab" that
  // is 6 bytes: the buffer holds 4 characters, is cut to 3 here, and loses the terminator below.
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return narrow(value);
}

bool run_key_set(const std::string& name, const std::string& command, std::string& error) {
  HKEY key = nullptr;
  // Opens the key or creates it if it is missing, asking for no more than the right to set values.
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    error = win_error(rc);
    return false;
  }
  std::wstring wname = widen(name);
  std::wstring wcommand = widen(command);
  // The registry wants the size in bytes with the terminator: "ab" is (2 + 1) * 2 = 6.
  rc = RegSetValueExW(key, wname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wcommand.c_str()),
                      static_cast<DWORD>((wcommand.size() + 1) * sizeof(wchar_t)));
  // Closed before the result is examined, so success and failure both release the handle.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) error = win_error(rc);
  return rc == ERROR_SUCCESS;
}

bool run_key_delete(const std::string& name, std::string& error) {
  LONG rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, widen(name).c_str());
  // Not found covers a missing value and a missing key; either way nothing is left to start.
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return true;
  error = win_error(rc);
  return false;
}

}  // namespace desk::os
