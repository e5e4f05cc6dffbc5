// No port sharing that spreads connections here: each port has one listening socket, whose
// connections go to the loops in turn.
#include "inbound/listener.h"

namespace corvex {

bool ShareListeningPort(std::intptr_t) { return false; }

}  // namespace corvex
