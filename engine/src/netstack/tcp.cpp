#include "netstack/tcp.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>

#include "netstack/lwip.h"
#include "netstack/netstack.h"

extern "C" {
#include <lwip/tcp.h>
}

namespace corvex::netstack {

namespace asio = boost::asio;
using boost::system::error_code;

struct TcpState {
  Netstack* stack = nullptr;  // null once the connection left lwIP
  Executor ex;
  struct tcp_pcb* pcb = nullptr;
  std::shared_ptr<TcpState> self;  // keeps the state alive while lwIP may call back
  // Received segments as lwIP handed them over, copied once, into the reader's buffer; rx_off bytes of
  // the first are read already.
  std::deque<struct pbuf*> rx;
  size_t rx_off = 0;
  bool read_deferred = false;  // waits for the end of the input batch
  bool rx_eof = false;
  bool tx_shut = false;
  bool closed = false;
  error_code error;
  asio::mutable_buffer read_buf;
  IoHandler read_handler;
  asio::const_buffer write_buf;
  size_t written = 0;
  IoHandler write_handler;
  bool shutdown_pending = false;
  DialHandler dial_handler;
  std::unique_ptr<asio::steady_timer> dial_timer;

  ~TcpState() { DropReceived(); }
  void DropReceived() {
    for (struct pbuf* p : rx) pbuf_free(p);
    rx.clear();
    rx_off = 0;
  }
  // Moves up to `size` received bytes into `out`; returns how many.
  size_t TakeReceived(uint8_t* out, size_t size) {
    size_t n = 0;
    while (n < size && !rx.empty()) {
      struct pbuf* p = rx.front();
      size_t k = std::min<size_t>(p->tot_len - rx_off, size - n);
      pbuf_copy_partial(p, out + n, static_cast<u16_t>(k), static_cast<u16_t>(rx_off));
      n += k;
      rx_off += k;
      if (rx_off == p->tot_len) {
        pbuf_free(p);
        rx.pop_front();
        rx_off = 0;
      }
    }
    return n;
  }
};

namespace {

// Posted rather than called because the callers hold the core lock, and a handler that starts the
// next read or write would take it again.
void Post(const Executor& ex, IoHandler h, error_code ec, size_t n) {
  asio::post(ex, [h = std::move(h), ec, n] { h(ec, n); });
}

error_code FromLwipError(err_t err, bool dialing) {
  switch (err) {
    // A reset during a dial means the peer refused the connection. lwIP also reports ERR_ABRT when
    // it gives up retransmitting, which during a dial amounts to a timeout.
    case ERR_RST:
      return dialing ? asio::error::connection_refused : asio::error::connection_reset;
    case ERR_ABRT:
      return dialing ? asio::error::timed_out : asio::error::connection_aborted;
    case ERR_TIMEOUT:
      return asio::error::timed_out;
    default:
      return asio::error::connection_reset;
  }
}

// Takes the connection out of lwIP's hands: no callback reaches the state afterwards. The returned
// reference keeps the state alive until the caller is done with it.
std::shared_ptr<TcpState> Detach(TcpState* s) {
  if (s->pcb) {
    tcp_arg(s->pcb, nullptr);
    tcp_recv(s->pcb, nullptr);
    tcp_sent(s->pcb, nullptr);
    tcp_err(s->pcb, nullptr);
    tcp_poll(s->pcb, nullptr, 0);
  }
  if (s->stack) s->stack->Untrack(s);
  s->stack = nullptr;
  return std::move(s->self);
}

// tcp_recved takes a 16-bit count, so 150000 bytes go as 65535, 65535 and 18930.
void Recved(struct tcp_pcb* pcb, size_t n) {
  while (n > 0) {
    auto chunk = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
    tcp_recved(pcb, chunk);
    n -= chunk;
  }
}

void CompleteRead(TcpState* s) {
  if (!s->read_handler) return;
  if (!s->rx.empty()) {
    size_t n = s->TakeReceived(static_cast<uint8_t*>(s->read_buf.data()), s->read_buf.size());
    if (s->pcb) Recved(s->pcb, n);
    Post(s->ex, std::exchange(s->read_handler, nullptr), {}, n);
  } else if (s->error) {
    Post(s->ex, std::exchange(s->read_handler, nullptr), s->error, 0);
  } else if (s->rx_eof) {
    Post(s->ex, std::exchange(s->read_handler, nullptr), asio::error::eof, 0);
  }
}

// Queues as much of the pending write as lwIP accepts and keeps its place in written; OnSent and
// OnPoll call it again for the rest. With 100000 bytes and room for 60000, 40000 wait. Success
// means that lwIP has copied the data, not that the peer acknowledged it.
void TryWrite(TcpState* s) {
  if (!s->write_handler || !s->pcb) return;
  auto* data = static_cast<const uint8_t*>(s->write_buf.data());
  size_t size = s->write_buf.size();
  while (s->written < size) {
    size_t room = tcp_sndbuf(s->pcb);
    if (room == 0) break;
    size_t n = std::min({room, size - s->written, size_t{0xffff}});
    err_t e = tcp_write(s->pcb, data + s->written, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    // The write stays pending, and OnPoll retries it even if no acknowledgement comes to trigger
    // OnSent.
    if (e == ERR_MEM) break;
    if (e != ERR_OK) {
      Post(s->ex, std::exchange(s->write_handler, nullptr), asio::error::broken_pipe, s->written);
      return;
    }
    s->written += n;
  }
  tcp_output(s->pcb);
  if (s->written < size) return;
  s->written = 0;
  Post(s->ex, std::exchange(s->write_handler, nullptr), {}, size);
  if (s->shutdown_pending) {
    s->shutdown_pending = false;
    s->tx_shut = true;
    tcp_shutdown(s->pcb, 0, 1);
  }
}

err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* s = static_cast<TcpState*>(arg);
  if (!p) {
    s->rx_eof = true;
    CompleteRead(s);
    // Both directions are finished: lwIP closes the rest on its own (TIME_WAIT ends silently).
    if (s->tx_shut) {
      auto keep = Detach(s);
      s->pcb = nullptr;
    }
    return ERR_OK;
  }
  (void)pcb;
  s->rx.push_back(p);
  // Within an input batch the reader gets everything the batch brought in one read, not a read per
  // segment: each read is a hand-over to another thread.
  if (s->stack && s->stack->InBatch()) {
    if (!s->read_deferred) s->stack->DeferRead(s->self);
    s->read_deferred = true;
  } else {
    CompleteRead(s);
  }
  return ERR_OK;
}

err_t OnSent(void* arg, struct tcp_pcb*, u16_t) {
  TryWrite(static_cast<TcpState*>(arg));
  return ERR_OK;
}

err_t OnPoll(void* arg, struct tcp_pcb*) {
  TryWrite(static_cast<TcpState*>(arg));
  return ERR_OK;
}

void FinishDial(TcpState* s, error_code ec);

void OnErr(void* arg, err_t err) {
  auto* s = static_cast<TcpState*>(arg);
  s->pcb = nullptr;  // lwIP has freed it
  bool dialing = static_cast<bool>(s->dial_handler);
  if (err == ERR_CLSD) {
    s->rx_eof = true;
  } else {
    s->error = FromLwipError(err, dialing);
  }
  // With pcb already null, Detach skips the calls on the freed pcb and just drops the tracking and
  // self; keep holds the state until this function ends.
  auto keep = Detach(s);
  if (dialing) FinishDial(s, s->error ? s->error : asio::error::connection_reset);
  CompleteRead(s);
  if (s->write_handler) {
    Post(s->ex, std::exchange(s->write_handler, nullptr), s->error ? s->error : asio::error::broken_pipe, 0);
  }
}

class LwipTcpStream : public Stream {
 public:
  explicit LwipTcpStream(std::shared_ptr<TcpState> s) : s_(std::move(s)) {}
  ~LwipTcpStream() override { Close(); }

