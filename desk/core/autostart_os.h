// The per-user Run key of Windows (HKCU\Software\Microsoft\Windows\CurrentVersion\Run), one value by name.
// std-only so that the Windows file compiles on its own; every other platform has no such key.
#pragma once

#include <optional>
#include <string>

namespace desk::os {

// The value's text (UTF-8); nothing when it is missing, unreadable, or off Windows.
std::optional<std::string> run_key_get(const std::string& name);
// Creates or replaces the value; false with `error` set on failure (always off Windows).
bool run_key_set(const std::string& name, const std::string& command, std::string& error);
// Deletes the value; a missing value is no failure.
bool run_key_delete(const std::string& name, std::string& error);

}  // namespace desk::os
