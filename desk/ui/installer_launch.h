// Hands a downloaded installer to the operating system. std-only so the Windows file compiles on its own.
#pragma once

#include <string>

namespace zdesk::os {

// Opens the file with its associated program (Windows: the shell's default action). False with `error` set
// when that fails or the platform has no such call.
bool open_with_default_program(const std::string& path_utf8, std::string& error);

}  // namespace zdesk::os
