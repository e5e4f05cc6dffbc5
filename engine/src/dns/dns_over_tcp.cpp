/*
 * Answers length-prefixed DNS queries on a client's stream and supplies the framing helpers that
 * the TCP transport shares. A session loops: it reads the two-byte length, then that many bytes,
 * asks the resolver, writes the framed reply and only then reads the next length. Each pending
 * callback holds the session by shared_ptr, so session and stream go away once a path ends without
 * starting another operation.
 */
#include "dns/dns_over_tcp.h"

#include <boost/asio/post.hpp>
#include <functional>

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

std::vector<uint8_t> DnsTcpFrame(std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  out.reserve(kDnsTcpPrefix + message.size());
  // A 300-byte message gets the prefix 0x01 0x2C.
  out.push_back(static_cast<uint8_t>(message.size() >> 8));
  out.push_back(static_cast<uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

size_t DnsTcpLength(const uint8_t (&prefix)[kDnsTcpPrefix]) { return (size_t{prefix[0]} << 8) | prefix[1]; }

namespace {

constexpr size_t kDnsHeader = 12;
constexpr size_t kLargestMessage = 65535;

class DnsTcpSession : public std::enable_shared_from_this<DnsTcpSession> {
 public:
  DnsTcpSession(Resolver& resolver, std::unique_ptr<Stream> client) : resolver_(resolver), client_(std::move(client)) {}

  void ReadLength() {
    auto self = shared_from_this();
    ReadExactly(len_, kDnsTcpPrefix, [self] {
      size_t n = DnsTcpLength(self->len_);
      if (n < kDnsHeader) return self->client_->Close();
      self->msg_.assign(n, 0);
      self->ReadExactly(self->msg_.data(), n, [self] { self->Answer(); });
    });
  }

 private:
  // Repeats after short reads: with n = 12 and got = 5 it asks again for 7 bytes at into + 5. End
  // of stream arrives as an error and closes the client.
  void ReadExactly(uint8_t* into, size_t n, std::function<void()> then) {
    auto self = shared_from_this();
    client_->AsyncReadSome(asio::buffer(into, n), [self, into, n, then](error_code ec, size_t got) {
      if (ec) return self->client_->Close();
      if (got < n) return self->ReadExactly(into + got, n - got, then);
      then();
    });
  }

  void Answer() {
    auto self = shared_from_this();
    Executor ex = client_->executor();
    resolver_.Exchange(msg_, [self, ex](Result<DnsMessage> r) {
      // The resolver may finish on another thread, so the reply hops back to the client's executor
      // before it touches out_ or client_.
      asio::post(ex, [self, r = std::move(r)] {
        if (!r || r.value().size() > kLargestMessage) return self->client_->Close();
        // A member, since the buffer given to AsyncWrite does not own its bytes.
        self->out_ = DnsTcpFrame(r.value());
        self->client_->AsyncWrite(asio::buffer(self->out_), [self](error_code ec, size_t) {
          if (ec) return self->client_->Close();
          self->ReadLength();
        });
      });
    });
  }

  Resolver& resolver_;
  std::unique_ptr<Stream> client_;
  uint8_t len_[kDnsTcpPrefix] = {0, 0};
  std::vector<uint8_t> msg_, out_;
};

}  // namespace

void ServeDnsOverTcp(Resolver& resolver, std::unique_ptr<Stream> client) {
  std::make_shared<DnsTcpSession>(resolver, std::move(client))->ReadLength();
}

}  // namespace corvex
