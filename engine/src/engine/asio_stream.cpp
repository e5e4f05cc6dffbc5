/*
 * Adapts asio TCP and UDP sockets to the engine's stream and packet interfaces, and lets bytes
 * already taken off a stream be read again. A prefixed stream serves its stored bytes first and
 * then passes reads through; writes go straight to the inner stream. The UDP side converts
 * addresses both ways, so callers see plain IPv4 even on a dual-stack socket. Buffers are borrowed
 * and must stay valid until the handler runs.
 */
#include "engine/asio_stream.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

void TcpStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

void TcpStream::AsyncWrite(asio::const_buffer buffer, IoHandler handler) {
  // Completes after the whole buffer is written or on an error, unlike a read, which may return
  // fewer bytes.
  asio::async_write(socket_, buffer, std::move(handler));
}

void TcpStream::ShutdownWrite() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpStream::Close() {
  error_code ec;
  if (socket_.is_open()) socket_.close(ec);
}

bool TcpStream::Cancel() {
  error_code ec;
  socket_.cancel(ec);
  return !ec;
}

// With a 10-byte prefix and a 4-byte buffer, reads return 4, 4 and 2 bytes; the next one goes to
// the inner stream.
void PrefixedStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (offset_ >= prefix_.size()) return inner_->AsyncReadSome(buffer, std::move(handler));
  size_t n = std::min(buffer.size(), prefix_.size() - offset_);
  std::memcpy(buffer.data(), prefix_.data() + offset_, n);
  offset_ += n;
  if (offset_ == prefix_.size()) {
    // Swapping releases the memory, which clear() would keep.
    std::string().swap(prefix_);
    offset_ = 0;
  }
  // Deferred, not posted: it runs on this thread once the caller returns, instead of waking another.
  asio::defer(inner_->executor(), [handler = std::move(handler), n] { handler(error_code(), n); });
}

// Bytes the caller already had in `unread` stay in front. Without a kernel socket the prefix is
// left in place, so the stream can still be read normally.
asio::ip::tcp::socket* PrefixedStream::KernelSocket(std::vector<uint8_t>* unread) {
  const size_t before = unread->size();
  auto* socket = inner_->KernelSocket(unread);
  if (!socket) return nullptr;
  // The replay comes before anything the inner stream still holds.
  unread->insert(unread->begin() + static_cast<long>(before), prefix_.begin() + static_cast<long>(offset_),
                 prefix_.end());
  std::string().swap(prefix_);
  offset_ = 0;
  return socket;
}

std::unique_ptr<Stream> WithPrefix(std::string prefix, std::unique_ptr<Stream> inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner));
}

asio::ip::address Unmap(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

void UdpPacketConn::AsyncReceiveFrom(asio::mutable_buffer buffer, PacketHandler handler) {
  // The sender lives on the heap so that a handler running after this object died touches nothing of it.
  auto sender = std::make_shared<asio::ip::udp::endpoint>();
  socket_.async_receive_from(buffer, *sender, [sender, handler = std::move(handler)](error_code ec, size_t n) {
    Destination from;
    from.ip = Unmap(sender->address());
    from.port = sender->port();
    handler(ec, n, from);
  });
}

void UdpPacketConn::AsyncSendTo(asio::const_buffer buffer, const Destination& to, IoHandler handler) {
  asio::ip::address ip = to.ip ? *to.ip : asio::ip::address();
  error_code ec;
  if (ip.is_v4() && socket_.local_endpoint(ec).address().is_v6() && !ec)
    ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
  socket_.async_send_to(buffer, asio::ip::udp::endpoint(ip, to.port), std::move(handler));
}

void UdpPacketConn::Close() {
  error_code ec;
  // The check makes a repeated Close harmless, as when the destructor follows an explicit one.
  if (socket_.is_open()) socket_.close(ec);
}

}  // namespace corvex
