#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/asio_stream.h"
#include "engine/dispatch.h"
#include "engine/peek_stream.h"
#include "engine/relay.h"
#include "route/sniff.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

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

constexpr size_t kSniffMax = 8192;

// Answers length-prefixed DNS queries (RFC 1035 section 4.2.2) through the DNS section until the
// client closes; one query at a time.
class DnsTcpSession : public std::enable_shared_from_this<DnsTcpSession> {
 public:
  DnsTcpSession(Resolver& resolver, std::unique_ptr<Stream> client) : resolver_(resolver), client_(std::move(client)) {}
  void ReadLength() {
    auto self = shared_from_this();
    ReadExactly(len_, 2, [self] {
      size_t n = (size_t{self->len_[0]} << 8) | self->len_[1];
      if (n < 12) return self->client_->Close();
      self->msg_.assign(n, 0);
      self->ReadExactly(self->msg_.data(), n, [self] { self->Answer(); });
    });
  }

 private:
  void ReadExactly(uint8_t* into, size_t n, std::function<void()> then) {
    auto self = shared_from_this();
    client_->AsyncReadSome(asio::buffer(into, n), [self, into, n, then](error_code ec, size_t got) {
      if (ec) return self->client_->Close();
      if (got < n) return self->ReadExactly(into + got, n - got, then);
      then();
    });
  }
  void Answer() {
    auto self = shared_from_this();
    Executor ex = client_->executor();
    resolver_.Exchange(msg_, [self, ex](Result<DnsMessage> r) {
      asio::post(ex, [self, r = std::move(r)] {
        if (!r || r.value().size() > 65535) return self->client_->Close();
        self->out_.clear();
        self->out_.push_back(static_cast<uint8_t>(r.value().size() >> 8));
        self->out_.push_back(static_cast<uint8_t>(r.value().size()));
        self->out_.insert(self->out_.end(), r.value().begin(), r.value().end());
        self->client_->AsyncWrite(asio::buffer(self->out_), [self](error_code ec, size_t) {
          if (ec) return self->client_->Close();
          self->ReadLength();
        });
      });
    });
  }
  Resolver& resolver_;
  std::unique_ptr<Stream> client_;
  uint8_t len_[2] = {0, 0};
  std::vector<uint8_t> msg_, out_;
};

void ServeDnsOverTcp(Resolver& resolver, std::unique_ptr<Stream> client) {
  std::make_shared<DnsTcpSession>(resolver, std::move(client))->ReadLength();
}

// One client connection on its way through the rules.
class TcpRoute : public std::enable_shared_from_this<TcpRoute> {
 public:
  TcpRoute(DispatcherImpl& d, Metadata meta, std::unique_ptr<Stream> client)
      : d_(d), meta_(std::move(meta)), client_(std::move(client)), timer_(client_->executor()) {}

  void Run() { Next(0); }

 private:
  const DispatchDeps& deps() { return d_.deps(); }

  void Next(size_t from) {
    RouteDecision dec = d_.Match(meta_, from);
    if (dec.action != "route" && dec.action != "sniff") DiscardEarly();
    if (dec.action == "sniff") return Sniff(dec);
    if (dec.action == "hijack-dns") return HijackDns();
    if (dec.action == "reject") {
      deps().log->Logf(LogLevel::kDebug, "[{}] {} -> {} rejected by rule {}", meta_.inbound, Source(),
                       meta_.destination.ToString(), dec.index);
      return client_->Close();
    }
    Route(dec);
  }

  std::string Source() const { return meta_.source_ip.to_string() + ":" + std::to_string(meta_.source_port); }

  void Sniff(const RouteDecision& dec) {
    if (sniffed_) return Next(dec.index + 1);
    sniffed_ = true;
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
    if (dec.action != "route") return;
    Outbound* out = deps().find_outbound(dec.outbound);
    if (!out) return;
    early_ = std::make_unique<Early>();
    early_->outbound = dec.outbound;
    auto self = shared_from_this();
    d_.ResolveAndDial(
        *out, meta_.destination, client_->executor(),
        [self](error_code ec, std::unique_ptr<Stream> remote) { self->EarlyConnected(ec, std::move(remote)); });
  }

  void EarlyConnected(error_code ec, std::unique_ptr<Stream> remote) {
    Early& e = *early_;
    e.done = true;
    e.ec = ec;
    e.remote = std::move(remote);
    if (e.taker) return std::exchange(e.taker, nullptr)(e.ec, std::move(e.remote));
    if (e.discarded || sniff_finished_) return DiscardEarly();
    if (ec) return;  // kept: routing reports the failure without dialing again
    // Only a kernel socket can be watched for the server's first byte without reading it.
    std::vector<uint8_t> none;
    e.watched = e.remote->KernelSocket(&none);
    if (!e.watched) return;
    std::weak_ptr<TcpRoute> weak = weak_from_this();
    e.watched->async_wait(asio::ip::tcp::socket::wait_read, [weak](error_code wec) {
      auto self = weak.lock();
      if (!self || wec || self->sniff_finished_) return;
      self->SniffDone(error_code());
    });
  }

  // Hands the early dial's result to `take` (now, or when it completes); false when it dialed
  // another outbound, in which case it is dropped.
  bool TakeEarly(const std::string& outbound, std::function<void(error_code, std::unique_ptr<Stream>)> take) {
    if (!early_ || early_->discarded) return false;
    if (early_->outbound != outbound) {
      DiscardEarly();
      return false;
    }
    early_->discarded = true;  // taken: nobody else may use it
    if (!early_->done)
      early_->taker = std::move(take);
    else
      take(early_->ec, std::move(early_->remote));
    return true;
  }