  Executor executor() const override { return s_->ex; }

  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    CoreLock lock;
    // A second read while one is pending is refused and leaves the first untouched.
    if (s_->closed || s_->read_handler) {
      Post(s_->ex, std::move(handler), asio::error::operation_aborted, 0);
      return;
    }
    s_->read_buf = buffer;
    s_->read_handler = std::move(handler);
    CompleteRead(s_.get());
  }

  void AsyncWrite(asio::const_buffer buffer, IoHandler handler) override {
    CoreLock lock;
    error_code ec = s_->closed                                       ? asio::error::operation_aborted
                    : s_->error                                      ? s_->error
                    : (!s_->pcb || s_->tx_shut || s_->write_handler) ? asio::error::broken_pipe
                                                                     : error_code();
    if (ec || buffer.size() == 0) {
      Post(s_->ex, std::move(handler), ec, 0);
      return;
    }
    s_->write_buf = buffer;
    s_->written = 0;
    s_->write_handler = std::move(handler);
    TryWrite(s_.get());
  }

  void ShutdownWrite() override {
    CoreLock lock;
    if (!s_->pcb || s_->tx_shut || s_->shutdown_pending) return;
    // The FIN must follow the pending data, so TryWrite does the shutdown once the last byte is
    // queued.
    if (s_->write_handler) {
      s_->shutdown_pending = true;
      return;
    }
    s_->tx_shut = true;
    tcp_shutdown(s_->pcb, 0, 1);
    if (s_->rx_eof) {
      auto keep = Detach(s_.get());
      s_->pcb = nullptr;
    }
  }

