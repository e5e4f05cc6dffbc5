#include "clashapi/shapes.h"

namespace corvex::clashapi {

// Platforms without a cheap resident-size query report 0, which dashboards show as unknown.
uint64_t ProcessMemoryBytes() { return 0; }

}  // namespace corvex::clashapi
