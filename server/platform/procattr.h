// Starting a helper program the way the backend's command runner needs it on each platform: no window
// on Windows, standard output and standard error gathered into one buffer, killed at the time-out and
// reaped. Also the few other process and file primitives the entry, the log and the routes need, so that
// no logic file calls an OS API. Standard library only, so the Windows file can include it beside <windows.h>.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zt {

struct procOutcome {
  bool started = false;  // false: startError says why; nothing ran
  std::string startError;
  std::string output;     // standard output and standard error as they arrived
  bool timedOut = false;  // killed at the time-out (and reaped)
  bool signaled = false;  // ended by a signal other than the time-out's kill
  int exitCode = 0;       // exit status, or the signal number when signaled
};

// Runs `program` with `args`; a zero time-out waits without limit. POSIX looks a bare name up on the search
// path; Windows starts only full paths under the system folder or WireGuard's (windowsCommandPath).
procOutcome runProcessHidden(std::chrono::milliseconds timeout, const std::string& program,
                             const std::vector<std::string>& args);

// Whether this process runs with administrator rights (always false where no such notion applies).
bool processIsAdmin();
// Whether this is the Windows build: TUN sessions, and the administrator rights they need, exist only there.
bool windowsBuild();

// This program's own file as the OS reports it; empty when it cannot say (per OS: procself_*.cpp).
std::string executablePath();
// This process's id.
std::int64_t currentProcessId();
// Lifts the soft limit of open files to the hard one (at most 1,048,576). The engine holds up to six
// descriptors per proxied connection (two sockets, a pipe per busy direction), and the soft limit of
// 1024 that desktop sessions and services start with runs out at a few hundred connections. Nothing
// to do where the OS has no such limit.
void raiseOpenFileLimit();
// The process holds the device's private key and the user's token: no core file is written, and on
// Linux the process is not dumpable, so that other processes of its own account cannot read its memory
// or its /proc files either. Nothing to do where the OS has no such switch.
void forbidCoreDumps();
// CPU time (user and system) this process has used so far; zero where the OS cannot say.
std::chrono::duration<double> processCpuTime();
// Hands the memory that the allocator keeps after frees back to the OS: glibc holds freed pages in its
// arenas until asked. Nothing to do where the allocator returns them by itself.
void releaseFreedMemory();
// Keeps the allocator's retained memory bounded from the start: glibc raises its trim threshold to twice
// the largest block it ever handed out by mmap and freed, after which an arena's free top (megabytes after
// a busy spell) is never given back, not even by releaseFreedMemory. Fixed thresholds keep both small.
// Nothing to do where the allocator has no such rule.
void boundRetainedMemory();
// The local calendar time of `t`.
std::tm localTime(std::time_t t);

// An OS file handle for the log: a descriptor on POSIX, a HANDLE on Windows; kNoFile when none.
using osFile = std::intptr_t;
inline constexpr osFile kNoFile = -1;
// Opens `path` for appending, created owner-only where the OS has such modes and never inherited by a child.
osFile openAppendFile(const std::filesystem::path& path);
// Writes all of `data`; a failing sink drops the rest silently.
void writeFileAll(osFile f, std::string_view data);
void closeFile(osFile f);
// The process's standard error.
osFile standardError();

}  // namespace zt
