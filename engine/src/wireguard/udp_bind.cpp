#include "wireguard/udp_bind.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <future>
#include <thread>
#include <vector>

namespace corvex::wg {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The socket and the loop's state live in a shared object so that handlers still queued after Close
// find them alive.
struct UdpBind::Loop : std::enable_shared_from_this<UdpBind::Loop> {
  explicit Loop(asio::any_io_executor ex) : socket(ex), timer(ex) {}

  void Receive() {
    receiver->AsyncWait([self = shared_from_this()](boost::system::error_code ec) {
      if (self->stopped) return;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      if (!ec) self->Drain();
      self->Receive();
    });
  }

  // Reads until the socket is empty, but gives the executor back after a bounded number of batches so
  // that timers and other handlers run under a flood; the next wait then returns at once.
  void Drain() {
    for (int round = 0; round < kRoundsPerWake && !stopped; ++round) {
      std::span<Incoming> batch = receiver->Receive();
      if (batch.empty()) return;
      device->ReceiveBatch(batch);
      if (receiver->Drained()) return;
    }
  }

  void Tick() {
    timer.expires_after(std::chrono::milliseconds(100));
    timer.async_wait([self = shared_from_this()](auto ec) {
      if (ec || self->stopped) return;
      self->device->Tick();
      self->Tick();
    });
  }

  static constexpr int kRoundsPerWake = 16;

  udp::socket socket;
  asio::steady_timer timer;
  std::shared_ptr<Device> device;
  std::unique_ptr<udpio::Receiver> receiver;
  std::atomic<bool> stopped{false};
};

UdpBind::UdpBind(asio::any_io_executor ex) : loop_(std::make_shared<Loop>(ex)) {}

UdpBind::~UdpBind() { Close(); }

Status UdpBind::Open(uint16_t listen_port, const std::function<std::string(std::intptr_t, bool)>& protect,
                     udpio::Offloads offloads) {
  auto& socket = loop_->socket;
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v6(), listen_port), ec);
  v6_ = !ec;
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), listen_port), ec);
  }
  if (!ec) socket.non_blocking(true, ec);
  if (!ec && protect) {
    // Handshakes and data to the relay must never enter the TUN they would be carrying.
    if (std::string why = protect(socket.native_handle(), v6_); !why.empty()) return Error::Make("wireguard: {}", why);
  }
  if (ec) return Error::Make("wireguard: cannot bind UDP port {}: {}", listen_port, ec.message());
  // Larger buffers ride out bursts; a system that caps them still works with what it grants.
  constexpr int size = 4 << 20;
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(size), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(size), ignored);
  loop_->receiver = std::make_unique<udpio::Receiver>(socket, offloads.gro);
  gso_ = offloads.gso && udpio::ProbeGso(socket.native_handle());
  state_ = static_cast<uint64_t>(socket.native_handle() + 1) << 32;
  return {};
}

void UdpBind::Run(std::shared_ptr<Device> device) {
  if (!loop_) return;
  loop_->device = std::move(device);
  asio::post(loop_->socket.get_executor(), [loop = loop_] {
    if (loop->stopped) return;
    loop->Receive();
    loop->Tick();
  });
}

namespace {

// A stopped io_context runs no handler (its owner joins its threads before closing what it serves).
bool Stopped(const asio::any_io_executor& ex) {
  auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->context().stopped();
}

}  // namespace

void UdpBind::Close() {
  if (!loop_) return;
  // Our reference goes now: the socket and timer must not outlive the io_context that serves them,
  // and the owner may destroy this object only after that io_context. Queued handlers keep theirs.
  std::shared_ptr<Loop> loop = std::move(loop_);
  loop->stopped = true;
  // Retire the number first, so no new Send takes it, then wait for the sends that took it before: only
  // then may it be closed and handed to the next socket the process opens without a datagram of ours
  // landing there. Those sends are one non-blocking sendto each, so the wait is short.
  uint64_t s = state_.load();
  while (!state_.compare_exchange_weak(s, s & kUsers)) {
  }
  if ((s >> 32) == 0) return;
  while ((state_.load() & kUsers) != 0) std::this_thread::yield();
  boost::system::error_code ec;
  if (Stopped(loop->socket.get_executor())) {
    loop->timer.cancel();
    loop->socket.close(ec);
    return;
  }
  // Cancel and close on the socket's executor so no handler races with the close; when that executor
  // does not run any more, nothing can race and the socket is closed here.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(loop->socket.get_executor(), [loop, done] {
    boost::system::error_code ignored;
    loop->timer.cancel();
    loop->socket.close(ignored);
    done->set_value();
  });
  if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) loop->socket.close(ec);
}

uint16_t UdpBind::LocalPort() const {
  if (!loop_) return 0;
  boost::system::error_code ec;
  return loop_->socket.local_endpoint(ec).port();
}

udpio::Offloads UdpBind::ActiveOffloads() const {
  return {gso_.load(), loop_ && loop_->receiver && loop_->receiver->Gro()};
}

void UdpBind::Send(const UdpEndpoint& to, Bytes datagram) { SendBatch(to, std::span<const Bytes>(&datagram, 1)); }

void UdpBind::SendBatch(const UdpEndpoint& to, std::span<const Bytes> datagrams) {
  udp::endpoint dest = to;
  if (v6_ && to.address().is_v4()) {
    dest = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  // Take the number and count ourselves in one step; Close waits for everyone counted.
  uint64_t s = state_.load();
  do {
    if ((s >> 32) == 0) return;
  } while (!state_.compare_exchange_weak(s, s + 1));
  auto fd = static_cast<udp::socket::native_handle_type>((s >> 32) - 1);
  udpio::SendDatagrams(fd, dest, datagrams, gso_);
  state_.fetch_sub(1);
}

}  // namespace corvex::wg
