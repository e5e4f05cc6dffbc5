// One SOCKS5 client: greeting, request, then CONNECT goes to the Dispatcher and UDP ASSOCIATE opens
// a relay socket whose flow lives as long as the client's TCP connection.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/asio_stream.h"
#include "inbound/listener.h"
#include "inbound/mixed.h"
#include "inbound/socks5.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxHandshake = 1024;

class SocksSession;

// Replies of the association's flow go back to the client through the relay socket.
class SocksReturn : public UdpReturn {
 public:
  explicit SocksReturn(std::weak_ptr<SocksSession> s) : session_(std::move(s)) {}
  void Deliver(const Destination& from, std::span<const uint8_t> payload) override;

 private:
  // Weak because the session owns the flow and the flow is handed this object; a strong pointer
  // could form a cycle that keeps the session and its sockets alive.
  std::weak_ptr<SocksSession> session_;
};

class SocksSession : public std::enable_shared_from_this<SocksSession> {
 public:
  SocksSession(EngineContext& ctx, InboundInfo info, std::unique_ptr<TcpStream> client, std::string initial,
               std::shared_ptr<ConnectionSlot> slot)
      : ctx_(ctx),
        info_(std::move(info)),
        client_(std::move(client)),
        buf_(std::move(initial)),
        slot_(std::move(slot)),
        timer_(client_->executor()) {}

  ~SocksSession() {
    if (flow_) flow_->Close();
  }

  // The deadline's timer holds the session only weakly: a client that closes mid-handshake ends the
  // session (and gives its slot back) at once, not when the deadline passes.
  void Run() {
    std::weak_ptr<SocksSession> weak = shared_from_this();
    timer_.expires_after(kHandshakeTimeout);
    timer_.async_wait([weak](error_code ec) {
      auto self = weak.lock();
      if (!ec && self && !self->handshake_done_) self->client_->Close();
    });
    Greeting();
  }

  void SendToClient(const Destination& from, std::span<const uint8_t> payload) {
    // Until a valid datagram has fixed the client's port there is nowhere to send, so earlier
    // replies are dropped.
    if (!udp_ || !client_udp_) return;
    auto packet = std::make_shared<std::vector<uint8_t>>(socks5::EncodeUdpHeader(from));
    packet->insert(packet->end(), payload.begin(), payload.end());
    // The handler holds the packet so that its bytes outlive the asynchronous send.
    udp_->async_send_to(asio::buffer(*packet), *client_udp_, [packet](error_code, size_t) {});
  }

 private:
  // Reads more handshake bytes, then calls `step` again.
  void More(void (SocksSession::*step)()) {
    if (buf_.size() >= kMaxHandshake) return client_->Close();
    auto self = shared_from_this();
    chunk_.resize(kMaxHandshake - buf_.size());
    client_->AsyncReadSome(asio::buffer(chunk_), [self, step](error_code ec, size_t n) {
      if (ec) return self->client_->Close();
      self->buf_.append(self->chunk_.data(), n);
      (self.get()->*step)();
    });
  }

  std::span<const uint8_t> Bytes() const { return {reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()}; }

  void Write(std::vector<uint8_t> bytes, std::function<void()> then) {
    auto self = shared_from_this();
    // The handler shares ownership of the bytes so they last until the write ends. The follow-up
    // runs after a successful write; on error the client is closed instead.
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    client_->AsyncWrite(asio::buffer(*data), [self, data, then](error_code ec, size_t) {
      if (ec) return self->client_->Close();
      if (then) then();
    });
  }

  void Greeting() {
    auto g = socks5::ParseGreeting(Bytes());
    if (g.status == socks5::Parse::kNeedMore) return More(&SocksSession::Greeting);
    if (g.status == socks5::Parse::kBad) return client_->Close();
    // A client may send its request right behind the greeting. Removing just the consumed bytes
    // leaves the rest for Request: of 13 buffered bytes with a 3-byte greeting, 10 stay.
    buf_.erase(0, g.consumed);
    if (!g.value.no_auth_offered)
      return Write(socks5::EncodeMethod(false), [self = shared_from_this()] { self->client_->Close(); });
    Write(socks5::EncodeMethod(true), [self = shared_from_this()] { self->Request(); });
  }

  void Request() {
    auto r = socks5::ParseRequest(Bytes());
    if (r.status == socks5::Parse::kNeedMore) return More(&SocksSession::Request);
    // This compares the parser's error text, so the wording must stay identical in both places; on
    // a mismatch the client gets the general failure code.
    if (r.status == socks5::Parse::kBad)
      return Fail(r.error == "address type not supported" ? socks5::kRepAddressNotSupported
                                                          : socks5::kRepGeneralFailure);
    buf_.erase(0, r.consumed);
    if (r.value.command == socks5::kCmdConnect) return Connect(r.value.destination);
    if (r.value.command == socks5::kCmdUdpAssociate) return Associate();
    Fail(socks5::kRepCommandNotSupported);
  }

