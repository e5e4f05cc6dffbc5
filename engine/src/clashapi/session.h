// Connection handling of the API. An HttpSession reads requests, checks them (guard.h), routes them
// (api.h) and writes the answers; a delay test suspends it until the test reports. A stream request
// hands the socket over to a StreamSession, which writes one JSON message per interval (or per log
// line) as HTTP chunks or WebSocket text frames until the client goes.
//
// Threads: every session lives on its own strand of the engine's io_context; the only calls from
// outside that strand are Abort() (posted) and log lines (posted from the log hub's subscriber).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "clashapi/api.h"
#include "clashapi/guard.h"

namespace corvex::clashapi {

class Abortable {
 public:
  virtual ~Abortable() = default;
  // Closes the session's socket from its own strand; `done` runs afterwards (on that strand).
  virtual void Abort(std::function<void()> done) = 0;
};

// Live sessions, so Close can end them all, and the cap on how many may live at once.
class SessionSet {
 public:
  static constexpr size_t kMaxSessions = 128;
  // An id for a new session, or 0 when the set is full or closed.
  uint64_t Add(std::weak_ptr<Abortable> s);
  void Remove(uint64_t id);
  // Refuses new sessions, aborts the live ones and waits (up to 2 s) until each has closed its socket.
  void CloseAll();

 private:
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::weak_ptr<Abortable>> live_;
};

struct ServerShared {
  explicit ServerShared(ControlView& view) : state{view} {}
  ApiState state;
  GuardConfig guard;
  std::filesystem::path ui_root;  // external_ui, resolved; empty = off
  SessionSet sessions;
};

// Serves one accepted connection; `socket` must be bound to a strand of its own. Closes it at once
// when the set is full.
void ServeConnection(std::shared_ptr<ServerShared> shared, boost::asio::ip::tcp::socket socket);

}  // namespace corvex::clashapi
