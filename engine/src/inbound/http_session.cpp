// One HTTP proxy client. CONNECT is answered at once and the tunnel handed to the Dispatcher.
// Absolute-form requests are rewritten to origin form and sent over an upstream connection kept
// for the same host:port (keep-alive); the request body is forwarded by its framing so the next
// request head can be parsed, while the upstream's bytes are pumped back to the client verbatim.
// A request for another host replaces the upstream (clients wait for a response before reusing a
// connection, so nothing of the old one is still due). Upgrades switch to a raw relay.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <optional>

#include "engine/asio_stream.h"
#include "engine/relay.h"
#include "inbound/http_proxy.h"
#include "inbound/listener.h"
#include "inbound/mixed.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace httpproxy;

namespace {

constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr size_t kChunk = 16384;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(EngineContext& ctx, InboundInfo info, std::unique_ptr<TcpStream> client, std::string initial,
              std::shared_ptr<ConnectionSlot> slot)
      : ctx_(ctx),
        info_(std::move(info)),
        client_(std::move(client)),
        buf_(std::move(initial)),
        slot_(std::move(slot)),
        timer_(client_->executor()) {
    meta_ = ClientMetadata(info_, client_->socket(), "HTTP");
  }
  ~HttpSession() { DropUpstream(); }

  void Run() { ReadHead(); }

 private:
  // --- reading requests --------------------------------------------------------------------------
  void ReadHead() {
    if (done_) return;
    auto p = ParseRequestHead(buf_);
    if (p.status == Parse::kNeedMore) {
      // The whole head has one deadline from its start: a client that sends a byte now and then must
      // not keep the session (and its connection slot) for ever. Waiting for the next request on a
      // kept-alive connection has none until its first byte.
      bool started = !upstream_ || !buf_.empty();
      if (started && !head_deadline_) head_deadline_ = std::chrono::steady_clock::now() + kHeadTimeout;
      return ReadMore([](auto self) { self->ReadHead(); }, started);
    }
    head_deadline_.reset();
    // The first complete head ends the connection's handshake.
    if (slot_) slot_->EndHandshake();
    if (p.status == Parse::kTooLarge) return Reply(431);
    if (p.status == Parse::kBad) return Reply(400);
    buf_.erase(0, p.consumed);
    auto plan = MakePlan(p.head);
    if (!plan.plan) return Reply(plan.status);
    if (plan.plan->connect) return Connect(*plan.plan);
    Forward(*plan.plan);
  }

  // Reads more client bytes into buf_, under the head deadline when `deadline`.
  void ReadMore(std::function<void(std::shared_ptr<HttpSession>)> then, bool deadline) {
    auto self = shared_from_this();
    if (deadline && head_deadline_) {
      timer_.expires_at(*head_deadline_);
      timer_.async_wait([self](error_code ec) {
        if (!ec) self->Finish();
      });
    }
    chunk_.resize(kChunk);
    client_->AsyncReadSome(asio::buffer(chunk_), [self, then](error_code ec, size_t n) {
      self->timer_.cancel();
      if (self->done_) return;
      if (ec) return self->ClientEnded();
      self->buf_.append(self->chunk_.data(), n);
      then(self);
    });
  }

  // The client sent everything it will send: let the upstream finish its answer, then close.
  void ClientEnded() {
    if (upstream_ && !done_) return upstream_->ShutdownWrite();
    Finish();
  }

  // --- CONNECT -----------------------------------------------------------------------------------
  void Connect(const Plan& plan) {
    DropUpstream();
    Metadata meta = meta_;
    meta.type = "HTTPConnect";
    meta.destination = plan.destination;
    static const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    WriteClient(asio::buffer(kEstablished), nullptr, [meta](const std::shared_ptr<HttpSession>& self) {
      self->done_ = true;
      self->ctx_.dispatcher().RouteTcp(
          meta, HoldSlot(WithPrefix(std::move(self->buf_), std::move(self->client_)), std::move(self->slot_)));
    });
  }

