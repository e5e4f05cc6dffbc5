#include "tun/tun_inbound.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "netstack/lwip.h"
#include "netstack/netstack.h"
#include "netstack/tcp.h"

extern "C" {
#include <lwip/tcp.h>
#include <lwip/udp.h>
}

namespace corvex::tun {

namespace asio = boost::asio;
using netstack::CoreLock;

namespace {

// Ports of the stack's listeners; flows reach them only through CaptureNat.
constexpr uint16_t kTcpPort = 1;
constexpr uint16_t kUdpPort = 1;

Endpoint4 FromLwip(const ip_addr_t* addr, uint16_t port) {
  Endpoint4 e;
  std::memcpy(e.ip.data(), &ip_2_ip4(addr)->addr, 4);
  e.port = port;
  return e;
}

asio::ip::address ToAddress(const Endpoint4& e) { return asio::ip::address_v4(e.ip); }

uint64_t ClientKey(const Endpoint4& e) {
  uint32_t ip;
  std::memcpy(&ip, e.ip.data(), 4);
  return uint64_t(e.port) << 32 | ip;
}

err_t AcceptCallback(void* arg, struct tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return ERR_VAL;
  if (!static_cast<TunInbound*>(arg)->Accept(pcb)) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  return ERR_OK;
}

void UdpCallback(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  if (!IP_IS_V4(addr)) {
    pbuf_free(p);
    return;
  }
  static_cast<TunInbound*>(arg)->Datagram(FromLwip(addr, port), p);
}

int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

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
    boost::system::error_code ec;
    for (const auto& e : resolver.resolve(h, "", ec))
      if (auto ip = IpPrefix::Parse(e.endpoint().address().to_string())) out.push_back(*ip);
  }
  return out;
}

}  // namespace

// Answers of one client's UDP flow go back through the TUN inbound.
class UdpBack : public UdpReturn {
 public:
  UdpBack(TunInbound* in, Endpoint4 client, std::shared_ptr<std::atomic<int64_t>> last)
      : in_(in), client_(client), last_(std::move(last)) {}
  void Deliver(const Destination& from, std::span<const uint8_t> payload) override {
    if (!from.ip || !from.ip->is_v4()) return;
    last_->store(Now());
    in_->Answer(client_, Endpoint4{from.ip->to_v4().to_bytes(), from.port}, payload);
  }

 private:
  TunInbound* in_;
  Endpoint4 client_;
  std::shared_ptr<std::atomic<int64_t>> last_;
};

TunInbound::TunInbound(asio::io_context& io, Dispatcher& dispatcher, TunInboundOptions options,
                       std::unique_ptr<TunDevice> device, std::unique_ptr<RouteTable> table,
                       std::vector<std::string> peer_hosts)
    : dispatcher_(dispatcher),
      options_(std::move(options)),
      device_(std::move(device)),
      strand_(asio::make_strand(io)),
      sweep_(strand_),
      table_(std::move(table)),
      peer_hosts_(std::move(peer_hosts)) {
  scratch_.resize(65536);
}

TunInbound::~TunInbound() { Close(); }

std::string TunInbound::InterfaceName() const { return device_ ? device_->Name() : ""; }

void TunInbound::SetUdpIdle(std::chrono::steady_clock::duration idle, std::chrono::steady_clock::duration sweep) {
  udp_idle_ = idle;
  sweep_every_ = sweep;
}

size_t TunInbound::UdpFlowCount() {
  std::lock_guard lock(flows_mu_);
  return flows_.size();
}

Status TunInbound::Start() {
  if (!device_) device_ = MakeTunDevice();
  std::optional<asio::ip::address_v4> host;
  for (const auto& a : options_.address) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(a.substr(0, a.find('/')), ec);
    if (!ec && ip.is_v4() && !host) host = ip.to_v4();
  }
  if (!host) return Error{"tun: an IPv4 address is required"};
  int mtu = options_.mtu == 0 || options_.mtu > 65535 ? 65535 : static_cast<int>(options_.mtu);
  if (std::string err = device_->Open({options_.interface_name, options_.address, mtu}); !err.empty()) {
    return Error{"tun: " + err};
  }
  // lwIP's own address: next to the device's, never seen outside (CaptureNat rewrites it away).
  auto stack_ip = asio::ip::address_v4(host->to_uint() + 1);
  nat_ = std::make_unique<CaptureNat>(stack_ip.to_bytes(), kTcpPort, kUdpPort);
  auto stack = netstack::Netstack::Create({stack_ip.to_string() + "/32"}, std::min(mtu, 65535),
                                          [this](std::span<const uint8_t> p) { OnStackOutput(p); });
  if (!stack) {
    Close();
    return Error{"tun: " + stack.error().message};
  }
  stack_ = std::shared_ptr<netstack::Netstack>(stack.take().release());
  if (auto st = Listen(); !st) {
    Close();
    return st;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  Sweep();
  if (auto st = InstallRoutes(); !st) {
    Close();
    return st;
  }
  return {};
}

Status TunInbound::InstallRoutes() {
  if (!options_.auto_route) return {};
  if (!table_) table_ = MakeRouteTable();
  RouteSetup setup;
  setup.ifindex = table_->InterfaceIndex(device_->Name());
  if (setup.ifindex == 0) return Error{"tun: auto_route: no interface " + device_->Name()};
  setup.strict = options_.strict_route;
  setup.bypass = Resolve(peer_hosts_);
  setup.resolvers = table_->SystemResolvers();
  routes_ = std::make_unique<AutoRoute>(std::move(table_));
  if (auto st = routes_->Install(setup); !st) return Error{"tun: " + st.error().message};
  return {};
}

