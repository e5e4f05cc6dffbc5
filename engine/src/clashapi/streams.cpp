// A StreamSession owns one transport (chunked HTTP or WebSocket) and a small outbox: ticks (or log
// lines) enqueue messages, one write runs at a time, and a slow client loses the oldest messages
// instead of growing memory. A read that runs for the whole session notices the client leaving.
#include "clashapi/streams.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "clashapi/shapes.h"

namespace corvex::clashapi {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

TickSource::TickSource(ApiState& state, StreamKind kind) : state_(state), kind_(kind) {
  last_up_ = state_.view.tracker().UploadTotal();
  last_down_ = state_.view.tracker().DownloadTotal();
}

std::string TickSource::Next() {
  switch (kind_) {
    case StreamKind::kTraffic: {
      auto& t = state_.view.tracker();
      uint64_t up = t.UploadTotal(), down = t.DownloadTotal();
      auto now = std::chrono::steady_clock::now();
      // Bytes per second over the time since the last tick, whatever the interval; the floor keeps the
      // immediate first tick from dividing a few bytes by almost nothing.
      double secs = std::max(0.25, std::chrono::duration<double>(now - last_).count());
      auto rate = [secs](uint64_t cur, uint64_t prev) -> uint64_t {
        return cur >= prev ? static_cast<uint64_t>(static_cast<double>(cur - prev) / secs) : 0;
      };
      json j = {{"up", rate(up, last_up_)}, {"down", rate(down, last_down_)}};
      last_up_ = up;
      last_down_ = down;
      last_ = now;
      return j.dump();
    }
    case StreamKind::kMemory:
      return MemoryJson().dump();
    case StreamKind::kConnections:
      return ConnectionsJson(state_.view.tracker()).dump(-1, ' ', false, json::error_handler_t::replace);
    case StreamKind::kLogs:
      break;
  }
  return {};
}

namespace {

// Limit on waiting messages; the one being written is held in current_ and not counted.
constexpr size_t kMaxOutbox = 256;

class StreamSession : public std::enable_shared_from_this<StreamSession>, public Abortable {
 public:
  StreamSession(std::shared_ptr<ServerShared> shared, const StreamPlan& plan, asio::any_io_executor ex)
      : shared_(std::move(shared)), plan_(plan), ex_(ex), timer_(ex), source_(shared_->state, plan.kind) {}
  ~StreamSession() override { shared_->sessions.Remove(id_); }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object, and because the id is known only after registration.
  void Begin(uint64_t id) {
    id_ = id;
    Open([self = shared_from_this()](bool ok) { self->Opened(ok); });
  }

  // May be called from outside the session's executor, so the work is posted there and cannot race
  // with a tick or a write. `done` runs after Stop has closed the transport.
  void Abort(std::function<void()> done) override {
    asio::post(ex_, [self = shared_from_this(), done = std::move(done)] {
      self->Stop();
      done();
    });
  }

 protected:
  const GuardConfig& guard() const { return shared_->guard; }
  // Sends the transport's opening (response head, WebSocket handshake); ready(false) ends the session.
  virtual void Open(std::function<void(bool)> ready) = 0;
  // `message` is a reference to current_, which stays unchanged until `done` is called. An
  // implementation must call `done` once per write, or the outbox stalls.
  virtual void WriteOne(const std::string& message, std::function<void(bool)> done) = 0;
  // Reads until the client goes, then calls `gone`.
  virtual void WatchClose(std::function<void()> gone) = 0;
  virtual void CloseTransport() = 0;

 private:
  void Opened(bool ok) {
    // An Abort may have run while the opening was still being sent, so stopped_ is checked even
    // when it succeeded.
    if (!ok || stopped_) return Stop();
    WatchClose([self = shared_from_this()] { self->Stop(); });
    if (plan_.kind == StreamKind::kLogs) return Subscribe();
    Tick();
  }

  void Subscribe() {
    if (plan_.silent) return;
    std::weak_ptr<StreamSession> weak = shared_from_this();
    auto ex = ex_;
    LogLevel min = plan_.min_level;
    sub_ = shared_->state.view.log().Subscribe([weak, ex, min](const LogEntry& e) {
      if (e.level < min) return;
      std::string line = json{{"type", LogLevelName(e.level)}, {"payload", e.text}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
      asio::post(ex, [weak, line = std::move(line)]() mutable {
        if (auto s = weak.lock()) s->Enqueue(std::move(line));
      });
    });
  }

  void Tick() {
    // Cancelling the timer does not recall a handler that is already queued with success, so a
    // tick can still arrive after Stop.
    if (stopped_) return;
    Enqueue(source_.Next());
    // Set anew after each message, so the interval counts from the end of one tick to the next.
    // The first tick comes straight from Opened, without a wait.
    timer_.expires_after(plan_.interval);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Tick();
    });
  }

  void Enqueue(std::string message) {
    if (stopped_ || message.empty()) return;
    // With 256 messages waiting, the next one pushes out the oldest. A message already being
    // written is not in the outbox and cannot be cut off.
    if (outbox_.size() >= kMaxOutbox) outbox_.pop_front();
    outbox_.push_back(std::move(message));
    if (!writing_) Pump();
  }

  // Writes one message and is called again by its completion until the outbox is empty. writing_
  // stays true through the whole chain, which keeps Enqueue from starting a second, overlapping
  // write.
  void Pump() {
    if (stopped_ || outbox_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The asynchronous write does not copy its bytes, so they need an owner that later Enqueue
    // calls leave alone.
    current_ = std::move(outbox_.front());
    outbox_.pop_front();
    WriteOne(current_, [self = shared_from_this()](bool ok) {
      if (!ok) return self->Stop();
      self->Pump();
    });
  }

  // Reached from a failed opening or write, a client that left, or Abort, possibly several times,
  // so only the first call acts. current_ is left as it is because a write may still be using it.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    timer_.cancel();
    sub_.reset();
    outbox_.clear();
    CloseTransport();
  }

