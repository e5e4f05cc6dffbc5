#include "tun/tun_inbound.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "engine/asio_stream.h"
#include "tun/offload.h"

namespace corvex::tun {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Datagrams up to this payload are a game's, sent into the tunnel ahead of bulk.
constexpr size_t kUrgentPayload = 512;
// A TCP super-segment of an offloading device.
constexpr size_t kReadMax = kMaxOffloadPacket;

asio::ip::address ToAddress(const Endpoint4& e) { return asio::ip::address_v4(e.ip); }

uint64_t ClientKey(const Endpoint4& e) {
  uint32_t ip;
  std::memcpy(&ip, e.ip.data(), 4);
  return uint64_t(e.port) << 32 | ip;
}

// Addresses of `hosts` (names are looked up now, before any route of ours exists).
std::vector<IpPrefix> Resolve(const std::vector<std::string>& hosts) {
  std::vector<IpPrefix> out;
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  for (const auto& h : hosts) {
    if (auto ip = IpPrefix::Parse(h)) {
      out.push_back(*ip);
      continue;
    }
    error_code ec;
    for (const auto& e : resolver.resolve(h, "", ec))
      if (auto ip = IpPrefix::Parse(e.endpoint().address().to_string())) out.push_back(*ip);
  }
  return out;
}

}  // namespace

// The session table and what hangs off its sessions. Closers of tracked flows hold it weakly, so a
// connection cut through the Clash API after the inbound has gone finds nothing to do.
struct TunInbound::Shared {
  // Forgets a tunnelled session's tracking (mu held).
  void Untrack(uint64_t id) {
    auto it = tunneled.find(id);
    if (it == tunneled.end()) return;
    it->second.tracker->Remove(it->second.track->id());
    tunneled.erase(it);
  }
  TrackedConnection* Track(uint64_t id) {
    auto it = tunneled.find(id);
    return it == tunneled.end() ? nullptr : it->second.track.get();
  }

  std::mutex mu;
  std::unique_ptr<FlowNat> nat;
  std::unordered_map<uint64_t, PacketRoute> tunneled;  // by session
  bool closed = false;
};

// What one reader thread needs of its own: the packet it reads and room for cutting it.
struct TunInbound::Reader {
  size_t queue = 0;
  std::vector<uint8_t> packet = std::vector<uint8_t>(kReadMax);
  std::vector<uint8_t> segments = std::vector<uint8_t>(kMaxSegments * 1600);
  std::array<std::span<uint8_t>, kMaxSegments> views;
  std::array<size_t, kMaxSegments> sizes{};
};

// Answers of one app socket's UDP flow go back into the device as packets built here.
class TunInbound::UdpBack : public UdpReturn {
 public:
  UdpBack(TunDevice* device, size_t queue, Endpoint4 client, std::shared_ptr<FlowActivity> activity)
      : device_(device), queue_(queue), client_(client), activity_(std::move(activity)) {}
  void Deliver(const Destination& from, std::span<const uint8_t> payload) override {
    if (!from.ip || !from.ip->is_v4()) return;
    activity_->Touch();
    thread_local std::vector<uint8_t> buf(kReadMax);
    size_t n = BuildUdp4(Endpoint4{from.ip->to_v4().to_bytes(), from.port}, client_, payload, buf);
    if (n) device_->WriteQueue(queue_, buf.data(), n, Offload{});
  }

 private:
  TunDevice* device_;
  size_t queue_;
  Endpoint4 client_;
  std::shared_ptr<FlowActivity> activity_;
};

TunInbound::TunInbound(asio::io_context& io, Dispatcher& dispatcher, TunInboundOptions options,
                       std::unique_ptr<TunDevice> device, std::unique_ptr<RouteTable> table,
                       std::vector<std::string> peer_hosts, PacketTunnel* tunnel)
    : io_(io),
      dispatcher_(dispatcher),
      options_(std::move(options)),
      device_(std::move(device)),
      tunnel_(tunnel),
      shared_(std::make_shared<Shared>()),
      strand_(asio::make_strand(io)),
      acceptor_(strand_),
      sweep_(strand_),
      pause_(strand_),
      table_(std::move(table)),
      peer_hosts_(std::move(peer_hosts)) {}

TunInbound::~TunInbound() { Close(); }

std::string TunInbound::InterfaceName() const { return device_ ? device_->Name() : ""; }

void TunInbound::SetUdpIdle(std::chrono::steady_clock::duration idle, std::chrono::steady_clock::duration sweep) {
  udp_idle_ = idle;
  sweep_every_ = sweep;
}