  // --- plain requests ----------------------------------------------------------------------------
  void Forward(const Plan& plan) {
    std::string key = plan.destination.ToString();
    if (upstream_ && key == upstream_key_ && !plan.upgrade) return SendHead(plan);
    DropUpstream();
    Metadata meta = meta_;
    meta.destination = plan.destination;
    auto self = shared_from_this();
    ctx_.dispatcher().DialRouted(meta, client_->executor(), [self, plan, key](Result<RoutedConnection> r) {
      if (self->done_) {
        if (r) self->ctx_.tracker().Remove(r.value().track->id());
        return;
      }
      if (!r) return self->Reply(r.error().message == "rejected" ? 403 : 502);
      self->upstream_ = std::move(r.value().remote);
      self->track_ = r.value().track;
      self->upstream_key_ = key;
      std::weak_ptr<HttpSession> weak = self;
      Executor ex = self->client_->executor();
      self->track_->SetCloser([weak, ex] {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->Finish();
        });
      });
      if (plan.upgrade) return self->SendHead(plan);
      self->Pump(++self->generation_);
      self->SendHead(plan);
    });
  }

  void SendHead(const Plan& plan) {
    auto self = shared_from_this();
    auto head = std::make_shared<std::string>(plan.head);
    track_->AddUpload(head->size());
    upstream_->AsyncWrite(asio::buffer(*head), [self, head, plan](error_code ec, size_t) {
      if (ec || self->done_) return self->Finish();
      if (plan.upgrade) return self->Upgrade();
      if (plan.body == BodyKind::kLength) return self->SendLength(plan.length);
      if (plan.body == BodyKind::kChunked) {
        self->chunked_ = ChunkedBody();
        return self->SendChunked();
      }
      self->ReadHead();
    });
  }

  void SendLength(uint64_t remaining) {
    if (remaining == 0) return ReadHead();
    if (buf_.empty()) return ReadMore([remaining](auto self) { self->SendLength(remaining); }, false);
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, buf_.size()));
    SendBody(n, [remaining, n](auto self) { self->SendLength(remaining - n); });
  }

  void SendChunked() {
    if (chunked_.done()) return ReadHead();
    if (buf_.empty()) return ReadMore([](auto self) { self->SendChunked(); }, false);
    size_t n = chunked_.Feed(buf_);
    if (chunked_.bad()) return Finish();
    SendBody(n, [](auto self) { self->SendChunked(); });
  }

  // Sends the first n bytes of buf_ upstream, then `then`.
  void SendBody(size_t n, std::function<void(std::shared_ptr<HttpSession>)> then) {
    auto self = shared_from_this();
    auto part = std::make_shared<std::string>(buf_.substr(0, n));
    buf_.erase(0, n);
    track_->AddUpload(n);
    upstream_->AsyncWrite(asio::buffer(*part), [self, part, then](error_code ec, size_t) {
      if (ec || self->done_) return self->Finish();
      then(self);
    });
  }

  void Upgrade() {
    done_ = true;
    Tracker* tracker = &ctx_.tracker();
    std::string id = track_->id();
    StartRelay(HoldSlot(WithPrefix(std::move(buf_), std::move(client_)), std::move(slot_)), std::move(upstream_),
               track_, [tracker, id] { tracker->Remove(id); });
    track_.reset();
  }

  // Upstream -> client, verbatim, until the upstream ends; then the client connection ends too.
  // Each upstream gets its own buffer: a write of the previous one may still be queued.
  void Pump(uint64_t gen, std::shared_ptr<std::vector<char>> buf = nullptr) {
    if (!buf) buf = std::make_shared<std::vector<char>>(kChunk);
    auto self = shared_from_this();
    upstream_->AsyncReadSome(asio::buffer(*buf), [self, gen, buf](error_code ec, size_t n) {
      if (gen != self->generation_ || self->done_) return;
      if (ec) return self->Finish();
      self->track_->AddDownload(n);
      self->WriteClient(asio::buffer(buf->data(), n), buf, [gen, buf](const std::shared_ptr<HttpSession>& self) {
        if (gen == self->generation_ && !self->done_) self->Pump(gen, buf);
      });
    });
  }

  // --- client writes, one at a time --------------------------------------------------------------
  // The queued continuations get the session from the write's completion instead of owning it: a
  // write whose handler is dropped unrun (the engine closing) must not leave the session owning itself,
  // with its sockets open for good.
  using Then = std::function<void(const std::shared_ptr<HttpSession>&)>;
  void WriteClient(asio::const_buffer data, std::shared_ptr<void> keep, Then then) {
    queue_.push_back(Pending{data, std::move(keep), std::move(then)});
    if (!writing_) NextWrite();
  }

  void NextWrite() {
    if (queue_.empty() || !client_) return;
    writing_ = true;
    auto self = shared_from_this();
    client_->AsyncWrite(queue_.front().data, [self](error_code ec, size_t) {
      self->writing_ = false;
      auto p = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (ec) return self->Finish();
      if (p.then) p.then(self);
      self->NextWrite();
    });
  }

  void Reply(int status) {
    auto text = std::make_shared<std::string>(ErrorResponse(status));
    DropUpstream();
    WriteClient(asio::buffer(*text), text, [](const std::shared_ptr<HttpSession>& self) { self->Finish(); });
  }

  void DropUpstream() {
    ++generation_;
    if (upstream_) upstream_->Close();
    upstream_.reset();
    if (track_) ctx_.tracker().Remove(track_->id());
    track_.reset();
  }

  void Finish() {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    DropUpstream();
    if (client_) client_->Close();
  }

  struct Pending {
    asio::const_buffer data;
    std::shared_ptr<void> keep;
    Then then;
  };

  EngineContext& ctx_;
  InboundInfo info_;
  std::unique_ptr<TcpStream> client_;
  std::string buf_;
  std::shared_ptr<ConnectionSlot> slot_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;  // of the head being read
  Metadata meta_;
  std::vector<char> chunk_;
  std::unique_ptr<Stream> upstream_;
  std::shared_ptr<TrackedConnection> track_;
  std::string upstream_key_;
  uint64_t generation_ = 0;
  ChunkedBody chunked_;
  std::deque<Pending> queue_;
  bool writing_ = false, done_ = false;
};

}  // namespace

void StartHttpSession(EngineContext& ctx, const InboundInfo& info, std::unique_ptr<TcpStream> client,
                      std::string initial, std::shared_ptr<ConnectionSlot> slot) {
  std::make_shared<HttpSession>(ctx, info, std::move(client), std::move(initial), std::move(slot))->Run();
}

}  // namespace corvex
