// Start/Close contract shared by inbounds, outbounds, endpoints, DNS transports and services.
#pragma once

#include <corvex/error.h>

namespace corvex {

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Binds sockets, opens devices. Called once, from the thread running Engine::Start.
  virtual Status Start() { return {}; }
  // Releases everything Start acquired and aborts live work; afterwards no handler of this object
  // touches a socket. Idempotent; safe when Start failed or never ran.
  virtual void Close() {}
};

}  // namespace corvex
