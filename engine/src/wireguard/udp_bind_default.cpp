// One datagram per system call: for systems without batched socket calls, through asio's portable
// non-blocking receive and the socket API both POSIX and Winsock share.
#include <functional>
#include <vector>

#include "wireguard/udp_bind_io.h"

namespace corvex::wg::udpio {

namespace asio = boost::asio;

struct Receiver::Impl {
  explicit Impl(Socket& s) : socket(s), buffer(65536) {}
  Socket& socket;
  std::vector<uint8_t> buffer;
  asio::ip::udp::endpoint from;
  size_t waiting = 0;  // bytes of the datagram the wait read, plus one; 0: none
  Incoming incoming;
};

Receiver::Receiver(Socket& socket, bool) : impl_(std::make_unique<Impl>(socket)) {
  // Receive must find an empty socket empty, never wait on it: the wait is AsyncWait's.
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
}

Receiver::~Receiver() = default;

bool Receiver::Gro() const { return false; }

bool Receiver::Drained() const { return false; }

void Receiver::AsyncWait(std::function<void(boost::system::error_code)> ready) {
  // The wait reads the first datagram itself; Receive hands it over before reading more.
  Impl* m = impl_.get();
  m->socket.async_receive_from(asio::buffer(m->buffer), m->from,
                               [m, ready = std::move(ready)](boost::system::error_code ec, size_t n) {
                                 if (!ec) m->waiting = n + 1;
                                 ready(ec);
                               });
}

std::span<Incoming> Receiver::Receive() {
  asio::ip::udp::endpoint from = impl_->from;
  size_t n = impl_->waiting - 1;
  if (impl_->waiting == 0) {
    boost::system::error_code ec;
    n = impl_->socket.receive_from(asio::buffer(impl_->buffer), from, 0, ec);
    if (ec) return {};
  }
  impl_->waiting = 0;
  auto a = from.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    from = {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), from.port()};
  impl_->incoming = Incoming{MutBytes(impl_->buffer.data(), n), from};
  return {&impl_->incoming, 1};
}

bool ProbeGso(Native) { return false; }

void SendDatagrams(Native fd, const asio::ip::udp::endpoint& to, std::span<const Bytes> datagrams, std::atomic<bool>&) {
  // The casts fit both socket APIs (POSIX and Winsock). A full buffer drops the datagram, as UDP may.
  for (Bytes d : datagrams) {
    ::sendto(fd, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0, to.data(),
             static_cast<int>(to.size()));
  }
}

}  // namespace corvex::wg::udpio
