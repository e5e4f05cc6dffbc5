/*
 * Bridges an lwIP UDP socket to the engine's asynchronous packet interface. Incoming datagrams are
 * copied out of lwIP into a queue, and CompleteReceive pairs the oldest one with the pending
 * receive, whichever of the two came first. Results are posted to the executor, so a handler is
 * never called inline from an lwIP callback or from the call that started it. The queue, the
 * pending handler and the lwIP socket are shared by both sides and are touched under the core
 * lock. OpenUdp registers the state with the stack, and AbortUdp undoes that from either end.
 */
#include "netstack/udp.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <vector>

#include "netstack/lwip.h"
#include "netstack/netstack.h"

extern "C" {
#include <lwip/udp.h>
}

namespace corvex::netstack {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr size_t kMaxQueued = 256;
}

struct UdpState {
  Netstack* stack = nullptr;
  Executor ex;
  struct udp_pcb* pcb = nullptr;
  struct Datagram {
    Destination from;
    std::vector<uint8_t> bytes;
  };
  std::deque<Datagram> queue;
  // Meaningful only while recv_handler is set; the caller must keep this memory alive until then.
  asio::mutable_buffer recv_buf;
  PacketHandler recv_handler;
  bool closed = false;
};

namespace {

// Does nothing unless a receive is pending, so both sides may call it freely. A datagram longer
// than the buffer is cut: 1500 bytes into a 512-byte buffer report n = 512 and the rest is lost.
void CompleteReceive(UdpState* s) {
  if (!s->recv_handler) return;
  if (!s->queue.empty()) {
    auto d = std::move(s->queue.front());
    s->queue.pop_front();
    size_t n = std::min(d.bytes.size(), s->recv_buf.size());
    std::memcpy(s->recv_buf.data(), d.bytes.data(), n);
    // The exchange empties recv_handler at once, which lets the next receive be accepted.
    asio::post(s->ex, [h = std::exchange(s->recv_handler, nullptr), n, from = std::move(d.from)] { h({}, n, from); });
  } else if (s->closed) {
    asio::post(s->ex, [h = std::exchange(s->recv_handler, nullptr)] { h(asio::error::operation_aborted, 0, {}); });
  }
}

void OnRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<UdpState*>(arg);
  UdpState::Datagram d;
  d.from.ip = FromLwip(*addr);
  d.from.port = port;
  // A pbuf may be a chain, so the size comes from tot_len and the copy walks the chain. lwIP hands
  // ownership to this callback, hence the free.
  d.bytes.resize(p->tot_len);
  pbuf_copy_partial(p, d.bytes.data(), p->tot_len, 0);
  pbuf_free(p);
  // With 256 waiting, the front goes before the new one is added, so the length stays at 256.
  if (s->queue.size() >= kMaxQueued) s->queue.pop_front();
  s->queue.push_back(std::move(d));
  CompleteReceive(s);
}

class LwipPacketConn : public PacketConn {
 public:
  explicit LwipPacketConn(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
  ~LwipPacketConn() override { Close(); }

  Executor executor() const override { return s_->ex; }

  void AsyncReceiveFrom(asio::mutable_buffer buffer, PacketHandler handler) override {
    CoreLock lock;
    // One receive at a time: a second is refused without disturbing the first.
    if (s_->recv_handler) {
      asio::post(s_->ex, [h = std::move(handler)] { h(asio::error::operation_aborted, 0, {}); });
      return;
    }
    s_->recv_buf = buffer;
    s_->recv_handler = std::move(handler);
    CompleteReceive(s_.get());
  }

  void AsyncSendTo(asio::const_buffer buffer, const Destination& to, IoHandler handler) override {
    error_code ec = Send(buffer, to);
    asio::post(s_->ex, [h = std::move(handler), ec, n = ec ? 0 : buffer.size()] { h(ec, n); });
  }

  void Close() override {
    CoreLock lock;
    if (s_->closed) return;
    AbortUdp(s_.get());
  }

 private:
  error_code Send(asio::const_buffer buffer, const Destination& to) {
    // 65507 is 65535 less 20 bytes of IPv4 header and 8 of UDP header; it also keeps the cast to
    // u16_t below lossless.
    if (!to.ip || buffer.size() > 65507) return asio::error::invalid_argument;
    CoreLock lock;
    if (s_->closed || !s_->pcb) return asio::error::operation_aborted;
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buffer.size()), PBUF_RAM);
    if (!p) return asio::error::no_buffer_space;
    std::memcpy(p->payload, buffer.data(), buffer.size());
    ip_addr_t ip = ToLwip(*to.ip);
    err_t e = udp_sendto(s_->pcb, p, &ip, to.port);
    // udp_sendto does not take over the pbuf, so it is freed on success and failure alike.
    pbuf_free(p);
    return e == ERR_OK ? error_code() : asio::error::network_unreachable;
  }

  std::shared_ptr<UdpState> s_;
};

}  // namespace

void AbortUdp(UdpState* s) {
  s->closed = true;
  if (s->pcb) {
    // The callback holds a raw pointer to the state, so it is detached before the socket goes.
    udp_recv(s->pcb, nullptr, nullptr);
    udp_remove(s->pcb);
    s->pcb = nullptr;
  }
  if (s->stack) s->stack->Untrack(s);
  s->stack = nullptr;
  s->queue.clear();
  CompleteReceive(s);
}

Result<std::unique_ptr<PacketConn>> OpenUdp(Netstack& stack, Executor ex) {
  auto s = std::make_shared<UdpState>();
  s->ex = std::move(ex);
  CoreLock lock;
  if (stack.IsClosed()) return Error{"wireguard endpoint is closed"};
  s->pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (!s->pcb) return Error{"cannot open a UDP socket in the tunnel"};
  udp_bind_netif(s->pcb, stack.Netif());
  // Port 0 lets lwIP choose a free local port.
  if (udp_bind(s->pcb, IP_ANY_TYPE, 0) != ERR_OK) {
    udp_remove(s->pcb);
    return Error{"cannot bind a UDP socket in the tunnel"};
  }
  udp_recv(s->pcb, OnRecv, s.get());
  s->stack = &stack;
  stack.Track(s.get());
  return std::unique_ptr<PacketConn>(new LwipPacketConn(s));
}

}  // namespace corvex::netstack
