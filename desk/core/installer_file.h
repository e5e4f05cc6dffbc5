// The downloaded installer's place on disk, kept where only the user can change it. std-only so that the
// Windows file compiles on its own; one implementation per platform (*_windows.cpp, *_default.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace desk::os {

// An installer opened for reading and held from its last check until it has been handed over. Windows: opened
// with read sharing only, so no process can write, rename or delete it while it is held. Elsewhere: refused
// unless it is a regular file (not a link) of this user that nobody else may write.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Opens and holds `path`; false with `error` when it cannot be held as described.
  bool open(const std::filesystem::path& path, std::string& error);
  // Reads up to `n` bytes from the current position: the count, 0 at the end, -1 on an error.
  std::int64_t read(char* buffer, std::int64_t n);

 private:
  std::intptr_t handle_ = -1;  // the Windows HANDLE or the descriptor; -1 when nothing is held
};

// Makes the existing directory `dir` its owner's alone. Elsewhere it must be a directory (not a link) of this
// user, and loses every group and other permission; on Windows the per-user profile folder it lies in already
// admits only the user (and the system's administrators). False with `error` otherwise.
bool restrict_dir_to_owner(const std::filesystem::path& dir, std::string& error);

}  // namespace desk::os
