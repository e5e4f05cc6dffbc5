#include <sys/socket.h>

#include "inbound/listener.h"

namespace corvex {

bool ShareListeningPort(std::intptr_t handle) {
  int one = 1;
  return ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
}

}  // namespace corvex
