// Text and handles for the Windows API: the one place the engine's Windows files take them from. The
// engine keeps its own because its host sees only corvex/ and the engine knows nothing of its host.
// Standard library only, so that the Windows files can include it beside <windows.h>; defined in
// wintext_windows.cpp, for Windows only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvex {

// UTF-8 to UTF-16 and back.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Closes a kernel handle with CloseHandle.
struct HandleCloser {
  void operator()(void* handle) const;
};
// A kernel handle closed when it goes (HANDLE is void*); empty means null. Handles that fail as
// INVALID_HANDLE_VALUE must be checked before they are held here.
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace corvex
