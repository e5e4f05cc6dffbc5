// Windows command start: the child is started by full path (platform/cmdpath.h: the system folder or WireGuard's,
// never a search), gets no console window (CREATE_NO_WINDOW) and inherits exactly one handle, the pipe
// that serves as both its output handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST); a reader thread drains it
// while this thread waits for the exit or the time-out. Also the Windows forms of the process and
// log-file primitives.
// windows.h first: the shell headers rely on its macros.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

#include "platform/cmdpath.h"
#include "platform/procattr.h"
#include "platform/wintext.h"

namespace zt {

namespace {

windowsFolders commandFolders() {
  windowsFolders f;
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n > 0 && n < MAX_PATH) f.system = narrow(std::wstring(sys, n));
  PWSTR pf = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &pf) == S_OK && pf) f.programFiles = narrow(pf);
  CoTaskMemFree(pf);
  return f;
}

std::string lastErrorText(const std::string& program) {
  DWORD code = GetLastError();
  char buf[512] = {0};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, sizeof buf,
                 nullptr);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return "exec: \"" + program + "\": " + text;
}

struct readerJob {
  HANDLE pipe;
  std::string* out;
};

DWORD WINAPI readAll(LPVOID arg) {
  auto* job = static_cast<readerJob*>(arg);
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(job->pipe, buf, sizeof buf, &n, nullptr) && n > 0) job->out->append(buf, n);
  return 0;
}

}  // namespace

procOutcome runProcessHidden(std::chrono::milliseconds timeout, const std::string& program,
                             const std::vector<std::string>& args) {
  procOutcome o;
  const std::string path = windowsCommandPath(program, commandFolders());
  if (path.empty()) {
    o.startError = "exec: \"" + program + "\": not a system or WireGuard command";
    return o;
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rawRead = nullptr, rawWrite = nullptr;
  if (!CreatePipe(&rawRead, &rawWrite, &sa, 0)) {
    o.startError = lastErrorText(program);
    return o;
  }
  ownedHandle readEnd(rawRead), writeEnd(rawWrite);
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  const std::wstring app = widen(path);
  std::string line = quoteArg(path);
  for (const auto& a : args) line += " " + quoteArg(a);
  std::wstring cmd = widen(line);

  // Only the pipe's write end crosses into the child, whatever else this process holds inheritable.
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrStore(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  HANDLE inherited[1] = {writeEnd.get()};
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    o.startError = lastErrorText(program);
    return o;
  }
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    o.startError = lastErrorText(program);
    DeleteProcThreadAttributeList(attrs);
    return o;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.StartupInfo.hStdInput = nullptr;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  writeEnd.reset();
  if (!ok) {
    o.startError = lastErrorText(program);
    return o;
  }
  ownedHandle process(pi.hProcess), thread(pi.hThread);
  o.started = true;
  readerJob job{readEnd.get(), &o.output};
  ownedHandle reader(CreateThread(nullptr, 0, readAll, &job, 0, nullptr));
  DWORD wait = timeout.count() > 0 ? static_cast<DWORD>(timeout.count()) : INFINITE;
  if (WaitForSingleObject(process.get(), wait) == WAIT_TIMEOUT) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    o.timedOut = true;
    // A grandchild may still hold the pipe open: stop waiting for it.
    if (reader) CancelSynchronousIo(reader.get());
  }
  if (reader) {
    WaitForSingleObject(reader.get(), INFINITE);
  } else {
    readAll(&job);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  o.exitCode = static_cast<int>(code);
  return o;
}

bool processIsAdmin() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins))
    return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member == TRUE;
}

bool windowsBuild() { return true; }

std::int64_t currentProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

void raiseOpenFileLimit() {}  // sockets and handles have no per-process soft limit to lift

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

osFile openAppendFile(const std::filesystem::path& path) {
  // FILE_APPEND_DATA only: every write lands at the end. Not inheritable (no security attributes); others
  // may read it and the rotation may rename it while open.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<osFile>(h);
}

void writeFileAll(osFile f, std::string_view data) {
  HANDLE h = reinterpret_cast<HANDLE>(f);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20));
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr) || n == 0) return;
    off += n;
  }
}

void closeFile(osFile f) { CloseHandle(reinterpret_cast<HANDLE>(f)); }

osFile standardError() { return reinterpret_cast<osFile>(GetStdHandle(STD_ERROR_HANDLE)); }

}  // namespace zt
