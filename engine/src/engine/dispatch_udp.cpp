// UDP through the rules. A flow is one client's datagrams (a SOCKS5 association, a direct-inbound
// source, a TUN 5-tuple); each distinct destination in it is a leg, routed and tracked on its own,
// with its own outbound socket. Everything of a flow runs on the flow's executor.
#include <boost/asio/post.hpp>
#include <deque>
#include <map>

#include "engine/dispatch.h"
#include "route/sniff.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr size_t kQueueMax = 32;
constexpr size_t kLegsMax = 512;  // destinations per flow; more are dropped

class UdpFlowImpl : public UdpFlow, public std::enable_shared_from_this<UdpFlowImpl> {
 public:
  UdpFlowImpl(DispatcherImpl& d, Metadata meta, Executor ex, std::shared_ptr<UdpReturn> back)
      : d_(d), base_(std::move(meta)), ex_(std::move(ex)), back_(std::move(back)) {
    base_.network = Network::kUdp;
  }
  ~UdpFlowImpl() override { Close(); }

  // Legs leave the map only in Close, so rejected and hijacked ones count towards kLegsMax too.
  void Send(const Destination& to, std::span<const uint8_t> payload) override {
    if (closed_) return;
    std::string key = to.ToString();
    auto it = legs_.find(key);
    if (it == legs_.end()) {
      if (legs_.size() >= kLegsMax) return;
      it = legs_.emplace(key, Open(to, payload)).first;
    }
    Leg& leg = *it->second;
    if (leg.rejected) return;
    if (leg.hijack) return Hijack(to, payload);
    // Resolve posts its result even for a plain IP, so a newly routed leg is never ready here and
    // its first datagram is queued.
    if (!leg.ready) {
      if (leg.queue.size() < kQueueMax) leg.queue.emplace_back(payload.begin(), payload.end());
      return;
    }
    Write(it->second, std::vector<uint8_t>(payload.begin(), payload.end()));
  }

  void Close() override {
    if (closed_) return;
    // Set first, and checked by the handlers, because those still in flight keep the flow and
    // their leg alive after the map is cleared.
    closed_ = true;
    for (auto& [key, leg] : legs_) {
      if (leg->conn) leg->conn->Close();
      if (leg->track) d_.deps().tracker->Remove(leg->track->id());
    }
    legs_.clear();
  }

 private:
  // With all three flags clear the leg is still resolving. Route sets conn and track together;
  // both stay null on a hijacked leg, hence the checks in Close.
  struct Leg {
    Destination reply_as;  // the destination as the client named it
    Destination target;    // resolved
    std::unique_ptr<PacketConn> conn;
    std::shared_ptr<TrackedConnection> track;
    bool ready = false, rejected = false, hijack = false;
    std::deque<std::vector<uint8_t>> queue;
    std::vector<uint8_t> buf;
  };

  std::shared_ptr<Leg> Open(const Destination& to, std::span<const uint8_t> first) {
    auto leg = std::make_shared<Leg>();
    leg->reply_as = to;
    Metadata meta = base_;
    meta.destination = to;
    RouteDecision dec = d_.MatchDatagram(meta, first);
    // Later destinations of the flow reuse what the lookup found.
    base_.owner_looked_up = meta.owner_looked_up;
    base_.process_name = meta.process_name;
    base_.process_path = meta.process_path;
    if (dec.action == RouteAction::kHijackDns)
      leg->hijack = true;
    else if (dec.action == RouteAction::kReject)
      leg->rejected = true;
    else
      Route(leg, meta, dec);
    return leg;
  }

