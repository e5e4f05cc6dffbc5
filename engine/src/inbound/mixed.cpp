#include "inbound/mixed.h"

#include <boost/asio/steady_timer.hpp>

#include "engine/asio_stream.h"
#include "inbound/listener.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr int kMaxConnections = 8192;
// Connections whose handshake (first byte, SOCKS5 greeting and request, HTTP request head) still runs:
// a cap of their own, far below kMaxConnections, and a short deadline for each step.
constexpr int kMaxHandshakes = 1024;
constexpr auto kFirstByteTimeout = std::chrono::seconds(10);
constexpr size_t kFirstRead = 512;

class MixedInbound : public Inbound {
 public:
  // The listen option must already be a valid address literal, since this make_address overload
  // throws on anything else.
  MixedInbound(EngineContext& ctx, const MixedInboundOptions& o)
      : ctx_(ctx),
        options_(o),
        info_{o.tag, "mixed", asio::ip::make_address(o.listen)},
        listener_(ctx, "inbound/mixed[" + o.tag + "]", kMaxConnections,
                  [this](asio::ip::tcp::socket s, std::shared_ptr<ConnectionSlot> slot) {
                    OnAccept(std::move(s), std::move(slot));
                  }) {}
  const std::string& Tag() const override { return options_.tag; }
  std::string Kind() const override { return "mixed"; }
  Status Start() override {
    auto st = listener_.Listen(options_.listen, options_.listen_port);
    if (st)
      ctx_.log().Logf(LogLevel::kInfo, "inbound/mixed[{}]: tcp server started at {}:{}", options_.tag, options_.listen,
                      listener_.port());
    return st;
  }
  void Close() override { listener_.Close(); }

 private:
  // Reads the first bytes under a deadline, then hands over to the protocol the first one announces.
  // A client's greeting or request head usually arrives whole, so the session starts with it instead
  // of asking the socket again. The connection's first steps share one allocation. Over the handshake
  // cap the connection is closed at once.
  struct Opening {
    Opening(EngineContext& c, const InboundInfo& i, asio::ip::tcp::socket s)
        : ctx(c), info(i), client(std::make_unique<TcpStream>(std::move(s))), timer(client->executor()) {}
    EngineContext& ctx;
    InboundInfo info;  // a copy: nothing of the connection calls back into the inbound object
    std::unique_ptr<TcpStream> client;
    asio::steady_timer timer;
    std::array<char, kFirstRead> first;
  };

  void OnAccept(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSlot> slot) {
    if (!slot->BeginHandshake(handshakes_, kMaxHandshakes)) return;
    auto open = std::make_shared<Opening>(ctx_, info_, std::move(socket));
    open->timer.expires_after(kFirstByteTimeout);
    open->timer.async_wait([open](error_code ec) {
      if (!ec && open->client) open->client->Close();
    });
    open->client->AsyncReadSome(asio::buffer(open->first), [open, slot](error_code ec, size_t n) mutable {
      open->timer.cancel();
      auto client = std::move(open->client);
      if (ec || n == 0) return;
      std::string initial(open->first.data(), n);
      if (initial[0] == 5)
        StartSocksSession(open->ctx, open->info, std::move(client), std::move(initial), std::move(slot));
      else
        StartHttpSession(open->ctx, open->info, std::move(client), std::move(initial), std::move(slot));
    });
  }

  EngineContext& ctx_;
  MixedInboundOptions options_;
  InboundInfo info_;
  TcpListener listener_;
  std::shared_ptr<std::atomic<int>> handshakes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

// An endpoint that cannot be read, for instance because the client has already gone, leaves its
// fields at their defaults. The client's end goes into the source fields, while peer_ip and
// peer_port take the local end of the socket.
Metadata ClientMetadata(const InboundInfo& info, const asio::ip::tcp::socket& socket, const char* type) {
  Metadata m;
  m.inbound = info.tag;
  m.inbound_type = info.kind;
  m.type = type;
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    m.source_ip = Unmap(peer.address());
    m.source_port = peer.port();
  }
  auto local = socket.local_endpoint(ec);
  if (!ec) {
    m.peer_ip = Unmap(local.address());
    m.peer_port = local.port();
  }
  return m;
}

KindConstructor<Inbound> MixedInboundConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<Inbound>> {
    // The cast is unchecked, so this constructor must be registered for the kind whose options are
    // MixedInboundOptions.
    return std::unique_ptr<Inbound>(new MixedInbound(ctx, static_cast<const MixedInboundOptions&>(o)));
  };
}

}  // namespace corvex
