// Where the OS offers no reliable way to name this program's file, the caller falls back to argv[0].
#include "platform/procattr.h"

namespace zt {

std::string executablePath() { return ""; }

void forbidCoreDumps() {}  // no per-process switch here

std::chrono::duration<double> processCpuTime() { return {}; }

void releaseFreedMemory() {}

void boundRetainedMemory() {}

}  // namespace zt
