// The Dispatcher of an engine: for every connection from an inbound it walks the rules (looking up
// the owning process only when a rule needs it) (sniffing, DNS hijack, reject, route), resolves the
// destination through the DNS section, dials the chosen outbound, registers the connection in the
// tracker and relays. Each connection runs on the executor of its client stream.
#pragma once

#include <functional>
#include <memory>

#include "engine/dispatcher.h"
#include "engine/loghub.h"
#include "engine/outbound.h"
#include "engine/resolver.h"
#include "engine/tracker.h"
#include "platform/process_lookup.h"
#include "route/router.h"

namespace corvex {

struct DispatchDeps {
  const Router* router = nullptr;
  Resolver* resolver = nullptr;
  Tracker* tracker = nullptr;
  LogHub* log = nullptr;
  ProcessLookup* process = nullptr;  // nullptr: no lookup
  std::function<Outbound*(const std::string&)> find_outbound;
};

class DispatcherImpl : public Dispatcher {
 public:
  explicit DispatcherImpl(DispatchDeps deps) : d_(std::move(deps)) {}
  void RouteTcp(Metadata meta, std::unique_ptr<Stream> client) override;
  void DialRouted(Metadata meta, Executor ex, RoutedHandler handler) override;
  std::shared_ptr<UdpFlow> OpenUdp(Metadata meta, Executor ex, std::shared_ptr<UdpReturn> back) override;
  PacketRoute PrerouteFlow(Metadata& meta, std::span<const uint8_t> first_payload) override;

  // Offers a dial already under way to `outbound` to `take`; false when there is none to take.
  using DialInFlight = std::function<bool(const std::string& outbound, DialHandler take)>;
  // The one route-and-connect path, once the rules chose `dec` (action route): dials its outbound (or
  // takes the dial `in_flight` offers), logs the outcome and registers the connection in the tracker,
  // which takes `meta`. handler runs once on ex; it fails with "no outbound <tag>" or
  // "dial <destination>: <reason>".
  void Connect(const RouteDecision& dec, Metadata meta, Executor ex, RoutedHandler handler,
               const DialInFlight& in_flight = nullptr);
  // Resolves dest if it names a domain and dials through `out`; handler runs on ex.
  void ResolveAndDial(Outbound& out, const Destination& dest, Executor ex, DialHandler handler);
  // Resolves dest's domain (if any) and hands back a copy with ip set; handler runs on ex.
  void Resolve(const Destination& dest, Executor ex, std::function<void(Result<Destination>)> handler);
  // Walks the rules from `from`. The owning process is looked up the first time a rule needs it
  // and kept in meta, so a connection costs one lookup at most; not finding it is no error.
  RouteDecision Match(Metadata& meta, size_t from = 0);
  // Match for a datagram: a sniff rule looks into `first` (DNS) and matching goes on after it.
  RouteDecision MatchDatagram(Metadata& meta, std::span<const uint8_t> first);
  const DispatchDeps& deps() const { return d_; }

 private:
  DispatchDeps d_;
};

}  // namespace corvex
