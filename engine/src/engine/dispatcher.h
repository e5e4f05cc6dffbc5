// The one door from inbounds into the engine: routes by the rules, resolves, dials the chosen
// outbound, relays and tracks. Inbounds only parse their protocol and move bytes.
#pragma once

#include <corvex/error.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/metadata.h"
#include "engine/packet_tunnel.h"
#include "engine/stream.h"
#include "engine/tracker.h"

namespace corvex {

// Where the replies of a UDP flow go back to the client (SOCKS5 relay socket, TUN, direct inbound).
class UdpReturn {
 public:
  virtual ~UdpReturn() = default;
  // One reply datagram from `from`; runs on the flow's executor. Must not block.
  virtual void Deliver(const Destination& from, std::span<const uint8_t> payload) = 0;
};

// One client's UDP traffic. Each distinct destination is routed (and tracked) on its own.
class UdpFlow {
 public:
  virtual ~UdpFlow() = default;
  // Sends one datagram; call on the flow's executor. Dropped quietly when the route rejects it.
  virtual void Send(const Destination& to, std::span<const uint8_t> payload) = 0;
  // Ends the flow and every outbound socket it opened. Idempotent.
  virtual void Close() = 0;
};

// An outbound connection the router chose and dialed, already registered in the tracker.
struct RoutedConnection {
  std::unique_ptr<Stream> remote;
  std::shared_ptr<TrackedConnection> track;  // the caller counts bytes and Removes it when done
};
using RoutedHandler = std::function<void(Result<RoutedConnection>)>;

// How a captured flow travels, decided on its first packet.
struct PacketRoute {
  PacketTunnel* tunnel = nullptr;            // set: the flow goes into this tunnel as IP packets
  std::shared_ptr<TrackedConnection> track;  // with tunnel: registered in `tracker`; the caller counts
  Tracker* tracker = nullptr;                // bytes and Removes it when the flow ends
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Takes over an accepted client connection whose destination is in meta: sniffs when a rule asks,
  // routes, resolves, dials, relays both ways with counting, and closes both sides at the end.
  virtual void RouteTcp(Metadata meta, std::unique_ptr<Stream> client) = 0;
  // Routes and dials without relaying (no sniffing): for sessions that rewrite what they forward, such
  // as plain HTTP proxy requests. The handler runs once on `ex`. Rejections fail with "rejected".
  virtual void DialRouted(Metadata meta, Executor ex, RoutedHandler handler) = 0;
  // Opens a UDP flow for one client on executor `ex`; replies go to `back`.
  virtual std::shared_ptr<UdpFlow> OpenUdp(Metadata meta, Executor ex, std::shared_ptr<UdpReturn> back) = 0;
  // Decides a flow the TUN captured on its first packet, before any of it is terminated. A flow the
  // rules send to an outbound that carries packets is routed there and tracked; every other one
  // (direct, rejected, hijacked, or one whose decision needs bytes not seen yet: a TCP flow that meets a
  // sniff rule) is left to RouteTcp or OpenUdp. `first_payload` is a UDP flow's first datagram. `meta`
  // keeps what the owner lookup found, so the flow is never looked up twice.
  virtual PacketRoute PrerouteFlow(Metadata& /*meta*/, std::span<const uint8_t> /*first_payload*/) { return {}; }
};

}  // namespace corvex
