// The TCP side of the dispatcher. A connection walks the rules (Match looks the owning process up once,
// when a rule first needs it). A sniff rule peeks at the client's first bytes, while the outbound the
// rules would pick without them is dialed early; then the connection is hijacked (DNS over TCP),
// rejected, or routed: the one route-and-connect path (Connect), then the relay. DialRouted takes the
// same path without sniffing or relaying. Everything of one connection runs on its client's executor.
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "dns/dns_over_tcp.h"
#include "engine/asio_stream.h"
#include "engine/dispatch.h"
#include "engine/peek_stream.h"
#include "engine/relay.h"
#include "route/sniff.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string SourceOf(const Metadata& meta) {
  return meta.source_ip.to_string() + ":" + std::to_string(meta.source_port);
}

void LookUpOwner(const DispatchDeps& d, Metadata& meta) {
  meta.owner_looked_up = true;
  if (!d.process || meta.source_port == 0) return;
  SocketQuery q{meta.network == Network::kTcp, meta.source_ip.to_string(), meta.source_port};
  if (meta.peer_port != 0) {
    q.remote_ip = meta.peer_ip.to_string();
    q.remote_port = meta.peer_port;
  }
  auto info = d.process->Find(q);
  if (!info) {
    d.log->Logf(LogLevel::kDebug, "[{}] {}:{}: owning process not found", meta.inbound, q.local_ip, q.local_port);
    return;
  }
  meta.process_name = info->name;
  meta.process_path = info->path;
}

}  // namespace

RouteDecision DispatcherImpl::Match(Metadata& meta, size_t from) {
  std::optional<ProcessInfo> found;
  OwnerSource owner = [&]() -> const ProcessInfo* {
    if (!meta.owner_looked_up) LookUpOwner(d_, meta);
    if (meta.process_name.empty() && meta.process_path.empty()) return nullptr;
    if (!found) found = ProcessInfo{0, meta.process_name, meta.process_path};
    return &*found;
  };
  return d_.router->Match(meta, from, owner, &meta.process_verdicts);
}

void DispatcherImpl::Resolve(const Destination& dest, Executor ex, std::function<void(Result<Destination>)> handler) {
  // Deferred: the caller runs on `ex` already, and the dial goes on on this thread instead of another.
  if (dest.ip) return asio::defer(ex, [dest, handler] { handler(dest); });
  d_.resolver->Lookup(dest.host, [dest, ex, handler](Result<std::vector<asio::ip::address>> r) {
    asio::post(ex, [dest, handler, r = std::move(r)] {
      if (!r) return handler(r.error());
      Destination out = dest;
      out.ip = r.value().front();
      handler(out);
    });
  });
}

void DispatcherImpl::ResolveAndDial(Outbound& out, const Destination& dest, Executor ex, DialHandler handler) {
  Resolve(dest, ex, [&out, ex, handler](Result<Destination> r) {
    if (!r) return handler(make_error_code(asio::error::host_not_found), nullptr);
    out.DialTcp(r.value(), ex, handler);
  });
}

namespace {

// What a dial carries until it completes: the connection's metadata, for the tracker, and the caller.
struct PendingConnect {
  Metadata meta;
  std::string rule_name, rule_payload;
  RoutedHandler handler;
};

}  // namespace

void DispatcherImpl::Connect(const RouteDecision& dec, Metadata meta, Executor ex, RoutedHandler handler,
                             const DialInFlight& in_flight) {
  Outbound* out = d_.find_outbound(dec.outbound);
  if (!out) {
    d_.log->Logf(LogLevel::kError, "[{}] no outbound {}", meta.inbound, dec.outbound);
    return asio::post(ex, [handler, tag = dec.outbound] { handler(Error{"no outbound " + tag}); });
  }
  auto pending = std::make_shared<PendingConnect>(
      PendingConnect{std::move(meta), dec.rule_name, dec.rule_payload, std::move(handler)});
  DialHandler connected = [this, out, pending](error_code ec, std::unique_ptr<Stream> remote) {
    Metadata& m = pending->meta;
    if (ec) {
      d_.log->Logf(LogLevel::kDebug, "[{}] {} -> {} via {}: {}", m.inbound, SourceOf(m), m.destination.ToString(),
                   out->Tag(), ec.message());
      return pending->handler(Error{"dial " + m.destination.ToString() + ": " + ec.message()});
    }
    d_.log->Logf(LogLevel::kDebug, "[{}] {} -> {} via {} ({})", m.inbound, SourceOf(m), m.destination.ToString(),
                 out->Tag(), pending->rule_name);
    // Routing is over: the tracker takes the metadata rather than a copy of it.
    auto track = d_.tracker->Add(std::move(m), {out->Tag()}, pending->rule_name, pending->rule_payload);
    pending->handler(RoutedConnection{std::move(remote), std::move(track)});
  };
  if (in_flight && in_flight(dec.outbound, connected)) return;
  ResolveAndDial(*out, pending->meta.destination, ex, std::move(connected));
}

