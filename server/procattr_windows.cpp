// Windows command start: the child gets no console window (CREATE_NO_WINDOW) and inherits one pipe as
// both output handles; a reader thread drains it while this thread waits for the exit or the time-out.
#include <windows.h>

#include <string>

#include "procattr.h"

namespace zt {

namespace {

// Sizes the buffer with a first conversion and fills it with a second. The explicit length means
// no terminator is counted; a zero length is an error to the API, hence the early return.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument the way the C runtime's command-line parser splits it back.
std::wstring quoteArg(const std::wstring& a) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes just before a quote: one backslash and a quote become 1*2+1 = 3
    // backslashes and the quote, while backslashes before other characters stay as they are.
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  // The closing quote follows these, so a trailing backslash is doubled to keep it from escaping
  // that quote.
  q.append(slashes * 2, L'\\');
  q.push_back(L'"');
  return q;
}

std::string lastErrorText(const std::string& program) {
  DWORD code = GetLastError();
  char buf[512] = {0};
  // IGNORE_INSERTS is needed because no arguments are supplied for placeholders such as %1. The
  // zeroed buffer leaves the text empty if the lookup fails.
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
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    o.startError = lastErrorText(program);
    return o;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd = quoteArg(widen(program));
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer. Handle
  // inheritance must be on for the child to receive writeEnd.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // While this copy stays open the pipe never reports its end, and the reader would wait forever.
  CloseHandle(writeEnd);
  if (!ok) {
    o.startError = lastErrorText(program);
    CloseHandle(readEnd);
    return o;
  }
  o.started = true;
  // The reader uses this stack object and o.output, so it must be joined before either is read or
  // goes away.
  readerJob job{readEnd, &o.output};
  HANDLE reader = CreateThread(nullptr, 0, readAll, &job, 0, nullptr);
  DWORD wait = timeout.count() > 0 ? static_cast<DWORD>(timeout.count()) : INFINITE;
  if (WaitForSingleObject(pi.hProcess, wait) == WAIT_TIMEOUT) {
    TerminateProcess(pi.hProcess, 1);
    // Termination completes asynchronously, so wait for the process to be gone before reading its
    // exit code.
    WaitForSingleObject(pi.hProcess, INFINITE);
    o.timedOut = true;
    // A grandchild may still hold the pipe open: stop waiting for it.
    if (reader) CancelSynchronousIo(reader);
  }
  if (reader) {
    WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
  } else {
    readAll(&job);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  o.exitCode = static_cast<int>(code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(readEnd);
  return o;
}

bool processIsAdmin() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins))
    return false;
  BOOL member = FALSE;
  // A null token means the calling thread's own. An administrator running unelevated carries the
  // group for denial purposes only, which does not count as membership.
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member == TRUE;
}

}  // namespace zt
