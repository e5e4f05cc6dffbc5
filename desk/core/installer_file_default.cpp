// POSIX: the installer's folder is 0700 and the file is checked through the descriptor it is read from, so
// what was checked is what is hashed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer_file.h"

namespace desk::os {

HeldFile::~HeldFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool HeldFile::open(const std::filesystem::path& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    error = "not a file of this user's alone";
    return false;
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return true;
}

std::int64_t HeldFile::read(char* buffer, std::int64_t n) {
  if (handle_ < 0) return -1;
  ssize_t got;
  do {
    got = ::read(static_cast<int>(handle_), buffer, static_cast<size_t>(n));
  } while (got < 0 && errno == EINTR);
  return got;
}

bool restrict_dir_to_owner(const std::filesystem::path& dir, std::string& error) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = "not a folder of this user's";
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), S_IRWXU) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace desk::os