  std::shared_ptr<ServerShared> shared_;
  StreamPlan plan_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  TickSource source_;
  std::unique_ptr<LogSubscription> sub_;
  std::deque<std::string> outbox_;
  std::string current_;
  bool writing_ = false, stopped_ = false;
  uint64_t id_ = 0;
};

// One JSON line per chunk of a chunked 200 answer.
class ChunkedSession : public StreamSession {
 public:
  // The base is built first, so the executor is read from `socket` before the socket is moved into
  // the member.
  ChunkedSession(std::shared_ptr<ServerShared> shared, const StreamPlan& plan, tcp::socket socket, ApiRequest req)
      : StreamSession(std::move(shared), plan, socket.get_executor()),
        socket_(std::move(socket)),
        req_(std::move(req)) {}

 private:
  void Open(std::function<void(bool)> ready) override {
    head_.version(req_.version);
    head_.result(http::status::ok);
    head_.set(http::field::content_type, "application/json");
    // The answer depends on the request's origin, so Vary is sent with it to keep caches from
    // reusing it for another origin.
    if (auto origin = AllowedOrigin(guard(), req_.headers)) {
      head_.set(http::field::access_control_allow_origin, *origin);
      head_.set(http::field::vary, "Origin");
    }
    head_.chunked(true);
    // The serializer refers to head_, so both are members that outlive the asynchronous write.
    serializer_.emplace(head_);
    http::async_write_header(socket_, *serializer_,
                             [ready = std::move(ready)](beast::error_code ec, size_t) { ready(!ec); });
  }
  void WriteOne(const std::string& message, std::function<void(bool)> done) override {
    // The copy with the newline is a member because the chunk only points to it while the write
    // runs.
    line_ = message + "\n";
    asio::async_write(socket_, http::make_chunk(asio::buffer(line_)),
                      [done = std::move(done)](beast::error_code ec, size_t) { done(!ec); });
  }
  void WatchClose(std::function<void()> gone) override {
    // The bare `this` stays valid because `gone` holds a shared pointer to the session for as long
    // as the read is pending.
    socket_.async_read_some(asio::buffer(sink_), [this, gone = std::move(gone)](beast::error_code ec, size_t) {
      if (ec) return gone();
      WatchClose(gone);  // bytes after the request are ignored
    });
  }
  // Closing makes the pending read and write finish with an error; their calls to Stop then return
  // at once.
  void CloseTransport() override {
    beast::error_code ec;
    socket_.close(ec);
  }

  tcp::socket socket_;
  ApiRequest req_;
  http::response<http::empty_body> head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::string line_;
  std::array<char, 512> sink_{};
};

// One JSON document per text frame.
class WebSocketSession : public StreamSession {
 public:
  WebSocketSession(std::shared_ptr<ServerShared> shared, const StreamPlan& plan, tcp::socket socket, ApiRequest req)
      : StreamSession(std::move(shared), plan, socket.get_executor()), ws_(std::move(socket)), req_(std::move(req)) {}

 private:
  void Open(std::function<void(bool)> ready) override {
    // Adds handshake and idle timeouts with pings, so a client that vanishes without closing also
    // ends the pending read and with it the session.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A larger message from the client fails the read, which ends the session.
    ws_.read_message_max(64 * 1024);
    // The handshake reads the upgrade request again; only a GET upgrade is handed over to this session.
    upgrade_ = {http::verb::get, req_.target, req_.version};
    // insert keeps repeated header fields, where set would leave only the last.
    for (const auto& [name, value] : req_.headers.fields()) upgrade_.insert(name, value);
    ws_.async_accept(upgrade_, [ready = std::move(ready)](beast::error_code ec) { ready(!ec); });
  }
  void WriteOne(const std::string& message, std::function<void(bool)> done) override {
    ws_.text(true);
    ws_.async_write(asio::buffer(message), [done = std::move(done)](beast::error_code ec, size_t) { done(!ec); });
  }
  void WatchClose(std::function<void()> gone) override {
    ws_.async_read(rbuf_, [this, gone = std::move(gone)](beast::error_code ec, size_t) {
      if (ec) return gone();
      // The buffer would otherwise grow with every message the client sends. The read is still
      // needed, since pings and close frames are handled while it runs.
      rbuf_.clear();  // messages from the client carry nothing this API reads
      WatchClose(gone);
    });
  }
  // Closes the TCP socket directly, without a WebSocket close handshake, so stopping does not wait
  // for the client.
  void CloseTransport() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<beast::tcp_stream> ws_;
  ApiRequest req_;
  http::request<http::empty_body> upgrade_;
  beast::flat_buffer rbuf_;
};

}  // namespace

void StartStream(std::shared_ptr<ServerShared> shared, const StreamPlan& plan, tcp::socket socket, ApiRequest req,
                 bool websocket) {
  std::shared_ptr<StreamSession> s;
  if (websocket)
    s = std::make_shared<WebSocketSession>(shared, plan, std::move(socket), std::move(req));
  else
    s = std::make_shared<ChunkedSession>(shared, plan, std::move(socket), std::move(req));
  // Registered before Begin, which needs the id so that the destructor can remove the entry. An id
  // of 0 means the session was not accepted, and it is never opened.
  uint64_t id = shared->sessions.Add(s);
  if (id == 0) return;
  s->Begin(id);
}

}  // namespace corvex::clashapi