  void DiscardEarly() {
    if (!early_) return;
    early_->discarded = true;
    if (early_->remote) early_->remote->Close();
    early_->remote.reset();
    early_->watched = nullptr;
  }

  void SniffRead() {
    auto self = shared_from_this();
    peek_->Fill(kSniffMax, [self](error_code ec) {
      if (self->sniff_finished_) return;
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
    if (sniff_finished_) return;
    sniff_finished_ = true;
    timer_.cancel();
    if (early_ && early_->watched) {
      error_code ignored;
      early_->watched->cancel(ignored);  // the watch only; nothing else waits on the socket yet
      early_->watched = nullptr;
    }
    if (ec && peek_->Peeked().empty()) {
      DiscardEarly();
      return client_->Close();
    }
    Next(next_index_);
  }

  void HijackDns() { ServeDnsOverTcp(*deps().resolver, std::move(client_)); }

  void Route(const RouteDecision& dec) {
    Outbound* out = deps().find_outbound(dec.outbound);
    if (!out) {
      deps().log->Logf(LogLevel::kError, "[{}] no outbound {}", meta_.inbound, dec.outbound);
      return client_->Close();
    }
    auto self = shared_from_this();
    auto connected = [self, dec, out](error_code ec, std::unique_ptr<Stream> remote) {
      self->Connected(dec, *out, ec, std::move(remote));
    };
    if (TakeEarly(dec.outbound, connected)) return;
    d_.ResolveAndDial(*out, meta_.destination, client_->executor(), connected);
  }

  void Connected(const RouteDecision& dec, Outbound& out, error_code ec, std::unique_ptr<Stream> remote) {
    if (ec) {
      deps().log->Logf(LogLevel::kDebug, "[{}] {} -> {} via {}: {}", meta_.inbound, Source(),
                       meta_.destination.ToString(), out.Tag(), ec.message());
      return client_->Close();
    }
    deps().log->Logf(LogLevel::kDebug, "[{}] {} -> {} via {} ({})", meta_.inbound, Source(),
                     meta_.destination.ToString(), out.Tag(), dec.rule_name);
    // Routing is over: the tracker takes the metadata rather than a copy of it.
    auto track = deps().tracker->Add(std::move(meta_), {out.Tag()}, dec.rule_name, dec.rule_payload);
    // A server that spoke first, or a client that kept silent until the sniff time-out, leaves the
    // sniff read in flight. Ending it first lets the relay move the bytes in the kernel instead of
    // through buffers. The read's own handler keeps this route alive until then, so the
    // continuation holds it weakly and a dropped read leaves no cycle behind.
    if (peek_) {
      std::weak_ptr<TcpRoute> weak = weak_from_this();
      auto remote_held = std::make_shared<std::unique_ptr<Stream>>(std::move(remote));
      return peek_->StopFill([weak, remote_held, track] {
        if (auto self = weak.lock()) self->Relay(std::move(*remote_held), track);
      });
    }
    Relay(std::move(remote), track);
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
  PeekStream* peek_ = nullptr;  // owned by client_ while sniffing
  std::vector<std::string> enabled_;
  struct Early {
    std::string outbound;
    bool done = false, discarded = false;
    error_code ec;
    std::unique_ptr<Stream> remote;
    asio::ip::tcp::socket* watched = nullptr;  // under `remote` while waiting for the server's first byte
    std::function<void(error_code, std::unique_ptr<Stream>)> taker;  // routing got there before the dial
  };
  std::unique_ptr<Early> early_;
  size_t next_index_ = 0;
  bool sniffed_ = false, sniff_finished_ = false;
};

}  // namespace

void DispatcherImpl::DialRouted(Metadata meta, Executor ex, RoutedHandler handler) {
  RouteDecision dec;
  for (size_t from = 0;; from = dec.index + 1) {
    dec = Match(meta, from);
    if (dec.action != "sniff" && dec.action != "hijack-dns") break;  // nothing to sniff in a rewritten request
  }
  if (dec.action == "reject") {
    d_.log->Logf(LogLevel::kDebug, "[{}] {} rejected by rule {}", meta.inbound, meta.destination.ToString(), dec.index);
    return asio::post(ex, [handler] { handler(Error{"rejected"}); });
  }
  Outbound* out = d_.find_outbound(dec.outbound);
  if (!out) return asio::post(ex, [handler, dec] { handler(Error{"no outbound " + dec.outbound}); });
  ResolveAndDial(*out, meta.destination, ex, [this, meta, dec, out, handler](error_code ec, std::unique_ptr<Stream> s) {
    if (ec) {
      d_.log->Logf(LogLevel::kDebug, "[{}] {} via {}: {}", meta.inbound, meta.destination.ToString(), out->Tag(),
                   ec.message());
      return handler(Error{"dial " + meta.destination.ToString() + ": " + ec.message()});
    }
    d_.log->Logf(LogLevel::kDebug, "[{}] -> {} via {} ({})", meta.inbound, meta.destination.ToString(), out->Tag(),
                 dec.rule_name);
    handler(RoutedConnection{std::move(s), d_.tracker->Add(meta, {out->Tag()}, dec.rule_name, dec.rule_payload)});
  });
}

void DispatcherImpl::RouteTcp(Metadata meta, std::unique_ptr<Stream> client) {
  std::make_shared<TcpRoute>(*this, std::move(meta), std::move(client))->Run();
}

}  // namespace corvex
