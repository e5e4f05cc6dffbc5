// Opening the engine's log file, the one platform-specific step of the log hub.
#pragma once

#include <cstdio>
#include <string>

namespace corvex {

// Opens `path` for appending, creating it readable and writable by its owner only (an existing file is
// narrowed to that too) and not inherited by child processes. nullptr with errno set on failure.
std::FILE* OpenOwnerOnlyLog(const std::string& path);

}  // namespace corvex
