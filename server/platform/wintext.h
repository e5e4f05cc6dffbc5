// Text and handles for the Windows API: the one place the backend's Windows files take them from (the
// client has its own, since the two programs share no code but the peer lookup that links this).
// Standard library only, so that the Windows files can include it beside <windows.h>. The argument
// quoting is plain code over UTF-8 (every character it looks at is ASCII, which UTF-8 never uses inside a
// longer sequence), built and tested on every platform; the rest is defined in wintext_windows.cpp only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zt {

// Quotes one argument so that CommandLineToArgvW and the C runtime split it back unchanged: an empty
// argument or one holding a blank, a tab or a double quote is enclosed in double quotes, a quote inside
// is escaped with a backslash, and backslashes are doubled where they come before a quote.
std::string quoteArg(std::string_view arg);

// UTF-8 to UTF-16 and back (Windows only).
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// Closes a kernel handle with CloseHandle (Windows only).
struct handleCloser {
  void operator()(void* handle) const;
};
// A kernel handle closed when it goes (HANDLE is void*); empty means null. Handles that fail as
// INVALID_HANDLE_VALUE must be checked before they are held here.
using ownedHandle = std::unique_ptr<void, handleCloser>;

}  // namespace zt
