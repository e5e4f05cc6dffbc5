#include "inbound/direct_inbound.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>

#include "engine/asio_stream.h"
#include "engine/udp_flow_table.h"
#include "inbound/listener.h"
#include "inbound/mixed.h"
#include "options/netaddr.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr int kMaxConnections = 8192;
constexpr auto kUdpIdle = std::chrono::seconds(60);
constexpr size_t kMaxUdpClients = 4096;

// The UDP side: one flow per client address, ended after a minute without traffic either way.
class UdpForwarder : public std::enable_shared_from_this<UdpForwarder> {
 public:
  UdpForwarder(EngineContext& ctx, InboundInfo info, Destination target)
      : ctx_(ctx),
        info_(std::move(info)),
        target_(std::move(target)),
        strand_(asio::make_strand(ctx.io())),
        socket_(strand_),
        sweep_(strand_),
        clients_(kUdpIdle, kMaxUdpClients) {}

  Status Listen(const asio::ip::udp::endpoint& ep) {
    error_code ec;
    socket_.open(ep.protocol(), ec);
    if (!ec) socket_.bind(ep, ec);
    if (ec)
      return Error{"listen udp " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " + ec.message()};
    // Posted so that both loops begin on the strand. shared_from_this needs the object to be owned
    // by a shared_ptr before Listen is called.
    asio::post(strand_, [self = shared_from_this()] {
      self->Receive();
      self->Sweep();
    });
    return {};
  }

  void Close() {
    closed_ = true;
    error_code ignore;
    socket_.close(ignore);
    sweep_.cancel();
    clients_.CloseAll();
  }

  void Reply(const asio::ip::udp::endpoint& to, std::span<const uint8_t> payload) {
    if (closed_) return;
    auto data = std::make_shared<std::vector<uint8_t>>(payload.begin(), payload.end());
    socket_.async_send_to(asio::buffer(*data), to, [data](error_code, size_t) {});
  }

 private:
  class Return : public UdpReturn {
   public:
    Return(std::weak_ptr<UdpForwarder> f, asio::ip::udp::endpoint to, std::shared_ptr<FlowActivity> activity)
        : f_(std::move(f)), to_(to), activity_(std::move(activity)) {}
    void Deliver(const Destination&, std::span<const uint8_t> payload) override {
      activity_->Touch();
      if (auto f = f_.lock()) f->Reply(to_, payload);
    }

   private:
    std::weak_ptr<UdpForwarder> f_;
    asio::ip::udp::endpoint to_;
    std::shared_ptr<FlowActivity> activity_;
  };

  void Receive() {
    auto self = shared_from_this();
    // Larger than any UDP payload, so no datagram is truncated. One receive is pending at a time,
    // which lets buf_ and from_ be reused.
    buf_.resize(65536);
    socket_.async_receive_from(asio::buffer(buf_), from_, [self](error_code ec, size_t n) {
      if (self->closed_ || ec == asio::error::operation_aborted) return;
      // Any error but an abort costs only this round, so trouble with one client does not end
      // reception for the others.
      if (!ec) self->OnDatagram(n);
      self->Receive();
    });
  }

  void OnDatagram(size_t n) {
    auto client = clients_.Get(from_, strand_, [this](const std::shared_ptr<FlowActivity>& activity) {
      Metadata meta;
      meta.inbound = info_.tag;
      meta.inbound_type = "direct";
      meta.type = "Direct";
      meta.network = Network::kUdp;
      meta.source_ip = Unmap(from_.address());
      meta.source_port = from_.port();
      meta.destination = target_;
      return ctx_.dispatcher().OpenUdp(meta, strand_, std::make_shared<Return>(weak_from_this(), from_, activity));
    });
    if (client) client->flow->Send(target_, {buf_.data(), n});
  }

  void Sweep() {
    auto self = shared_from_this();
    sweep_.expires_after(std::chrono::seconds(10));
    sweep_.async_wait([self](error_code ec) {
      if (ec || self->closed_) return;
      self->clients_.Sweep();
      self->Sweep();
    });
  }

  EngineContext& ctx_;
  InboundInfo info_;
  Destination target_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer sweep_;
  std::vector<uint8_t> buf_;
  asio::ip::udp::endpoint from_;
  UdpFlowTable<asio::ip::udp::endpoint> clients_;
  bool closed_ = false;
};

class DirectInbound : public Inbound {
 public:
  // make_address throws on bad text, so o.listen must already be a valid IP literal.
  DirectInbound(EngineContext& ctx, const DirectInboundOptions& o)
      : ctx_(ctx), o_(o), info_{o.tag, "direct", asio::ip::make_address(o.listen)} {
    target_.port = o.override_port ? o.override_port : o.listen_port;
    // Text that does not parse as an IP is taken as a domain name and left for later resolution.
    if (auto ip = ParseIp(o.override_address))
      target_.ip = *ip;
    else
      target_.host = o.override_address;
  }
  const std::string& Tag() const override { return o_.tag; }
  std::string Kind() const override { return "direct"; }

  Status Start() override {
    // Both tests are negative: "udp" skips TCP, "tcp" skips UDP, and any other value opens both.
    if (o_.network != "udp") {
      listener_ = std::make_unique<TcpListener>(ctx_, "inbound/direct[" + o_.tag + "]", kMaxConnections,
                                                [this](asio::ip::tcp::socket s, std::shared_ptr<ConnectionSlot> slot) {
                                                  OnAccept(std::move(s), std::move(slot));
                                                });
      if (auto st = listener_->Listen(o_.listen, o_.listen_port); !st) return st;
    }
    if (o_.network != "tcp") {
      udp_ = std::make_shared<UdpForwarder>(ctx_, info_, target_);
      // TCP starts first so that UDP binds the port the listener reports, which matters when
      // listen_port is 0 and the system picks one.
      uint16_t port = listener_ ? listener_->port() : o_.listen_port;
      if (auto st = udp_->Listen(asio::ip::udp::endpoint(info_.listen, port)); !st) return st;
    }
    return {};
  }

  void Close() override {
    if (listener_) listener_->Close();
    if (udp_) udp_->Close();
  }

 private:
  void OnAccept(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSlot> slot) {
    Metadata meta = ClientMetadata(info_, socket, "Direct");
    meta.destination = target_;
    // The slot travels with the stream instead of ending with this call, so the connection can
    // count against kMaxConnections while it lasts.
    ctx_.dispatcher().RouteTcp(meta, HoldSlot(std::make_unique<TcpStream>(std::move(socket)), std::move(slot)));
  }

  EngineContext& ctx_;
  DirectInboundOptions o_;
  InboundInfo info_;
  Destination target_;
  std::unique_ptr<TcpListener> listener_;
  std::shared_ptr<UdpForwarder> udp_;
};

}  // namespace

KindConstructor<Inbound> DirectInboundConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<Inbound>> {
    // The cast is unchecked: this constructor must only be registered for DirectInboundOptions.
    return std::unique_ptr<Inbound>(new DirectInbound(ctx, static_cast<const DirectInboundOptions&>(o)));
  };
}

}  // namespace corvex
