#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "engine/log_file.h"

namespace corvex {

std::FILE* OpenOwnerOnlyLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // An existing file keeps the rights it was created with; an older engine made it world-readable.
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

}  // namespace corvex