size_t TunInbound::UdpFlowCount() { return flows_ ? flows_->Size() : 0; }

size_t TunInbound::SessionCount() {
  std::lock_guard lock(shared_->mu);
  return shared_->nat ? shared_->nat->Size() : 0;
}

Status TunInbound::Start() {
  if (!device_) device_ = MakeTunDevice();
  std::optional<asio::ip::address_v4> host;
  for (const auto& a : options_.address) {
    error_code ec;
    auto ip = asio::ip::make_address(a.substr(0, a.find('/')), ec);
    if (!ec && ip.is_v4() && !host) host = ip.to_v4();
  }
  if (!host) return Error{"tun: an IPv4 address is required"};
  int mtu = options_.mtu == 0 || options_.mtu > 65535 ? 65535 : static_cast<int>(options_.mtu);
  TunConfig config{options_.interface_name, options_.address, mtu};
  // The system hands over and takes TCP super-segments: one read and one write per 64 KiB of a download.
  config.offload = true;
  config.queues = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxQueues));
  if (std::string err = device_->Open(config); !err.empty()) return Error{"tun: " + err};
  if (auto st = Listen(*host); !st) {
    Close();
    return st;
  }
  NatConfig nat;
  nat.host = host->to_bytes();
  // Redirected connections seem to come from the device's next address, never seen outside.
  nat.peer = peer_ = asio::ip::address_v4(host->to_uint() + 1).to_bytes();
  nat.listen_port = acceptor_.local_endpoint().port();
  nat.udp_idle = std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(udp_idle_));
  if (tunnel_ && tunnel_->Address4()) {
    nat.tunnel = tunnel_->Address4();
    nat.tunnel_mss = static_cast<uint16_t>(std::max(tunnel_->PacketMtu() - 40, 536));
  }
  shared_->nat = std::make_unique<FlowNat>(nat, [] { return std::chrono::steady_clock::now(); });
  flows_ = std::make_unique<UdpFlowTable<uint64_t>>(udp_idle_, kMaxUdpFlows);
  if (nat.tunnel) {
    tunnel_->SetTap([this](std::span<uint8_t> p) { return FromTunnel(p); });
    tap_set_ = true;
  }
  for (size_t q = 0; q < device_->Queues(); ++q) readers_.emplace_back([this, q] { ReadLoop(q); });
  asio::post(strand_, [this] { Accept(); });
  asio::post(strand_, [this] { Sweep(); });
  if (auto st = InstallRoutes(); !st) {
    Close();
    return st;
  }
  return {};
}

Status TunInbound::Listen(const asio::ip::address_v4& host) {
  error_code ec;
  device_->InDeviceNamespace([&] { acceptor_.open(asio::ip::tcp::v4(), ec); });
  if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind({host, 0}, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"tun: listen on " + host.to_string() + ": " + ec.message()};
  return {};
}

Status TunInbound::InstallRoutes() {
  if (!options_.auto_route) return {};
  if (!table_) table_ = MakeRouteTable();
  RouteSetup setup;
  // The index and the system resolvers are read through table_ before it is moved into AutoRoute,
  // which leaves table_ empty.
  setup.ifindex = table_->InterfaceIndex(device_->Name());
  if (setup.ifindex == 0) return Error{"tun: auto_route: no interface " + device_->Name()};
  setup.strict = options_.strict_route;
  setup.bypass = Resolve(peer_hosts_);
  // Read before Install, while the system's own setup is still untouched by these routes.
  setup.resolvers = table_->SystemResolvers();
  routes_ = std::make_unique<AutoRoute>(std::move(table_));
  if (auto st = routes_->Install(setup); !st) return Error{"tun: " + st.error().message};
  return {};
}

void TunInbound::Sweep() {
  sweep_.expires_after(sweep_every_);
  sweep_.async_wait([this](error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->closed) return;
      for (uint64_t id : shared_->nat->Expire()) shared_->Untrack(id);
    }
    flows_->Sweep();
    Sweep();
  });
}

void TunInbound::ReadLoop(size_t queue) {
  auto r = std::make_unique<Reader>();
  r->queue = queue;
  for (;;) {
    Offload off;
    size_t n = device_->ReadQueue(queue, r->packet.data(), r->packet.size(), &off);
    if (n == 0) return;
    FromDevice(*r, std::span<uint8_t>(r->packet.data(), n), off);
  }
}

