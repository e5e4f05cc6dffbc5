#include "inbound/listener.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "options/netaddr.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr int kPendingAccepts = 4;
}  // namespace

struct TcpListener::State : std::enable_shared_from_this<TcpListener::State> {
  // One listening socket and its pause, both on one loop.
  struct Acceptor {
    explicit Acceptor(asio::io_context& loop) : acceptor(loop), pause(loop) {}
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer pause;
  };

  State(EngineContext& c, std::string n, int max, OnAccept cb)
      : ctx(c),
        name(std::move(n)),
        max_live(max),
        on_accept(std::move(cb)),
        live(std::make_shared<std::atomic<int>>(0)) {}

  // One accept operation of several kept pending: when connections arrive together the reactor
  // accepts them in one go. When every loop has a socket of the port, a connection stays on the loop
  // that accepted it and starts there as soon as the accept handler returns, with no other thread to
  // wake; with one socket only, connections go to the loops in turn.
  void Accept(Acceptor& a) {
    auto self = shared_from_this();
    Executor into = acceptors.size() > 1
                        ? a.acceptor.get_executor()
                        : Executor(ctx.Loop(next.fetch_add(1, std::memory_order_relaxed)).get_executor());
    a.acceptor.async_accept(into, [self, &a](error_code ec, asio::ip::tcp::socket socket) {
      if (self->closed || ec == asio::error::operation_aborted) return;
      if (ec) return self->Pause(a, ec);
      self->Accept(a);
      if (self->live->load(std::memory_order_relaxed) >= self->max_live) {
        error_code ignore;
        socket.close(ignore);
        self->ctx.log().Logf(LogLevel::kWarn, "{}: too many connections ({}), refusing", self->name, self->max_live);
        return;
      }
      self->live->fetch_add(1, std::memory_order_relaxed);
      auto slot = std::make_shared<ConnectionSlot>(self->live);
      Executor ex = socket.get_executor();
      asio::defer(ex, [self, socket = std::move(socket), slot = std::move(slot)]() mutable {
        error_code ignore;
        socket.set_option(asio::ip::tcp::no_delay(true), ignore);
        self->on_accept(std::move(socket), std::move(slot));
      });
    });
  }

  // EMFILE and friends: wait a moment, then accept again rather than give up listening.
  void Pause(Acceptor& a, error_code ec) {
    ctx.log().Logf(LogLevel::kWarn, "{}: accept: {}", name, ec.message());
    auto self = shared_from_this();
    a.pause.expires_after(std::chrono::milliseconds(100));
    // Another pending accept failing meanwhile moves the deadline, which cancels this wait: the
    // operation it held accepts again all the same.
    a.pause.async_wait([self, &a](error_code) {
      if (!self->closed) self->Accept(a);
    });
  }

  EngineContext& ctx;
  std::string name;
  int max_live;
  OnAccept on_accept;
  std::vector<std::unique_ptr<Acceptor>> acceptors;  // fixed once listening
  std::atomic<size_t> next{0};
  std::shared_ptr<std::atomic<int>> live;
  std::atomic<bool> closed{false};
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
  // Every loop gets a socket of the port where the system spreads connections over them; the first
  // socket decides the port, and when another cannot share it the first one listens alone. The first
  // is bound before it offers to share, so that a port another program holds (shared or not) still
  // fails as "address already in use". `share` asks for a shared port and tells whether it is one.
  auto open = [&](size_t i, bool& share) -> error_code {
    auto a = std::make_unique<State::Acceptor>(s_->ctx.Loop(i));
    auto offer = [&] { share = ShareListeningPort(static_cast<std::intptr_t>(a->acceptor.native_handle())); };
    error_code ec;
    a->acceptor.open(ep.protocol(), ec);
    if (!ec) a->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec && share && i > 0) offer();
    if (!ec) a->acceptor.bind(ep, ec);
    if (!ec && share && i == 0) offer();
    if (!ec) a->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) s_->acceptors.push_back(std::move(a));
    return ec;
  };
  bool share = s_->ctx.LoopCount() > 1;
  if (error_code ec = open(0, share)) return Error{"listen tcp " + where + ": " + ec.message()};
  error_code ec;
  port_ = s_->acceptors.front()->acceptor.local_endpoint(ec).port();
  ep.port(port_);
  for (size_t i = 1; share && i < s_->ctx.LoopCount(); ++i)
    if (open(i, share) || !share) {
      s_->acceptors.resize(1);
      break;
    }
  for (auto& a : s_->acceptors)
    asio::post(a->acceptor.get_executor(), [s = s_, a = a.get()] {
      for (int i = 0; i < kPendingAccepts; ++i) s->Accept(*a);
    });
  return {};
}

void TcpListener::Close() {
  s_->closed = true;
  error_code ignore;
  for (auto& a : s_->acceptors) {
    a->pause.cancel();
    a->acceptor.close(ignore);
  }
}

}  // namespace corvex
