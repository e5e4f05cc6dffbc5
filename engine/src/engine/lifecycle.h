// Start/Close contract shared by inbounds, outbounds, endpoints, DNS transports and services.
#pragma once

#include <corvex/error.h>

namespace corvex {

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Binds sockets, opens devices. Called once, from the thread running Engine::Start.
  virtual Status Start() { return {}; }
  // Releases everything Start acquired and aborts live work. Idempotent; safe when Start failed or
  // never ran. The engine calls it after its threads have stopped, so Close runs single-threaded and
  // must not wait for a handler. Then the engine destroys inbounds and services, then its io_context
  // (freeing sessions parked in handlers), then outbounds, endpoints and DNS transports: so an
  // outbound, endpoint or DNS transport must hold no asio I/O object (socket, timer) after Close,
  // and a session's destructor must not call into its inbound.
  virtual void Close() {}
};

}  // namespace corvex