namespace {

constexpr size_t kSniffMax = 8192;

// The dial started while sniffing waits, to the outbound the rules pick when sniffing finds nothing.
// It is in flight (kDialing), in flight and claimed by the route (kClaimed), done and waiting for the
// route (kReady), or gone: handed over or dropped.
class EarlyDial {
 public:
  enum class State { kDialing, kClaimed, kReady, kGone };

  explicit EarlyDial(std::string outbound) : outbound_(std::move(outbound)) {}

  // The dial finished: its result goes to the claimer, is closed when the dial was dropped, or is kept
  // for a claim to come (true).
  bool Finish(error_code ec, std::unique_ptr<Stream> remote) {
    if (state_ == State::kClaimed) {
      state_ = State::kGone;
      std::exchange(take_, nullptr)(ec, std::move(remote));
      return false;
    }
    if (state_ == State::kGone) {
      if (remote) remote->Close();
      return false;
    }
    state_ = State::kReady;
    ec_ = ec;
    remote_ = std::move(remote);
    return true;
  }

  // Hands the dial's result to `take` (now, or when it finishes); false when it dials another
  // outbound, in which case it is dropped, or when it is gone.
  bool Claim(const std::string& outbound, DialHandler take) {
    if (state_ == State::kClaimed || state_ == State::kGone) return false;
    if (outbound != outbound_) {
      Drop();
      return false;
    }
    if (state_ == State::kDialing) {
      state_ = State::kClaimed;
      take_ = std::move(take);
      return true;
    }
    state_ = State::kGone;
    watched_ = nullptr;
    take(ec_, std::move(remote_));
    return true;
  }

  // Closes what the dial brought or will bring; a claimed dial still goes to its claimer.
  void Drop() {
    if (state_ == State::kClaimed) return;
    state_ = State::kGone;
    watched_ = nullptr;
    if (remote_) remote_->Close();
    remote_.reset();
  }

  // The socket to watch for the server's first byte: only a kernel socket can be watched without
  // reading from it. nullptr when the dial is not kept, failed, or is no kernel socket.
  asio::ip::tcp::socket* Watch() {
    if (state_ != State::kReady || ec_) return nullptr;
    std::vector<uint8_t> none;
    watched_ = remote_->KernelSocket(&none);
    return watched_;
  }

  // Cancels the watch only; nothing else waits on the socket yet.
  void StopWatch() {
    if (!watched_) return;
    error_code ignored;
    watched_->cancel(ignored);
    watched_ = nullptr;
  }

 private:
  std::string outbound_;
  State state_ = State::kDialing;
  error_code ec_;                             // kReady: the dial's outcome; routing reports it without dialing again
  std::unique_ptr<Stream> remote_;            // kReady
  asio::ip::tcp::socket* watched_ = nullptr;  // under remote_ while waiting for the server's first byte
  DialHandler take_;                          // kClaimed
};

// One client connection on its way through the rules.
class TcpRoute : public std::enable_shared_from_this<TcpRoute> {
 public:
  TcpRoute(DispatcherImpl& d, Metadata meta, std::unique_ptr<Stream> client)
      : d_(d), meta_(std::move(meta)), client_(std::move(client)), timer_(client_->executor()) {}

  void Run() { Next(0); }

 private:
  // Sniffing happens at most once per connection: the first sniff rule starts it, later ones are passed.
  enum class SniffPhase { kNotYet, kSniffing, kOver };

  const DispatchDeps& deps() { return d_.deps(); }

  void Next(size_t from) {
    RouteDecision dec = d_.Match(meta_, from);
    switch (dec.action) {
      case RouteAction::kSniff:
        return Sniff(dec);
      case RouteAction::kRoute:
        return Route(dec);
      case RouteAction::kHijackDns:
        DropEarly();
        return HijackDns();
      case RouteAction::kReject:
        DropEarly();
        deps().log->Logf(LogLevel::kDebug, "[{}] {} -> {} rejected by rule {}", meta_.inbound, SourceOf(meta_),
                         meta_.destination.ToString(), dec.index);
        return client_->Close();
    }
  }