  void Close() override {
    CoreLock lock;
    TcpState* s = s_.get();
    if (s->closed) return;
    s->closed = true;
    struct tcp_pcb* pcb = s->pcb;
    auto keep = Detach(s);
    s->pcb = nullptr;
    if (pcb && tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    s->DropReceived();
    if (s->read_handler) Post(s->ex, std::exchange(s->read_handler, nullptr), asio::error::operation_aborted, 0);
    if (s->write_handler) Post(s->ex, std::exchange(s->write_handler, nullptr), asio::error::operation_aborted, 0);
  }

 private:
  std::shared_ptr<TcpState> s_;
};

// Reports the dial result once: taking dial_handler makes later calls deliver nothing. The stream
// is built from s->self, so a successful finish has to come while the state is still attached.
void FinishDial(TcpState* s, error_code ec) {
  DialHandler h = std::exchange(s->dial_handler, nullptr);
  if (s->dial_timer) s->dial_timer->cancel();
  if (!h) return;
  std::unique_ptr<Stream> stream;
  if (!ec) stream = std::make_unique<LwipTcpStream>(s->self);
  asio::post(s->ex, [h = std::move(h), ec, stream = std::move(stream)]() mutable { h(ec, std::move(stream)); });
}

err_t OnConnected(void* arg, struct tcp_pcb*, err_t) {
  FinishDial(static_cast<TcpState*>(arg), {});
  return ERR_OK;
}

}  // namespace

void CompleteDeferredRead(TcpState* s) {
  s->read_deferred = false;
  CompleteRead(s);
}

// Runs under the core lock held by the caller. The error stays in the state, so later writes on a
// stream still in use fail, and reads fail once buffered data is used up.
void AbortTcp(TcpState* s) {
  struct tcp_pcb* pcb = s->pcb;
  auto keep = Detach(s);
  s->pcb = nullptr;
  if (pcb) tcp_abort(pcb);
  s->error = asio::error::operation_aborted;
  if (s->dial_handler) FinishDial(s, asio::error::operation_aborted);
  CompleteRead(s);
  if (s->write_handler) Post(s->ex, std::exchange(s->write_handler, nullptr), asio::error::operation_aborted, 0);
}

// The caller must hold the core lock, as the pcb is changed here without taking it.
std::unique_ptr<Stream> AdoptTcp(Netstack& stack, struct tcp_pcb* pcb, Executor ex) {
  auto s = std::make_shared<TcpState>();
  s->ex = std::move(ex);
  s->stack = &stack;
  s->pcb = pcb;
  s->self = s;
  stack.Track(s.get());
  tcp_arg(pcb, s.get());
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_poll(pcb, OnPoll, 2);
  tcp_nagle_disable(pcb);
  return std::make_unique<LwipTcpStream>(s);
}

void StartDial(Netstack& stack, const Destination& dest, Executor ex, DialHandler handler,
               std::chrono::milliseconds timeout) {
  if (!dest.ip) {
    asio::post(ex, [h = std::move(handler)] { h(asio::error::invalid_argument, nullptr); });
    return;
  }
  auto s = std::make_shared<TcpState>();
  s->ex = ex;
  s->dial_handler = std::move(handler);
  // Held to the end of the function so that OnConnected or OnErr on the tcpip thread cannot run
  // before dial_timer exists for FinishDial to cancel.
  CoreLock lock;
  struct tcp_pcb* pcb =
      stack.IsClosed() ? nullptr : tcp_new_ip_type(dest.ip->is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) {
    FinishDial(s.get(), stack.IsClosed() ? asio::error::operation_aborted : asio::error::no_buffer_space);
    return;
  }
  s->stack = &stack;
  s->pcb = pcb;
  s->self = s;
  stack.Track(s.get());
  tcp_bind_netif(pcb, stack.Netif());
  tcp_arg(pcb, s.get());
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_poll(pcb, OnPoll, 2);
  tcp_nagle_disable(pcb);
  ip_addr_t ip = ToLwip(*dest.ip);
  if (tcp_connect(pcb, &ip, dest.port, OnConnected) != ERR_OK) {
    // No route from this interface (an IPv6 destination without an IPv6 address, for one).
    FinishDial(s.get(), asio::error::network_unreachable);
    // The handler is already taken, so this just releases the pcb and the tracking. Called first,
    // it would report operation_aborted instead of network_unreachable.
    AbortTcp(s.get());
    return;
  }
  s->dial_timer = std::make_unique<asio::steady_timer>(ex, timeout);
  s->dial_timer->async_wait([s](error_code ec) {
    if (ec) return;
    CoreLock lock;
    // The dial may have finished after the timer expired but before this handler got the lock; an
    // empty dial_handler means its result is already on the way.
    if (!s->dial_handler) return;
    struct tcp_pcb* p = s->pcb;
    auto keep = Detach(s.get());
    s->pcb = nullptr;
    if (p) tcp_abort(p);
    FinishDial(s.get(), asio::error::timed_out);
  });
}

}  // namespace corvex::netstack