  void Route(const std::shared_ptr<Leg>& leg, const Metadata& meta, const RouteDecision& dec) {
    Outbound* out = d_.deps().find_outbound(dec.outbound);
    auto conn = out ? out->ListenUdp(ex_) : Result<std::unique_ptr<PacketConn>>(Error{"no outbound " + dec.outbound});
    if (!conn) {
      d_.deps().log->Logf(LogLevel::kDebug, "[{}] udp {}: {}", meta.inbound, meta.destination.ToString(),
                          conn.error().message);
      leg->rejected = true;
      return;
    }
    leg->conn = std::move(conn.value());
    leg->track = d_.deps().tracker->Add(meta, {out->Tag()}, dec.rule_name, dec.rule_payload);
    std::weak_ptr<UdpFlowImpl> weak = shared_from_this();
    Executor ex = ex_;
    // The closer holds the flow weakly, as flow, leg, track and closer would otherwise own each
    // other in a ring. It posts so that Close runs on the flow's executor, and it ends the whole
    // flow, not just this leg.
    leg->track->SetCloser([weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->Close();
      });
    });
    d_.deps().log->Logf(LogLevel::kDebug, "[{}] udp -> {} via {} ({})", meta.inbound, meta.destination.ToString(),
                        out->Tag(), dec.rule_name);
    auto self = shared_from_this();
    d_.Resolve(meta.destination, ex_, [self, leg](Result<Destination> r) {
      if (self->closed_) return;
      if (!r) {
        leg->rejected = true;
        leg->queue.clear();
        return;
      }
      leg->target = r.value();
      leg->ready = true;
      // Queued datagrams go out in arrival order before Send can write newer ones directly.
      for (auto& p : leg->queue) self->Write(leg, std::move(p));
      leg->queue.clear();
      self->Receive(leg);
    });
  }

  // The completion handler's copy of `data` keeps the bytes alive until the send ends. Upload is
  // counted at hand-off, whether or not the send succeeds.
  void Write(const std::shared_ptr<Leg>& leg, std::vector<uint8_t> payload) {
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(payload));
    leg->track->AddUpload(data->size());
    leg->conn->AsyncSendTo(asio::buffer(*data), leg->target, [data](error_code, size_t) {});
  }

  // Each leg has one receive at a time, and the next one overwrites buf, so the span given to
  // Deliver is good only during that call. The pending receive also holds the flow, which is why
  // dropping the last outside pointer does not end it and Close does.
  void Receive(const std::shared_ptr<Leg>& leg) {
    leg->buf.resize(65536);
    auto self = shared_from_this();
    leg->conn->AsyncReceiveFrom(asio::buffer(leg->buf), [self, leg](error_code ec, size_t n, const Destination& from) {
      if (ec || self->closed_) return;
      leg->track->AddDownload(n);
      // A client that named a host gets replies under that name, provided they come from the
      // resolved address and port; one from another port is reported under its real sender.
      bool same =
          from.ip && leg->target.ip && Unmapped(*from.ip) == Unmapped(*leg->target.ip) && from.port == leg->target.port;
      self->back_->Deliver(same ? leg->reply_as : from, {leg->buf.data(), n});
      self->Receive(leg);
    });
  }

  // An IPv6 socket may report an IPv4 peer in mapped form, which would not compare equal to the
  // plain address.
  static asio::ip::address Unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
  }

  // Copies the query, so several can be pending at once, and answers as if `to` had replied. A
  // failed exchange sends nothing back.
  void Hijack(const Destination& to, std::span<const uint8_t> payload) {
    auto self = shared_from_this();
    Executor ex = ex_;
    d_.deps().resolver->Exchange(DnsMessage(payload.begin(), payload.end()), [self, ex, to](Result<DnsMessage> r) {
      if (!r) return;
      asio::post(ex, [self, to, answer = std::move(r.value())] {
        if (!self->closed_) self->back_->Deliver(to, answer);
      });
    });
  }

  DispatcherImpl& d_;
  Metadata base_;
  Executor ex_;
  std::shared_ptr<UdpReturn> back_;
  std::map<std::string, std::shared_ptr<Leg>> legs_;
  bool closed_ = false;
};

}  // namespace

RouteDecision DispatcherImpl::MatchDatagram(Metadata& meta, std::span<const uint8_t> first) {
  RouteDecision dec;
  for (size_t from = 0;; from = dec.index + 1) {
    dec = Match(meta, from);
    if (dec.action != RouteAction::kSniff) return dec;
    if (SniffDns(first, false).state == SniffState::kYes) meta.protocol = "dns";
  }
}

PacketRoute DispatcherImpl::PrerouteFlow(Metadata& meta, std::span<const uint8_t> first_payload) {
  RouteDecision dec;
  if (meta.network == Network::kUdp) {
    dec = MatchDatagram(meta, first_payload);
  } else {
    dec = Match(meta);
    // What a sniff rule finds is in bytes a SYN does not carry yet.
    if (dec.action == RouteAction::kSniff) return {};
  }
  if (dec.action != RouteAction::kRoute) return {};
  Outbound* out = d_.find_outbound(dec.outbound);
  PacketTunnel* tunnel = out ? out->Packets() : nullptr;
  if (!tunnel || !tunnel->Address4()) return {};
  PacketRoute r;
  r.tunnel = tunnel;
  r.tracker = d_.tracker;
  r.track = d_.tracker->Add(meta, {out->Tag()}, dec.rule_name, dec.rule_payload);
  d_.log->Logf(LogLevel::kDebug, "[{}] {} -> {} via {} as packets ({})", meta.inbound, NetworkName(meta.network),
               meta.destination.ToString(), out->Tag(), dec.rule_name);
  return r;
}

std::shared_ptr<UdpFlow> DispatcherImpl::OpenUdp(Metadata meta, Executor ex, std::shared_ptr<UdpReturn> back) {
  return std::make_shared<UdpFlowImpl>(*this, std::move(meta), std::move(ex), std::move(back));
}

}  // namespace corvex
