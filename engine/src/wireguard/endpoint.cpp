#include "wireguard/endpoint.h"

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <shared_mutex>

#include "netstack/netstack.h"
#include "wireguard/crypto_pool.h"
#include "wireguard/send_stage.h"
#include "wireguard/udp_bind.h"

namespace corvex::wg {

namespace asio = boost::asio;

namespace {

// A small UDP datagram, which lwIP's output sends at once instead of queueing it behind bulk.
bool SmallUdp(std::span<const uint8_t> p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return false;
  return p.size() - (p[0] & 0x0f) * 4u <= 8 + 512;
}

}  // namespace

// Decrypted packets for the endpoint's IPv4 address go to the tap first, the rest and what the tap
// declines to the lwIP interface (kept alive by this sink). The shared lock is what SetTap waits for.
class TapSink : public PacketSink {
 public:
  // Before any packet arrives (Start): where the packets go.
  void Attach(std::shared_ptr<netstack::Netstack> stack, std::optional<std::array<uint8_t, 4>> address) {
    stack_ = std::move(stack);
    address_ = address;
  }

  void Deliver(MutBytes packet) override {
    if (address_ && packet.size() >= 20 && (packet[0] >> 4) == 4 &&
        std::equal(address_->begin(), address_->end(), packet.begin() + 16)) {
      std::shared_lock lock(mu_);
      if (tap_ && tap_(packet)) return;
    }
    stack_->Input(packet);
  }

  void Set(PacketTunnel::Tap tap) {
    PacketTunnel::Tap old;
    {
      std::unique_lock lock(mu_);
      old = std::exchange(tap_, std::move(tap));
    }
    // The old tap (and what it captured) is released outside the lock.
  }

 private:
  std::shared_ptr<netstack::Netstack> stack_;
  std::optional<std::array<uint8_t, 4>> address_;
  std::shared_mutex mu_;
  PacketTunnel::Tap tap_;
};

namespace {

// An empty address is a success without an endpoint: the device learns it from the peer's first
// authenticated datagram. A literal IP skips DNS; a name is resolved synchronously, which blocks
// the caller, and the first result is used.
Result<std::optional<UdpEndpoint>> ResolvePeer(asio::io_context& io, const WireGuardPeerOptions& peer) {
  if (peer.address.empty()) return std::optional<UdpEndpoint>();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(peer.address, ec);
  if (!ec) return std::optional<UdpEndpoint>(UdpEndpoint(ip, peer.port));
  asio::ip::udp::resolver resolver(io);
  auto results = resolver.resolve(peer.address, std::to_string(peer.port), ec);
  if (ec || results.empty()) {
    // An empty result list can come without an error code, hence the second text.
    return Error::Make("wireguard: cannot resolve peer {}: {}", peer.address, ec ? ec.message() : "no address");
  }
  return std::optional<UdpEndpoint>(results.begin()->endpoint());
}

std::optional<std::array<uint8_t, 4>> FirstIpv4(const std::vector<std::string>& prefixes) {
  for (const auto& text : prefixes) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(text.substr(0, text.find('/')), ec);
    if (!ec && ip.is_v4()) return ip.to_v4().to_bytes();
  }
  return std::nullopt;
}

}  // namespace

WireGuardEndpoint::WireGuardEndpoint(asio::io_context& io, Logger log, WireGuardEndpointOptions options)
    : io_(io), log_(std::move(log)), options_(std::move(options)), sink_(std::make_unique<TapSink>()) {}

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
      auto prefix = IpPrefix::Parse(a);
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
  // The packet path is safe on any thread: lwIP's packets are sealed and sent outside its core lock.
  auto stack = netstack::Netstack::Create(
      options_.address, static_cast<int>(options_.mtu),
      [this](std::span<const uint8_t> p) { SendPacket(p, SmallUdp(p)); }, netstack::Netstack::OutputThreads::kAny);
  if (!stack) return Error{"wireguard: " + stack.error().message};
  stack_ = std::shared_ptr<netstack::Netstack>(stack.take().release());
  bind_ = std::make_unique<UdpBind>(io_.get_executor());
  if (auto st = bind_->Open(options_.listen_port, protect_); !st) {
    Close();
    return st;
  }
  address4_ = FirstIpv4(options_.address);
  sink_->Attach(stack_, address4_);
  pool_ = std::make_unique<CryptoPool>(CryptoPool::HelpersForThisMachine());
  DeviceConfig dc = config.take();
  dc.pool = pool_.get();
  device_ = std::make_shared<Device>(std::move(dc), *bind_, *sink_, clock_);
  bulk_ = std::make_unique<SendStage>(
      [device = device_.get()](std::span<const std::span<const uint8_t>> packets) { device->SendPackets(packets); });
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
  out_device_ = nullptr;
  if (stack_) stack_->Close();
  if (bulk_) bulk_->Stop();
  if (bind_) bind_->Close();
  // No receive runs past UdpBind::Close; clearing the tap also waits for a call still in it.
  sink_->Set(nullptr);
  if (device_) device_->Down();
}

std::optional<std::array<uint8_t, 4>> WireGuardEndpoint::Address4() const {
  return out_device_.load() ? address4_ : std::nullopt;
}

void WireGuardEndpoint::SendPacket(std::span<const uint8_t> packet, bool urgent) {
  Device* device = out_device_.load();
  if (!device) return;
  if (urgent) {
    device->SendPacket(packet);
  } else {
    bulk_->Push(packet);
  }
}

void WireGuardEndpoint::SetTap(Tap tap) { sink_->Set(std::move(tap)); }

uint64_t WireGuardEndpoint::BulkDrops() const { return bulk_ ? bulk_->Stats().dropped : 0; }

uint16_t WireGuardEndpoint::LocalPort() const { return bind_ ? bind_->LocalPort() : 0; }

std::vector<std::string> WireGuardEndpoint::PeerHosts() const {
  std::vector<std::string> hosts;
  for (const auto& peer : options_.peers)
    if (!peer.address.empty()) hosts.push_back(peer.address);
  return hosts;
}

void WireGuardEndpoint::DialTcp(const Destination& dest, Executor ex, DialHandler handler) {
  if (!stack_ || stack_->IsClosed()) {
    // Posted rather than called directly, so the handler does not run inside DialTcp.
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