void TunInbound::Sweep() {
  sweep_.expires_after(sweep_every_);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    std::vector<std::shared_ptr<UdpFlow>> idle;
    {
      std::lock_guard lock(flows_mu_);
      if (closed_) return;
      int64_t cutoff = Now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(udp_idle_).count();
      for (auto it = flows_.begin(); it != flows_.end();) {
        if (it->second.last->load() > cutoff) {
          ++it;
          continue;
        }
        idle.push_back(std::move(it->second.flow));
        it = flows_.erase(it);
      }
    }
    for (auto& f : idle)
      if (f) f->Close();
    Sweep();
  });
}

Status TunInbound::Listen() {
  CoreLock lock;
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return Error{"tun: cannot create the TCP listener"};
  tcp_bind_netif(pcb, stack_->Netif());
  // Connections of an earlier inbound of this process may still linger on the port (TIME_WAIT in the
  // one lwIP of the process); they inherit this flag, so a restart can bind again.
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP4_ADDR_ANY, kTcpPort) != ERR_OK) {
    tcp_close(pcb);
    return Error{"tun: cannot bind the TCP listener"};
  }
  listener_ = tcp_listen_with_backlog(pcb, 255);
  if (!listener_) {
    tcp_close(pcb);
    return Error{"tun: cannot listen"};
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, AcceptCallback);
  udp_ = udp_new_ip_type(IPADDR_TYPE_V4);
  if (!udp_) return Error{"tun: cannot create the UDP socket"};
  udp_bind_netif(udp_, stack_->Netif());
  if (udp_bind(udp_, IP4_ADDR_ANY, kUdpPort) != ERR_OK) return Error{"tun: cannot bind the UDP socket"};
  udp_recv(udp_, UdpCallback, this);
  return {};
}

void TunInbound::ReadLoop() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    size_t n = device_->Read(buf.data(), buf.size());
    if (n == 0) return;
    std::span<uint8_t> packet(buf.data(), n);
    bool ok;
    {
      CoreLock lock;
      ok = nat_->Inbound(packet);
    }
    if (ok) stack_->Input(packet);
  }
}

void TunInbound::OnStackOutput(std::span<const uint8_t> packet) {
  if (packet.size() > scratch_.size()) return;
  std::memcpy(scratch_.data(), packet.data(), packet.size());
  std::span<uint8_t> out(scratch_.data(), packet.size());
  if (nat_->Outbound(out, udp_source_)) device_->Write(out.data(), out.size());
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

bool TunInbound::Accept(struct tcp_pcb* pcb) {
  Endpoint4 client = FromLwip(&pcb->remote_ip, pcb->remote_port);
  auto original = nat_->Original(6, client);
  if (!original) return false;
  Metadata meta = FlowMetadata(Network::kTcp, client, *original);
  auto stream = netstack::AdoptTcp(*stack_, pcb, strand_);
  asio::post(strand_, [d = &dispatcher_, meta = std::move(meta), stream = std::move(stream)]() mutable {
    d->RouteTcp(std::move(meta), std::move(stream));
  });
  return true;
}

void TunInbound::Datagram(const Endpoint4& client, struct pbuf* p) {
  auto original = nat_->Original(17, client);
  std::vector<uint8_t> payload(p->tot_len);
  pbuf_copy_partial(p, payload.data(), p->tot_len, 0);
  pbuf_free(p);
  if (!original) return;
  asio::post(strand_, [this, client, o = *original, payload = std::move(payload)]() mutable {
    HandleUdp(client, o, std::move(payload));
  });
}

void TunInbound::HandleUdp(Endpoint4 client, Endpoint4 original, std::vector<uint8_t> payload) {
  std::shared_ptr<UdpFlow> flow;
  {
    std::lock_guard lock(flows_mu_);
    if (closed_) return;
    auto& slot = flows_[ClientKey(client)];
    if (!slot.flow) {
      slot.last = std::make_shared<std::atomic<int64_t>>(Now());
      Metadata meta = FlowMetadata(Network::kUdp, client, original);
      slot.flow = dispatcher_.OpenUdp(std::move(meta), strand_, std::make_shared<UdpBack>(this, client, slot.last));
    }
    slot.last->store(Now());
    flow = slot.flow;
  }
  Destination to;
  to.ip = ToAddress(original);
  to.port = original.port;
  if (flow) flow->Send(to, payload);
}

void TunInbound::Answer(const Endpoint4& client, const Endpoint4& from, std::span<const uint8_t> payload) {
  if (payload.size() > 65507) return;
  CoreLock lock;
  if (!udp_) return;
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, payload.data(), payload.size());
  ip_addr_t dst;
  IP_SET_TYPE_VAL(dst, IPADDR_TYPE_V4);
  std::memcpy(&ip_2_ip4(&dst)->addr, client.ip.data(), 4);
  udp_source_ = from;
  udp_sendto(udp_, p, &dst, client.port);
  udp_source_.reset();
  pbuf_free(p);
}

void TunInbound::Close() {
  // Routes go first, so nothing is sent into a device that no longer answers.
  if (routes_) routes_->Remove();
  routes_.reset();
  if (device_) device_->Close();
  if (reader_.joinable()) reader_.join();
  std::map<uint64_t, Flow> flows;
  {
    std::lock_guard lock(flows_mu_);
    closed_ = true;
    flows.swap(flows_);
  }
  sweep_.cancel();
  for (auto& [key, f] : flows) {
    if (f.flow) f.flow->Close();
  }
  if (stack_) {
    {
      CoreLock lock;
      if (listener_) tcp_close(listener_);
      if (udp_) udp_remove(udp_);
      listener_ = nullptr;
      udp_ = nullptr;
    }
    stack_->Close();
  }
  device_.reset();
}

}  // namespace corvex::tun
