// The backend log: every line goes to standard error, to "zt-server.log" in the run directory and into
// an in-memory ring of the last 800 lines. The log lock is always the last lock taken: callers may
// hold any other lock while logging, and nothing is ever locked inside the log lock.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace zt {

// Opens the log file (rotating it first when oversize) and creates the ring; no-op when already open.
void logInit();
// Writes one already formatted message the three ways. Usable before logInit (standard error only).
void logWrite(std::string message);
// Formats with {fmt} placeholders and writes the message the three ways.
template <typename... A>
void logMsg(fmt::format_string<A...> f, A&&... a) {
  logWrite(fmt::format(f, std::forward<A>(a)...));
}
// A line for the process logger only (fatal start-up lines): standard error and file, never the ring.
void logFatal(const std::string& message);
// Copy of the ring, oldest first; empty before logInit.
std::vector<std::string> logLines();
// Closes the file; the ring stays and standard error keeps working.
void closeLog();

}  // namespace zt
