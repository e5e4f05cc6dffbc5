// Streams over asio sockets, and a stream that first replays bytes a parser already read.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "engine/stream.h"

namespace corvex {

class TcpStream : public Stream {
 public:
  // The socket's executor must be a strand (or otherwise serialised).
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : ex_(socket.get_executor()), socket_(std::move(socket)) {}
  ~TcpStream() override { Close(); }
  Executor executor() const override { return ex_; }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) override;
  void ShutdownWrite() override;
  void Close() override;
  bool Cancel() override;
  boost::asio::ip::tcp::socket* KernelSocket(std::vector<uint8_t>*) override { return &socket_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  Executor ex_;
  boost::asio::ip::tcp::socket socket_;
};

// Reads return `prefix` first, then whatever the inner stream reads.
class PrefixedStream : public Stream {
 public:
  PrefixedStream(std::string prefix, std::unique_ptr<Stream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) override {
    inner_->AsyncWrite(buffer, std::move(handler));
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  bool Cancel() override { return inner_->Cancel(); }
  boost::asio::ip::tcp::socket* KernelSocket(std::vector<uint8_t>* unread) override;

 private:
  std::string prefix_;
  size_t offset_ = 0;
  std::unique_ptr<Stream> inner_;
};

// Wraps `prefix` around `inner` only when there is something to replay.
std::unique_ptr<Stream> WithPrefix(std::string prefix, std::unique_ptr<Stream> inner);

// A UDP socket as a PacketConn. Opened dual-stack where the system allows it.
class UdpPacketConn : public PacketConn {
 public:
  explicit UdpPacketConn(boost::asio::ip::udp::socket socket)
      : ex_(socket.get_executor()), socket_(std::move(socket)) {}
  ~UdpPacketConn() override { Close(); }
  Executor executor() const override { return ex_; }
  void AsyncReceiveFrom(boost::asio::mutable_buffer buffer, PacketHandler handler) override;
  void AsyncSendTo(boost::asio::const_buffer buffer, const Destination& to, IoHandler handler) override;
  void Close() override;

 private:
  Executor ex_;
  boost::asio::ip::udp::socket socket_;
};

// Maps ::ffff:a.b.c.d back to a.b.c.d.
boost::asio::ip::address Unmap(const boost::asio::ip::address& a);

}  // namespace corvex
