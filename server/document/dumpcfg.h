// The configuration dump (-dumpcfg): assembles engine documents from test inputs in the environment so
// that the assembly can be compared byte for byte with another implementation.
#pragma once

#include <string>

#include "error.h"

namespace zt {

// Reads "ZT_DUMP_CASES" and "ZT_DUMP_GAMES", assembles one document per case from the template and
// returns them serialised as one JSON array.
Result<std::string> runDumpConfig();

}  // namespace zt
