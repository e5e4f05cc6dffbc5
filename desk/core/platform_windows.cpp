// Windows layer of the client: named mutex, elevation, backend launch, hidden runs, the proxy registry.
// Only std and Windows headers here; the logic above it lives in platform-neutral files.
#include <windows.h>
// windows.h first: the headers below rely on its definitions.
#include <shellapi.h>
#include <shlobj.h>
#include <wininet.h>

#include <chrono>
#include <thread>

#include "platform.h"
#include "wintext.h"

namespace desk::os {

namespace {

// Relative to HKEY_CURRENT_USER; the reader and the writer below both open this key, so they work
// on the same three values.
constexpr const wchar_t* kProxyKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string win_error(LONG code) {
  std::string text = system_error_text(static_cast<unsigned long>(code));
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Reads until the pipe reports its end, which comes only when every write handle is closed. The
// string belongs to the reader thread until run_hidden has joined it.
void drain(HANDLE pipe, std::string* out) {
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) out->append(buf, got);
}

struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
  bool open() {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return false;
    read.reset(r);
    write.reset(w);
    return SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
  }
};

bool write_string(HKEY key, const wchar_t* name, const std::string& value, LONG& rc) {
  std::wstring w = widen(value);
  // The size is in bytes and includes the terminator: "abc" takes (3 + 1) * 2 = 8.
  rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                      static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  return rc == ERROR_SUCCESS;
}

// Deleting a value that is already gone is what was asked for.
bool delete_value(HKEY key, const wchar_t* name, LONG& rc) {
  rc = RegDeleteValueW(key, name);
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  return rc == ERROR_SUCCESS;
}

// Applies the values in order and stops at the first failure, leaving its code in rc; values
// written before it stay. Absent members delete their registry value, so a snapshot from
// read_windows_proxy_values can be put back with its gaps.
bool write_proxy_values(HKEY key, const WindowsProxyValues& v, LONG& rc) {
  if (v.enable) {
    DWORD flag = static_cast<DWORD>(*v.enable);
    rc = RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag), sizeof(flag));
    if (rc != ERROR_SUCCESS) return false;
  } else if (!delete_value(key, L"ProxyEnable", rc)) {
    return false;
  }
  if (!(v.server ? write_string(key, L"ProxyServer", *v.server, rc) : delete_value(key, L"ProxyServer", rc)))
    return false;
  return v.bypass ? write_string(key, L"ProxyOverride", *v.bypass, rc) : delete_value(key, L"ProxyOverride", rc);
}

std::optional<std::string> read_string(HKEY key, const wchar_t* name) {
  wchar_t buf[2048] = {};
  // The size is in bytes, 4096 - 2 = 4094, so the last zeroed character ends the text even if the
  // stored value has no terminator. A longer value fails the query and reads as absent.
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  return narrow(buf);
}

}  // namespace

bool is_windows() { return true; }
bool is_macos() { return false; }
std::string platform_name() { return "Windows"; }

bool claim_single_instance() {
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\Zintrail.ClientSingleton");
  if (!h) return true;
  // Creating a mutex that already exists still yields a valid handle, so only the last error tells
  // the two cases apart, and it must be read before another call changes it.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  return true;  // the handle stays open for the life of the process
}

bool is_admin() { return IsUserAnAdmin() != FALSE; }

bool start_backend(const std::string& exe_utf8, const std::vector<std::string>& args) {
  std::wstring exe = widen(exe_utf8);
  std::wstring params = widen(command_line(args));
  std::wstring dir = exe.substr(0, exe.find_last_of(L"\\/") == std::wstring::npos ? 0 : exe.find_last_of(L"\\/"));
  // A declined elevation prompt (access denied) simply leaves no backend; only a shell that cannot run the
  // verb at all falls back to an unelevated start.
  INT_PTR rc =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"runas", exe.c_str(), params.empty() ? nullptr : params.c_str(),
                                              dir.empty() ? nullptr : dir.c_str(), SW_HIDE));
  if (rc > 32 || rc == SE_ERR_ACCESSDENIED) return true;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring line = widen(quote_arg(exe_utf8)) + (params.empty() ? L"" : L" " + params);
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::optional<HiddenRun> run_hidden(const std::vector<std::string>& argv, std::optional<double> timeout_s,
                                    unsigned creation_flags) {
  if (argv.empty()) return std::nullopt;
  Pipe out, err;
  if (!out.open() || !err.open()) return std::nullopt;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out.write.get();
  si.hStdError = err.write.get();
  PROCESS_INFORMATION pi{};
  std::wstring line = widen(command_line(argv));
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, creation_flags, nullptr, nullptr, &si, &pi))
    return std::nullopt;
  CloseHandle(pi.hThread);
  out.write.reset();
  err.write.reset();
  HiddenRun run;
  std::thread out_reader(drain, out.read.get(), &run.out);
  std::thread err_reader(drain, err.read.get(), &run.err);
  DWORD wait_ms = timeout_s ? static_cast<DWORD>(*timeout_s * 1000) : INFINITE;
  bool finished = WaitForSingleObject(pi.hProcess, wait_ms) == WAIT_OBJECT_0;
  if (!finished) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (!finished) return std::nullopt;
  run.exit_code = static_cast<int>(code);
  return run;
}

bool read_windows_proxy_values(WindowsProxyValues& out, std::string& error) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kProxyKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    error = win_error(rc);
    return false;
  }
  DWORD enable = 0, size = sizeof(enable), type = 0;
  out = {};
  if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size) == ERROR_SUCCESS &&
      type == REG_DWORD) {
    out.enable = enable;
  }
  out.server = read_string(key, L"ProxyServer");
  out.bypass = read_string(key, L"ProxyOverride");
  RegCloseKey(key);
  return true;
}

bool write_windows_proxy_values(const WindowsProxyValues& values, std::string& error) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kProxyKey, 0, KEY_READ | KEY_SET_VALUE, &key);
  if (rc == ERROR_SUCCESS) {
    // The returned bool is not needed, since rc carries the same outcome to the check below.
    write_proxy_values(key, values, rc);
    RegCloseKey(key);
  }
  if (rc != ERROR_SUCCESS) {
    error = win_error(rc);
    return false;
  }
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return true;
}

}  // namespace desk::os
