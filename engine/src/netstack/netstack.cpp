#include "netstack/netstack.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstring>
#include <future>

#include "netstack/lwip.h"
#include "netstack/tcp.h"
#include "netstack/udp.h"

extern "C" {
#include <lwip/ip.h>
#include <lwip/ip4.h>
#include <lwip/ip6.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
}

namespace corvex::netstack {
namespace {

// Packets waiting for the tcpip thread: two full windows of full-sized segments, so a burst the window
// allows is never dropped here, while a stalled tcpip thread cannot grow the queue without bound.
constexpr size_t kMaxQueued = 2 * TCP_WND / 1280;

struct ParsedAddress {
  boost::asio::ip::address ip;
  int bits = 0;
};

Result<ParsedAddress> ParseAddress(const std::string& text) {
  auto slash = text.find('/');
  boost::system::error_code ec;
  ParsedAddress out;
  out.ip = boost::asio::ip::make_address(text.substr(0, slash), ec);
  if (ec) return Error::Make("bad interface address {}", text);
  out.bits = out.ip.is_v4() ? 32 : 128;
  if (slash != std::string::npos) {
    auto digits = std::string_view(text).substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), out.bits);
    if (err != std::errc() || end != digits.data() + digits.size() || out.bits < 0 ||
        out.bits > (out.ip.is_v4() ? 32 : 128)) {
      return Error::Make("bad interface address {}", text);
    }
  }
  return out;
}

}  // namespace

Netstack::Netstack(int mtu, Output out, OutputThreads threads)
    : mtu_(mtu), out_(std::move(out)), out_threads_(threads), netif_(new struct netif) {
  // A batch's packets leave at once on the tcpip thread, or after the batch from the outbox.
  batch_out_ = threads == OutputThreads::kAny ? Output([this](std::span<const uint8_t> p) { Hold(p); }) : out_;
  std::memset(netif_.get(), 0, sizeof(struct netif));
  scratch_.resize(65536);
}

signed char Netstack::Init(struct netif* n) {
  auto* self = static_cast<Netstack*>(n->state);
  n->name[0] = 'z';
  n->name[1] = 't';
  n->mtu = static_cast<u16_t>(self->mtu_);
  n->mtu6 = static_cast<u16_t>(self->mtu_);
  n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  n->output = [](struct netif* nn, struct pbuf* p, const ip4_addr_t*) -> err_t {
    return static_cast<Netstack*>(nn->state)->Emit(p);
  };
  n->output_ip6 = [](struct netif* nn, struct pbuf* p, const ip6_addr_t*) -> err_t {
    return static_cast<Netstack*>(nn->state)->Emit(p);
  };
  return ERR_OK;
}

Result<std::unique_ptr<Netstack>> Netstack::Create(const std::vector<std::string>& addresses, int mtu, Output out,
                                                   OutputThreads threads) {
  if (mtu < 576 || mtu > 65535) return Error::Make("bad MTU {}", mtu);
  std::unique_ptr<Netstack> self(new Netstack(mtu, std::move(out), threads));
  std::vector<ParsedAddress> parsed;
  for (const auto& a : addresses) {
    auto p = ParseAddress(a);
    if (!p) return p.error();
    parsed.push_back(*p);
    if (p->ip.is_v4()) self->v4_.push_back(p->ip.to_v4().to_bytes());
    if (p->ip.is_v6()) self->v6_.push_back(p->ip.to_v6().to_bytes());
  }
  if (parsed.empty()) return Error{"no interface address"};
  if (self->v6_.size() > LWIP_IPV6_NUM_ADDRESSES) return Error{"too many IPv6 addresses"};
  EnsureLwip();
  self->drain_msg_ = tcpip_callbackmsg_new([](void* arg) { static_cast<Netstack*>(arg)->Drain(); }, self.get());
  if (!self->drain_msg_) return Error{"cannot allocate the lwIP input message"};
  CoreLock lock;
  ip4_addr_t addr4, mask4, gw4;
  ip4_addr_set_zero(&addr4);
  ip4_addr_set_u32(&mask4, PP_HTONL(0xffffffffUL));
  ip4_addr_set_zero(&gw4);
  if (!self->v4_.empty()) std::memcpy(&addr4.addr, self->v4_[0].data(), 4);
  if (!netif_add(self->netif_.get(), &addr4, &mask4, &gw4, self.get(), &Netstack::Init, tcpip_input)) {
    return Error{"cannot add the lwIP interface"};
  }
  self->added_ = true;
  for (const auto& p : parsed) {
    if (!p.ip.is_v6()) continue;
    ip_addr_t a = ToLwip(p.ip);
    s8_t index = -1;
    if (netif_add_ip6_address(self->netif_.get(), ip_2_ip6(&a), &index) != ERR_OK) {
      return Error::Make("cannot add address {}", p.ip.to_string());
    }
    netif_ip6_addr_set_state(self->netif_.get(), index, IP6_ADDR_PREFERRED);
  }
  netif_set_up(self->netif_.get());
  netif_set_link_up(self->netif_.get());
  return self;
}

Netstack::~Netstack() {
  Close();
  if (drain_msg_) tcpip_callbackmsg_delete(drain_msg_);
}

