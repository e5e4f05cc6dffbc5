/*
 * Reports resident memory in bytes: the second field of /proc/self/statm, a page count, times the
 * page size, or 0 if unreadable.
 */
#include <unistd.h>

#include <cstdio>

#include "clashapi/shapes.h"

namespace corvex::clashapi {

uint64_t ProcessMemoryBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace corvex::clashapi