  void Fail(uint8_t rep) {
    Write(socks5::EncodeReply(rep, asio::ip::address_v4::any(), 0),
          [self = shared_from_this()] { self->client_->Close(); });
  }

  // The reply goes out before the outbound is dialed so that the client's first bytes can be sniffed;
  // a failed dial then shows as a closed connection.
  void Connect(const Destination& dest) {
    Metadata meta = ClientMetadata(info_, client_->socket(), "Socks5");
    meta.destination = dest;
    error_code ec;
    auto local = client_->socket().local_endpoint(ec);
    Write(socks5::EncodeReply(socks5::kRepSucceeded, local.address(), local.port()), [self = shared_from_this(), meta] {
      self->HandshakeDone();
      self->ctx_.dispatcher().RouteTcp(
          meta, HoldSlot(WithPrefix(std::move(self->buf_), std::move(self->client_)), std::move(self->slot_)));
    });
  }

  void HandshakeDone() {
    handshake_done_ = true;
    timer_.cancel();
    slot_->EndHandshake();
  }

  void Associate() {
    Executor ex = client_->executor();
    udp_.emplace(ex);
    error_code ec;
    udp_->open(info_.listen.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec) udp_->bind(asio::ip::udp::endpoint(info_.listen, 0), ec);
    if (ec) return Fail(socks5::kRepGeneralFailure);
    auto bound = udp_->local_endpoint(ec);
    Metadata meta = ClientMetadata(info_, client_->socket(), "Socks5");
    meta.network = Network::kUdp;
    client_ip_ = meta.source_ip;
    flow_ = ctx_.dispatcher().OpenUdp(meta, ex, std::make_shared<SocksReturn>(weak_from_this()));
    Write(socks5::EncodeReply(socks5::kRepSucceeded, bound.address(), bound.port()), [self = shared_from_this()] {
      self->HandshakeDone();
      self->ReceiveUdp();
      self->HoldControl();
    });
  }

  // The association ends when the client closes its TCP connection (RFC 1928 section 7).
  void HoldControl() {
    auto self = shared_from_this();
    chunk_.resize(512);
    // Bytes arriving on the control connection are discarded; the read is there to notice its end.
    client_->AsyncReadSome(asio::buffer(chunk_), [self](error_code ec, size_t) {
      if (!ec) return self->HoldControl();
      self->EndAssociation();
    });
  }

  void EndAssociation() {
    if (flow_) flow_->Close();
    flow_.reset();
    error_code ignore;
    // Closing the socket makes the pending receive finish with an error, so ReceiveUdp stops and
    // lets go of its session reference.
    if (udp_) udp_->close(ignore);
    client_->Close();
  }

  void ReceiveUdp() {
    auto self = shared_from_this();
    udp_buf_.resize(65536);
    udp_->async_receive_from(asio::buffer(udp_buf_), udp_from_, [self](error_code ec, size_t n) {
      if (ec) return;
      self->OnDatagram(n);
      self->ReceiveUdp();
    });
  }

  // Only the client that asked for the association may use it; its first datagram fixes its port.
  void OnDatagram(size_t n) {
    if (!flow_ || Unmap(udp_from_.address()) != client_ip_) return;
    if (client_udp_ && *client_udp_ != udp_from_) return;
    auto h = socks5::ParseUdpHeader({udp_buf_.data(), n});
    if (h.status != socks5::Parse::kOk) return;
    // Set after the header has parsed, so a malformed datagram does not fix the port. An IPv4
    // header takes 2+1+1+4+2 = 10 bytes, so a 110-byte datagram forwards 100.
    client_udp_ = udp_from_;
    flow_->Send(h.value.destination, {udp_buf_.data() + h.value.header_size, n - h.value.header_size});
  }

  EngineContext& ctx_;
  InboundInfo info_;
  std::unique_ptr<TcpStream> client_;
  std::string buf_;
  std::vector<char> chunk_;
  std::shared_ptr<ConnectionSlot> slot_;
  asio::steady_timer timer_;
  bool handshake_done_ = false;
  std::optional<asio::ip::udp::socket> udp_;
  std::vector<uint8_t> udp_buf_;
  asio::ip::udp::endpoint udp_from_;
  std::optional<asio::ip::udp::endpoint> client_udp_;
  asio::ip::address client_ip_;
  std::shared_ptr<UdpFlow> flow_;
};

void SocksReturn::Deliver(const Destination& from, std::span<const uint8_t> payload) {
  if (auto s = session_.lock()) s->SendToClient(from, payload);
}

}  // namespace

void StartSocksSession(EngineContext& ctx, const InboundInfo& info, std::unique_ptr<TcpStream> client,
                       std::string initial, std::shared_ptr<ConnectionSlot> slot) {
  std::make_shared<SocksSession>(ctx, info, std::move(client), std::move(initial), std::move(slot))->Run();
}

}  // namespace corvex