// Queue 0 is kept for datagrams of tunnel flows (a game's), so they never wait in a queue behind a
// download's segments; every other flow goes to one of the rest by its addresses and ports.
size_t TunInbound::QueueOf(const FlowKey& key, bool game) const {
  size_t n = device_->Queues();
  if (n == 1 || game) return 0;
  uint32_t a, b;
  std::memcpy(&a, key.src.ip.data(), 4);
  std::memcpy(&b, key.dst.ip.data(), 4);
  uint64_t h = (uint64_t(a ^ b) << 16 | uint64_t(key.src.port ^ key.dst.port)) * 0x9E3779B97F4A7C15ull;
  return 1 + static_cast<size_t>(h >> 32) % (n - 1);
}

void TunInbound::FromDevice(Reader& r, std::span<uint8_t> packet, const Offload& off) {
  FlowNat::Outcome o;
  for (bool opened = false;; opened = true) {
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->nat) return;
      o = shared_->nat->FromDevice(packet, off.needs_csum);
      if (o.verdict == FlowNat::Verdict::kToTunnel)
        if (auto* t = shared_->Track(o.session)) t->AddUpload(o.payload);
    }
    if (o.verdict != FlowNat::Verdict::kUnknown || opened) break;
    if (!OpenFlow(o, packet)) return Refuse(r.queue, packet);
  }
  switch (o.verdict) {
    case FlowNat::Verdict::kToDevice:
      device_->WriteQueue(QueueOf(o.key, false), packet.data(), packet.size(), off);
      break;
    case FlowNat::Verdict::kToTunnel:
      ToTunnel(r, packet, off, o);
      break;
    case FlowNat::Verdict::kDatagram:
      Datagram(o, packet);
      break;
    case FlowNat::Verdict::kDrop:
    case FlowNat::Verdict::kUnknown:
      Refuse(r.queue, packet);
      break;
  }
}

// Decides a new flow on its first packet: into the tunnel as packets when the rules say so at once,
// else TCP to our listener and UDP to the engine as datagrams.
bool TunInbound::OpenFlow(const FlowNat::Outcome& first, std::span<const uint8_t> packet) {
  const FlowKey& key = first.key;
  bool udp = key.protocol == kUdp;
  Metadata meta = FlowMetadata(udp ? Network::kUdp : Network::kTcp, key.src, key.dst);
  std::span<const uint8_t> payload;
  if (udp) payload = packet.subspan(first.payload_offset, first.payload);
  PacketRoute route;
  // A TCP flow without a tunnel to go to is decided after its accept, with its first bytes.
  if (udp || tap_set_) route = dispatcher_.PrerouteFlow(meta, payload);
  if (route.tunnel && (route.tunnel != tunnel_ || !tap_set_)) {
    route.tracker->Remove(route.track->id());
    route = {};
  }
  std::lock_guard lock(shared_->mu);
  auto& s = *shared_;
  if (s.closed) return false;
  if (route.tunnel) {
    if (uint64_t id = s.nat->Open(key, FlowPath::kTunnel)) {
      route.track->SetCloser([weak = std::weak_ptr<Shared>(shared_), id] {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->mu);
        if (s->nat) s->nat->Close(id);
        s->Untrack(id);
      });
      s.tunneled.emplace(id, std::move(route));
      return true;
    }
    route.tracker->Remove(route.track->id());
  }
  if (!udp) return s.nat->Open(key, FlowPath::kRedirect) != 0;
  Executor ex = asio::make_strand(io_);
  auto flow = flows_->Get(ClientKey(key.src), ex, [&](const std::shared_ptr<FlowActivity>& a) {
    return dispatcher_.OpenUdp(std::move(meta), ex,
                               std::make_shared<UdpBack>(device_.get(), QueueOf(key, false), key.src, a));
  });
  if (!flow) return false;
  return s.nat->Open(key, FlowPath::kDatagram) != 0;
}

void TunInbound::ToTunnel(Reader& r, std::span<uint8_t> packet, const Offload& off, const FlowNat::Outcome& o) {
  bool urgent = o.key.protocol == kUdp && o.payload <= kUrgentPayload;
  if (off.gso == Offload::Gso::kNone) {
    if (off.needs_csum && !CompleteChecksum(packet, off)) return;
    return tunnel_->SendPacket(packet, urgent);
  }
  // A super-segment of an offloading device: cut into packets the tunnel carries (the MSS clamp keeps
  // them below its MTU already; the bound is for a flow that began before the clamp could act).
  Offload cut = off;
  int room = tunnel_->PacketMtu() - off.hdr_len;
  if (room <= 0) return;
  cut.gso_size = static_cast<uint16_t>(std::min<int>(off.gso_size, room));
  size_t stride = size_t(off.hdr_len) + cut.gso_size;
  size_t count = (packet.size() - off.hdr_len + cut.gso_size - 1) / cut.gso_size;
  if (count > kMaxSegments || count * stride > r.segments.size()) return;
  for (size_t i = 0; i < count; ++i) r.views[i] = std::span<uint8_t>(r.segments.data() + i * stride, stride);
  size_t n = SplitSegments(packet, cut, std::span(r.views.data(), count), std::span(r.sizes.data(), count));
  for (size_t i = 0; i < n; ++i) tunnel_->SendPacket(std::span(r.views[i].data(), r.sizes[i]), false);
}

