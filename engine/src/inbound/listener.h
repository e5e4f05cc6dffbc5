// A TCP listener for inbounds: accepts on the engine's connection loops (a listening socket on each
// where the port can be shared) and keeps every connection on one loop, caps live connections (over
// the cap a new connection is closed at once) and keeps accepting after transient errors such as
// running out of descriptors (it pauses briefly instead).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/context.h"

namespace corvex {

// Counts one live connection while held; sessions keep it until they end. While the connection's
// handshake runs it also counts against the inbound's cap of handshakes, so that clients that open
// connections and never finish their handshake cannot take the slots of connections that do.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {}
  ~ConnectionSlot() {
    EndHandshake();
    live_->fetch_sub(1);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // Counts the connection as handshaking in `counter`; false (nothing counted) when `limit` handshakes
  // run already. Called once, before the session starts.
  bool BeginHandshake(std::shared_ptr<std::atomic<int>> counter, int limit) {
    if (counter->fetch_add(1) >= limit) {
      counter->fetch_sub(1);
      return false;
    }
    handshakes_ = std::move(counter);
    return true;
  }
  // The handshake is over (the session proxies now, or ends): the count is given back once.
  void EndHandshake() {
    if (handshakes_ && !ended_.exchange(true)) handshakes_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<int>> live_;
  std::shared_ptr<std::atomic<int>> handshakes_;
  std::atomic<bool> ended_{false};
};

// Lets further listening sockets bind the port of this one, the system spreading new connections over
// them (SO_REUSEPORT on Linux); false where it cannot, and then the port has one listening socket.
bool ShareListeningPort(std::intptr_t handle);

// Wraps a client stream so that it holds its connection slot for as long as it lives.
std::unique_ptr<Stream> HoldSlot(std::unique_ptr<Stream> inner, std::shared_ptr<ConnectionSlot> slot);

class TcpListener {
 public:
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket, std::shared_ptr<ConnectionSlot>)>;
  TcpListener(EngineContext& ctx, std::string name, int max_live, OnAccept on_accept);
  ~TcpListener();
  // Binds and starts accepting. Errors like "listen tcp 127.0.0.1:2080: address already in use".
  Status Listen(const std::string& ip, uint16_t port);
  // Stops accepting and closes the listening socket.
  void Close();
  uint16_t port() const { return port_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
};

}  // namespace corvex
