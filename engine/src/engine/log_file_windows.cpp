// The run directory's access list already limits who reads it (the backend runs elevated from its own
// folder); the file is only kept from child processes, as the POSIX side does with O_CLOEXEC.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "engine/log_file.h"

namespace corvex {

std::FILE* OpenOwnerOnlyLog(const std::string& path) {
  int fd = ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = ::_fdopen(fd, "a");
  if (!f) ::_close(fd);
  return f;
}

}  // namespace corvex
