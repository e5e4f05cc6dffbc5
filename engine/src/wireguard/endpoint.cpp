#include "wireguard/endpoint.h"

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "netstack/netstack.h"
#include "wireguard/udp_bind.h"

namespace corvex::wg {

namespace asio = boost::asio;

namespace {

// Decrypted packets go to the lwIP interface; the interface is kept alive by this sink.
class StackSink : public PacketSink {
 public:
  explicit StackSink(std::shared_ptr<netstack::Netstack> stack) : stack_(std::move(stack)) {}
  void Deliver(Bytes packet) override { stack_->Input(packet); }

 private:
  std::shared_ptr<netstack::Netstack> stack_;
};

Result<std::optional<UdpEndpoint>> ResolvePeer(asio::io_context& io, const WireGuardPeerOptions& peer) {
  if (peer.address.empty()) return std::optional<UdpEndpoint>();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(peer.address, ec);
  if (!ec) return std::optional<UdpEndpoint>(UdpEndpoint(ip, peer.port));
  asio::ip::udp::resolver resolver(io);
  auto results = resolver.resolve(peer.address, std::to_string(peer.port), ec);
  if (ec || results.empty()) {
    return Error::Make("wireguard: cannot resolve peer {}: {}", peer.address, ec ? ec.message() : "no address");
  }
  return std::optional<UdpEndpoint>(results.begin()->endpoint());
}

}  // namespace

WireGuardEndpoint::WireGuardEndpoint(asio::io_context& io, Logger log, WireGuardEndpointOptions options)
    : io_(io), log_(std::move(log)), options_(std::move(options)) {}

WireGuardEndpoint::~WireGuardEndpoint() {
  Close();
  Wipe(options_.private_key.data(), options_.private_key.size());
}

Result<DeviceConfig> WireGuardEndpoint::BuildConfig() {
  DeviceConfig config;
  auto key = KeyFromBase64(options_.private_key);
  if (!key) return Error{"wireguard: private_key is not a Base64 key of 32 bytes"};
  config.private_key = *key;
  config.mtu = static_cast<int>(options_.mtu);
  for (const auto& p : options_.peers) {
    PeerConfig peer;
    auto pub = KeyFromBase64(p.public_key);
    if (!pub) return Error::Make("wireguard: peer public_key {} is not a Base64 key of 32 bytes", p.public_key);
    peer.public_key = *pub;
    if (!p.pre_shared_key.empty()) {
      auto psk = KeyFromBase64(p.pre_shared_key);
      if (!psk) return Error{"wireguard: peer pre_shared_key is not a Base64 key of 32 bytes"};
      peer.preshared_key = *psk;
    }
    for (const auto& a : p.allowed_ips) {
      auto prefix = Prefix::Parse(a);
      if (!prefix) return Error::Make("wireguard: bad allowed_ips entry {}", a);
      peer.allowed_ips.push_back(*prefix);
    }
    auto endpoint = ResolvePeer(io_, p);
    if (!endpoint) return endpoint.error();
    peer.endpoint = *endpoint;
    peer.persistent_keepalive = std::chrono::seconds(p.persistent_keepalive_interval);
    config.peers.push_back(std::move(peer));
  }
  return config;
}

Status WireGuardEndpoint::Start() {
  if (options_.mtu < 576 || options_.mtu > 65535) return Error::Make("wireguard: bad mtu {}", options_.mtu);
  auto config = BuildConfig();
  if (!config) return config.error();
  // The device is safe on any thread: lwIP's packets are sealed and sent outside its core lock.
  auto stack = netstack::Netstack::Create(
      options_.address, static_cast<int>(options_.mtu),
      [this](std::span<const uint8_t> p) {
        if (Device* d = out_device_.load()) d->SendPacket(p);
      },
      netstack::Netstack::OutputThreads::kAny);
  if (!stack) return Error{"wireguard: " + stack.error().message};
  stack_ = std::shared_ptr<netstack::Netstack>(stack.take().release());
  bind_ = std::make_unique<UdpBind>(io_.get_executor());
  if (auto st = bind_->Open(options_.listen_port, protect_); !st) {
    Close();
    return st;
  }
  sink_ = std::make_unique<StackSink>(stack_);
  device_ = std::make_shared<Device>(config.take(), *bind_, *sink_, clock_);
  out_device_ = device_.get();
  bind_->Run(device_);
  device_->Up();
  if (log_) {
    log_(fmt::format("endpoint/wireguard[{}]: started on UDP port {} with {} peer(s)", options_.tag, bind_->LocalPort(),
                     device_->PeerCount()));
  }
  return {};
}

void WireGuardEndpoint::Close() {
  if (stack_) stack_->Close();
  if (bind_) bind_->Close();
  if (device_) device_->Down();
}

uint16_t WireGuardEndpoint::LocalPort() const { return bind_ ? bind_->LocalPort() : 0; }

void WireGuardEndpoint::DialTcp(const Destination& dest, Executor ex, DialHandler handler) {
  if (!stack_ || stack_->IsClosed()) {
    asio::post(ex, [h = std::move(handler)] { h(asio::error::operation_aborted, nullptr); });
    return;
  }
  stack_->DialTcp(dest, std::move(ex), std::move(handler));
}

Result<std::unique_ptr<PacketConn>> WireGuardEndpoint::ListenUdp(Executor ex) {
  if (!stack_) return Error{"wireguard endpoint is not started"};
  return stack_->ListenUdp(std::move(ex));
}

}  // namespace corvex::wg
