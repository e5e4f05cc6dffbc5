// Text and handles for the Windows API: the one place the client's Windows files take them from.
// std-only so that the Windows files compile on their own. The argument quoting is plain code over UTF-8
// (every character it looks at is ASCII, which UTF-8 never uses inside a longer sequence), built and
// tested on every platform; the rest is defined in wintext_windows.cpp only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace desk::os {

// Quotes one argument so that CommandLineToArgvW and the C runtime split it back unchanged: an empty
// argument or one holding a blank, a tab or a double quote is enclosed in double quotes, a quote inside
// is escaped with a backslash, and backslashes are doubled where they come before a quote.
std::string quote_arg(std::string_view arg);
// The arguments quoted as above and joined by single blanks.
std::string command_line(const std::vector<std::string>& argv);

// UTF-8 to UTF-16 and back (Windows only).
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for an error code without its line break; empty when the system has none (Windows only).
std::string system_error_text(unsigned long code);

// Closes a kernel handle with CloseHandle (Windows only).
struct HandleCloser {
  void operator()(void* handle) const;
};
// A kernel handle closed when it goes (HANDLE is void*); empty means null. Handles that fail as
// INVALID_HANDLE_VALUE must be checked before they are held here.
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace desk::os
