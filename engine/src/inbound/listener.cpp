#include "inbound/listener.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "options/netaddr.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr int kPendingAccepts = 4;
}  // namespace

struct TcpListener::State : std::enable_shared_from_this<TcpListener::State> {
  State(EngineContext& c, std::string n, int max, OnAccept cb)
      : ctx(c),
        name(std::move(n)),
        max_live(max),
        on_accept(std::move(cb)),
        strand(asio::make_strand(c.io())),
        acceptor(strand),
        pause(strand),
        live(std::make_shared<std::atomic<int>>(0)) {}

  // One accept operation of several kept pending: when connections arrive together the reactor
  // accepts them in one go. Only the accept itself happens on the listener's strand; each connection
  // continues on its own strand at once, so no step of its set-up waits for another connection's.
  void Accept() {
    auto self = shared_from_this();
    acceptor.async_accept(asio::make_strand(ctx.io()), [self](error_code ec, asio::ip::tcp::socket socket) {
      if (self->closed || ec == asio::error::operation_aborted) return;
      if (ec) return self->Pause(ec);
      self->Accept();
      if (self->live->load(std::memory_order_relaxed) >= self->max_live) {
        error_code ignore;
        socket.close(ignore);
        self->ctx.log().Logf(LogLevel::kWarn, "{}: too many connections ({}), refusing", self->name, self->max_live);
        return;
      }
      self->live->fetch_add(1, std::memory_order_relaxed);
      auto slot = std::make_shared<ConnectionSlot>(self->live);
      Executor ex = socket.get_executor();
      // Deferred: the connection starts on this thread as soon as the accept handler returns, with no
      // other thread to wake.
      asio::defer(ex, [self, socket = std::move(socket), slot = std::move(slot)]() mutable {
        error_code ignore;
        socket.set_option(asio::ip::tcp::no_delay(true), ignore);
        self->on_accept(std::move(socket), std::move(slot));
      });
    });
  }

  // EMFILE and friends: wait a moment, then accept again rather than give up listening.
  void Pause(error_code ec) {
    ctx.log().Logf(LogLevel::kWarn, "{}: accept: {}", name, ec.message());
    auto self = shared_from_this();
    pause.expires_after(std::chrono::milliseconds(100));
    // Another pending accept failing meanwhile moves the deadline, which cancels this wait: the
    // operation it held accepts again all the same.
    pause.async_wait([self](error_code) {
      if (!self->closed) self->Accept();
    });
  }

  EngineContext& ctx;
  std::string name;
  int max_live;
  OnAccept on_accept;
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer pause;
  std::shared_ptr<std::atomic<int>> live;
  bool closed = false;
};

namespace {
class SlotStream : public ForwardingStream {
 public:
  SlotStream(std::unique_ptr<Stream> inner, std::shared_ptr<ConnectionSlot> slot)
      : ForwardingStream(std::move(inner)), slot_(std::move(slot)) {}

 private:
  std::shared_ptr<ConnectionSlot> slot_;
};
}  // namespace

std::unique_ptr<Stream> HoldSlot(std::unique_ptr<Stream> inner, std::shared_ptr<ConnectionSlot> slot) {
  return std::make_unique<SlotStream>(std::move(inner), std::move(slot));
}

TcpListener::TcpListener(EngineContext& ctx, std::string name, int max_live, OnAccept on_accept)
    : s_(std::make_shared<State>(ctx, std::move(name), max_live, std::move(on_accept))) {}

TcpListener::~TcpListener() { Close(); }

Status TcpListener::Listen(const std::string& ip, uint16_t port) {
  auto addr = ParseIp(ip);
  if (!addr) return Error{"listen tcp " + ip + ": invalid address"};
  asio::ip::tcp::endpoint ep(*addr, port);
  std::string where = (addr->is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  error_code ec;
  auto& a = s_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignore;
    a.close(ignore);
    return Error{"listen tcp " + where + ": " + ec.message()};
  }
  port_ = a.local_endpoint(ec).port();
  asio::post(s_->strand, [s = s_] {
    for (int i = 0; i < kPendingAccepts; ++i) s->Accept();
  });
  return {};
}

void TcpListener::Close() {
  s_->closed = true;
  error_code ignore;
  s_->pause.cancel();
  s_->acceptor.close(ignore);
}

}  // namespace corvex
