#include "tun/flow_nat.h"

namespace corvex::tun {}  // namespace corvex::tun
