// Byte and packet streams shared by every inbound and outbound. An asio socket and an lwIP-backed
// connection look the same behind these interfaces, so the relay code never knows which it moves.
//
// Threading: every stream is bound to one executor (normally a strand). All calls on a stream are
// made from that executor, and every completion handler runs on it, never inside the initiating call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvex {

using Executor = boost::asio::any_io_executor;
using IoHandler = std::function<void(boost::system::error_code, std::size_t)>;

// Where a connection or datagram goes: a domain the client named and/or an IP, and a port.
struct Destination {
  std::string host;                            // domain name as the client gave it; "" for IP literals
  std::optional<boost::asio::ip::address> ip;  // set once known; always set when an outbound dials
  uint16_t port = 0;

  bool IsDomain() const { return !host.empty(); }
  // "host:port", "1.2.3.4:port" or "[::1]:port".
  std::string ToString() const;
  // Host part alone: the domain if any, else the IP text ("" when neither).
  std::string HostText() const;
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Executor executor() const = 0;
  // Reads 1..buffer.size() bytes. End of stream is boost::asio::error::eof. One read pending at most.
  virtual void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Writes the whole buffer (it must stay alive until the handler). The handler runs once every byte
  // is accepted, which is the back-pressure: one write pending at most.
  virtual void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) = 0;
  // Half-close: sends FIN after queued bytes; reads stay possible.
  virtual void ShutdownWrite() = 0;
  // Aborts pending operations (their handlers get operation_aborted) and releases the connection.
  // Idempotent.
  virtual void Close() = 0;
  // Ends the operations in flight (their handlers get operation_aborted, or their result when it had
  // already arrived) and keeps the connection. False when this stream cannot.
  virtual bool Cancel() { return false; }
  // The kernel TCP socket this stream moves bytes through, so that a relay may move them in the
  // kernel; nullptr when there is none or a read is in flight. Bytes the stream read ahead and has
  // not delivered yet are appended to *unread (consumed: whoever relays sends them first).
  virtual boost::asio::ip::tcp::socket* KernelSocket(std::vector<uint8_t>* unread) {
    (void)unread;
    return nullptr;
  }
};

// A stream that hands every call to another; wrappers that only keep something alive beside a stream
// derive from it.
class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer b, IoHandler h) override { inner_->AsyncReadSome(b, std::move(h)); }
  void AsyncWrite(boost::asio::const_buffer b, IoHandler h) override { inner_->AsyncWrite(b, std::move(h)); }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  bool Cancel() override { return inner_->Cancel(); }
  boost::asio::ip::tcp::socket* KernelSocket(std::vector<uint8_t>* unread) override {
    return inner_->KernelSocket(unread);
  }

 protected:
  std::unique_ptr<Stream> inner_;
};

using PacketHandler = std::function<void(boost::system::error_code, std::size_t, const Destination& from)>;

// A datagram socket able to talk to any destination.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Executor executor() const = 0;
  // Receives one datagram into buffer (truncated if larger); `from` carries the sender's IP and port.
  virtual void AsyncReceiveFrom(boost::asio::mutable_buffer buffer, PacketHandler handler) = 0;
  // Sends one datagram to `to` (ip set). The buffer stays alive until the handler runs.
  virtual void AsyncSendTo(boost::asio::const_buffer buffer, const Destination& to, IoHandler handler) = 0;
  // Aborts pending operations and releases the socket. Idempotent.
  virtual void Close() = 0;
};

}  // namespace corvex
