// Streaming answers: /traffic, /memory, /logs and /connections, as chunked HTTP or WebSocket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "clashapi/session.h"

namespace corvex::clashapi {

// Takes over `socket` (bound to the session's strand) after `req` was read and checked, and streams
// until the client goes or the server closes.
void StartStream(std::shared_ptr<ServerShared> shared, const StreamPlan& plan, boost::asio::ip::tcp::socket socket,
                 ApiRequest req, bool websocket);

// The next message of a ticking stream ("" when there is nothing to say). Keeps the previous totals to
// turn them into per-second rates for /traffic.
class TickSource {
 public:
  TickSource(ApiState& state, StreamKind kind);
  std::string Next();

 private:
  ApiState& state_;
  StreamKind kind_;
  uint64_t last_up_ = 0, last_down_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace corvex::clashapi