bool TunInbound::FromTunnel(std::span<uint8_t> packet) {
  FlowNat::Outcome o;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->nat) return false;
    o = shared_->nat->FromTunnel(packet);
    if (o.verdict != FlowNat::Verdict::kToDevice) return false;
    if (auto* t = shared_->Track(o.session)) t->AddDownload(o.payload);
  }
  device_->WriteQueue(QueueOf(o.key, o.key.protocol == kUdp), packet.data(), packet.size(), Offload{});
  return true;
}

void TunInbound::Datagram(const FlowNat::Outcome& o, std::span<const uint8_t> packet) {
  auto flow = flows_->Get(ClientKey(o.key.src), {}, [](const auto&) { return nullptr; });
  if (!flow) return;
  Destination to;
  to.ip = ToAddress(o.key.dst);
  to.port = o.key.dst.port;
  auto first = packet.begin() + static_cast<std::ptrdiff_t>(o.payload_offset);
  asio::post(flow->ex, [flow = std::move(flow->flow), to = std::move(to),
                        payload = std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(o.payload))] {
    flow->Send(to, payload);
  });
}

// A TCP packet that belongs to no flow (one that ended, or the table had no room) gets a reset, so the
// program learns at once instead of retrying into silence.
void TunInbound::Refuse(size_t queue, std::span<const uint8_t> packet) {
  uint8_t rst[64];
  if (size_t n = BuildTcpReset(packet, rst)) device_->WriteQueue(queue, rst, n, Offload{});
}

void TunInbound::Accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      Accepted(std::move(socket));
      return Accept();
    }
    // Out of descriptors and the like: wait a moment rather than spin on the accept.
    pause_.expires_after(std::chrono::milliseconds(100));
    pause_.async_wait([this](error_code wec) {
      if (!wec && acceptor_.is_open()) Accept();
    });
  });
}

void TunInbound::Accepted(asio::ip::tcp::socket socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec || !remote.address().is_v4()) return;
  std::optional<FlowKey> key;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed || !shared_->nat) return;
    key = shared_->nat->Redirected(remote.port());
  }
  // Only the translator's connections: a program dialling our listener itself gets nothing.
  if (!key || remote.address().to_v4().to_bytes() != peer_) return;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  Metadata meta = FlowMetadata(Network::kTcp, key->src, key->dst);
  auto stream = live_.Hold(std::make_unique<TcpStream>(std::move(socket)));
  Executor ex = stream->executor();
  asio::post(ex, [d = &dispatcher_, meta = std::move(meta), stream = std::move(stream)]() mutable {
    d->RouteTcp(std::move(meta), std::move(stream));
  });
}

// What the router and the tracker see of a captured flow: the app's address and the one it dialled.
Metadata TunInbound::FlowMetadata(Network network, const Endpoint4& client, const Endpoint4& original) const {
  Metadata meta;
  meta.inbound = options_.tag;
  meta.inbound_type = "tun";
  meta.network = network;
  meta.type = "Tun";
  meta.source_ip = ToAddress(client);
  meta.source_port = client.port;
  meta.destination.ip = ToAddress(original);
  meta.destination.port = original.port;
  // The program's own socket is connected to the original destination: the owner lookup's 5-tuple.
  meta.peer_ip = ToAddress(original);
  meta.peer_port = original.port;
  return meta;
}

void TunInbound::Close() {
  // Routes go first, so nothing is sent into a device that no longer answers.
  if (routes_) routes_->Remove();
  routes_.reset();
  if (device_) device_->Close();
  for (auto& t : readers_)
    if (t.joinable()) t.join();
  readers_.clear();
  if (tap_set_) tunnel_->SetTap({});
  tap_set_ = false;
  error_code ignore;
  acceptor_.close(ignore);
  sweep_.cancel();
  pause_.cancel();
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    while (!shared_->tunneled.empty()) shared_->Untrack(shared_->tunneled.begin()->first);
  }
  if (flows_) flows_->CloseAll();
}

}  // namespace corvex::tun