// The top four bits of the first byte give the version (0x45 >> 4 is 4). The destination sits at
// offset 16 in an IPv4 header and 24 in an IPv6 one; packets shorter than the fixed header are
// refused.
bool Netstack::AcceptsDestination(std::span<const uint8_t> packet) const {
  if (packet.size() >= 20 && (packet[0] >> 4) == 4) {
    for (const auto& a : v4_) {
      if (std::memcmp(packet.data() + 16, a.data(), 4) == 0) return true;
    }
  } else if (packet.size() >= 40 && (packet[0] >> 4) == 6) {
    for (const auto& a : v6_) {
      if (std::memcmp(packet.data() + 24, a.data(), 16) == 0) return true;
    }
  }
  return false;
}

void Netstack::Input(std::span<const uint8_t> packet) {
  if (packet.size() > 65535 || !AcceptsDestination(packet)) return;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, packet.data(), packet.size());
  std::lock_guard lock(input_mu_);
  if (closed_ || queued_.size() >= kMaxQueued) {
    pbuf_free(p);
    return;
  }
  queued_.push_back(p);
  // One message in lwIP's mailbox per batch, not one per packet. Should the mailbox be full, the next
  // packet tries again; the queued ones wait for it.
  if (!drain_posted_) drain_posted_ = tcpip_callbackmsg_trycallback(drain_msg_) == ERR_OK;
}

void Netstack::Drain() {
  {
    std::lock_guard lock(input_mu_);
    drain_posted_ = false;
    draining_.swap(queued_);
  }
  draining_now_ = true;
  for (struct pbuf* p : draining_) {
    if (closed_ || ip_input(p, netif_.get()) != ERR_OK) pbuf_free(p);
  }
  for (auto& s : deferred_reads_) CompleteDeferredRead(s.get());
  deferred_reads_.clear();
  draining_now_ = false;
  draining_.clear();
  acks_.Flush(batch_out_);
  if (out_threads_ == OutputThreads::kCoreLock) return;
  // What the batch sent is sealed and written without the core lock, so readers, writers and the next
  // batch need not wait for the tunnel's socket. Packets others send meanwhile join the outbox behind
  // these, so each connection's packets keep their order. Close cannot complete meanwhile: it waits for
  // the tcpip thread, which is here.
  {
    std::lock_guard lock(out_mu_);
    if (out_spans_.empty()) return;
    flushing_ = true;
  }
  UNLOCK_TCPIP_CORE();
  for (;;) {
    {
      std::lock_guard lock(out_mu_);
      sending_bytes_.clear();
      sending_spans_.clear();
      if (out_spans_.empty()) {
        flushing_ = false;
        break;
      }
      sending_bytes_.swap(out_bytes_);
      sending_spans_.swap(out_spans_);
    }
    for (auto [at, size] : sending_spans_) out_(std::span<const uint8_t>(sending_bytes_.data() + at, size));
  }
  LOCK_TCPIP_CORE();
}

void Netstack::Hold(std::span<const uint8_t> packet) {
  std::lock_guard lock(out_mu_);
  HoldLocked(packet);
}

void Netstack::HoldLocked(std::span<const uint8_t> packet) {
  out_spans_.emplace_back(out_bytes_.size(), packet.size());
  out_bytes_.insert(out_bytes_.end(), packet.begin(), packet.end());
}

void Netstack::Send(std::span<const uint8_t> packet) {
  if (draining_now_) {
    acks_.Offer(packet, batch_out_);
    return;
  }
  {
    std::lock_guard lock(out_mu_);
    if (flushing_) {
      HoldLocked(packet);
      return;
    }
  }
  out_(packet);
}

signed char Netstack::Emit(struct pbuf* p) {
  if (p->len == p->tot_len) {
    Send(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), p->len));
    return ERR_OK;
  }
  if (p->tot_len > scratch_.size()) return ERR_BUF;
  pbuf_copy_partial(p, scratch_.data(), p->tot_len, 0);
  Send(std::span<const uint8_t>(scratch_.data(), p->tot_len));
  return ERR_OK;
}

void Netstack::Close() {
  {
    std::lock_guard lock(input_mu_);
    if (closed_) return;
    closed_ = true;
    for (struct pbuf* p : queued_) pbuf_free(p);
    queued_.clear();
  }
  if (!added_) return;
  {
    CoreLock lock;
    while (!tcp_.empty()) AbortTcp(*tcp_.begin());
    while (!udp_.empty()) AbortUdp(*udp_.begin());
    netif_remove(netif_.get());
  }
  // A batch posted before the removal is still in lwIP's mailbox: let the tcpip thread take it (it drops
  // the packets now) before this interface may go.
  std::promise<void> drained;
  if (tcpip_callback([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &drained) == ERR_OK) {
    drained.get_future().wait();
  }
}

size_t Netstack::LiveTcp() const {
  CoreLock lock;
  return tcp_.size();
}

size_t Netstack::LiveUdp() const {
  CoreLock lock;
  return udp_.size();
}

void Netstack::DialTcp(const Destination& dest, Executor ex, DialHandler handler, std::chrono::milliseconds timeout) {
  StartDial(*this, dest, std::move(ex), std::move(handler), timeout);
}

Result<std::unique_ptr<PacketConn>> Netstack::ListenUdp(Executor ex) { return OpenUdp(*this, std::move(ex)); }

}  // namespace corvex::netstack