  void Sniff(const RouteDecision& dec) {
    if (sniff_ != SniffPhase::kNotYet) return Next(dec.index + 1);
    sniff_ = SniffPhase::kSniffing;
    auto peek = std::make_unique<PeekStream>(std::move(client_));
    peek_ = peek.get();
    client_ = std::move(peek);
    enabled_ = dec.rule->sniffer;
    next_index_ = dec.index + 1;
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::milliseconds(dec.rule->sniff_timeout_ms));
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->SniffDone(error_code());
    });
    SniffRead();
    DialEarly();
  }

  // While sniffing waits for the client, dials the outbound that the rules pick when sniffing finds
  // nothing: client-first protocols gain the dial time, and in a protocol where the server speaks
  // first its first byte ends the wait at once (no sniffable protocol starts that way).
  void DialEarly() {
    if (early_) return;
    RouteDecision dec = d_.Match(meta_, next_index_);
    if (dec.action != RouteAction::kRoute) return;
    Outbound* out = deps().find_outbound(dec.outbound);
    if (!out) return;
    early_.emplace(dec.outbound);
    auto self = shared_from_this();
    d_.ResolveAndDial(
        *out, meta_.destination, client_->executor(),
        [self](error_code ec, std::unique_ptr<Stream> remote) { self->EarlyDialed(ec, std::move(remote)); });
  }

  void EarlyDialed(error_code ec, std::unique_ptr<Stream> remote) {
    if (!early_->Finish(ec, std::move(remote))) return;
    if (sniff_ == SniffPhase::kOver) return early_->Drop();
    asio::ip::tcp::socket* watched = early_->Watch();
    if (!watched) return;
    std::weak_ptr<TcpRoute> weak = weak_from_this();
    watched->async_wait(asio::ip::tcp::socket::wait_read, [weak](error_code wec) {
      auto self = weak.lock();
      if (!self || wec || self->sniff_ == SniffPhase::kOver) return;
      self->SniffDone(error_code());
    });
  }

  void DropEarly() {
    if (early_) early_->Drop();
  }

  void SniffRead() {
    auto self = shared_from_this();
    peek_->Fill(kSniffMax, [self](error_code ec) {
      if (self->sniff_ == SniffPhase::kOver) return;
      if (ec) return self->SniffDone(ec);
      auto r = SniffStream(self->peek_->Peeked(), self->enabled_);
      if (r.state == SniffState::kYes) {
        self->meta_.protocol = r.protocol;
        self->meta_.sniffed_host = r.host;
      }
      if (r.state == SniffState::kNeedMore && self->peek_->Peeked().size() < kSniffMax) return self->SniffRead();
      self->SniffDone(error_code());
    });
  }

  // Verdict, time-out or read end. A read still in flight is kept by the PeekStream for the relay.
  void SniffDone(error_code ec) {
    if (sniff_ == SniffPhase::kOver) return;
    sniff_ = SniffPhase::kOver;
    timer_.cancel();
    if (early_) early_->StopWatch();
    if (ec && peek_->Peeked().empty()) {
      DropEarly();
      return client_->Close();
    }
    Next(next_index_);
  }

  void HijackDns() { ServeDnsOverTcp(*deps().resolver, std::move(client_)); }

  void Route(const RouteDecision& dec) {
    auto self = shared_from_this();
    auto in_flight = [self](const std::string& outbound, DialHandler take) {
      return self->early_ && self->early_->Claim(outbound, std::move(take));
    };
    d_.Connect(
        dec, std::move(meta_), client_->executor(),
        [self](Result<RoutedConnection> r) { self->Connected(std::move(r)); }, in_flight);
  }

  void Connected(Result<RoutedConnection> routed) {
    if (!routed) return client_->Close();
    // A server that spoke first, or a client that kept silent until the sniff time-out, leaves the
    // sniff read in flight. Ending it first lets the relay move the bytes in the kernel instead of
    // through buffers. The read's own handler keeps this route alive until then, so the
    // continuation holds it weakly and a dropped read leaves no cycle behind.
    if (peek_) {
      std::weak_ptr<TcpRoute> weak = weak_from_this();
      auto held = std::make_shared<RoutedConnection>(routed.take());
      return peek_->StopFill([weak, held] {
        if (auto self = weak.lock()) self->Relay(std::move(held->remote), held->track);
      });
    }
    RoutedConnection c = routed.take();
    Relay(std::move(c.remote), std::move(c.track));
  }

  void Relay(std::unique_ptr<Stream> remote, std::shared_ptr<TrackedConnection> track) {
    peek_ = nullptr;
    Tracker* tracker = deps().tracker;
    std::string id = track->id();
    StartRelay(std::move(client_), std::move(remote), track, [tracker, id] { tracker->Remove(id); });
  }

  DispatcherImpl& d_;
  Metadata meta_;
  std::unique_ptr<Stream> client_;
  asio::steady_timer timer_;
  SniffPhase sniff_ = SniffPhase::kNotYet;
  PeekStream* peek_ = nullptr;  // owned by client_ while sniffing
  std::vector<std::string> enabled_;
  size_t next_index_ = 0;  // where the rules go on after the sniff rule
  std::optional<EarlyDial> early_;
};

}  // namespace

void DispatcherImpl::DialRouted(Metadata meta, Executor ex, RoutedHandler handler) {
  RouteDecision dec;
  for (size_t from = 0;; from = dec.index + 1) {
    dec = Match(meta, from);
    // Nothing to sniff in a rewritten request.
    if (dec.action != RouteAction::kSniff && dec.action != RouteAction::kHijackDns) break;
  }
  if (dec.action == RouteAction::kReject) {
    d_.log->Logf(LogLevel::kDebug, "[{}] {} rejected by rule {}", meta.inbound, meta.destination.ToString(), dec.index);
    return asio::post(ex, [handler] { handler(Error{"rejected"}); });
  }
  Connect(dec, std::move(meta), std::move(ex), std::move(handler));
}

void DispatcherImpl::RouteTcp(Metadata meta, std::unique_ptr<Stream> client) {
  std::make_shared<TcpRoute>(*this, std::move(meta), std::move(client))->Run();
}

}  // namespace corvex
