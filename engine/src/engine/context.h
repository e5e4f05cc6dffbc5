// What a kind's constructor and its runtime object may use of the engine that owns them. It lives
// as long as the Engine; members are valid from Engine::Create on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dispatcher.h"
#include "engine/loghub.h"
#include "engine/resolver.h"
#include "engine/tracker.h"

namespace corvex {

class Outbound;
class PacketTunnel;
class ProcessLookup;

class EngineContext {
 public:
  virtual ~EngineContext() = default;
  // The engine's io_context, run by its small thread pool between Start and Close.
  virtual boost::asio::io_context& io() = 0;
  // The event loops that carry inbound connections, each run by one thread of its own between Start
  // and Close: a connection whose sockets, timers and handlers all sit on one loop goes through its
  // set-up without waiting for another thread to wake. io() alone where there are none.
  virtual size_t LoopCount() const { return 1; }
  virtual boost::asio::io_context& Loop(size_t /*i*/) { return io(); }
  virtual LogHub& log() = 0;
  virtual Dispatcher& dispatcher() = 0;
  virtual Resolver& resolver() = 0;
  virtual Tracker& tracker() = 0;
  // An outbound or endpoint by tag; nullptr when unknown or not yet constructed.
  virtual Outbound* FindOutbound(const std::string& tag) = 0;
  // Keeps a socket the engine opens for outbound traffic out of its own TUN routes; call it right after
  // the socket is opened. "" when done or not needed, else why not.
  virtual std::string Protect(std::intptr_t /*handle*/, bool /*v6*/) { return ""; }
  // The first outbound or endpoint that carries IP packets (constructed, perhaps not yet started);
  // nullptr when there is none.
  virtual PacketTunnel* FindPacketTunnel() { return nullptr; }
  // Host names or addresses of every endpoint's peers, whose traffic keeps its original path; complete
  // once the outbounds and endpoints are constructed (before any inbound).
  virtual std::vector<std::string> PeerHosts() const { return {}; }
};

}  // namespace corvex
