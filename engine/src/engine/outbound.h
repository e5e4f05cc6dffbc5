// What an outbound or endpoint offers to the router, the relay and the Clash API.
#pragma once

#include <corvex/error.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/lifecycle.h"
#include "engine/packet_tunnel.h"
#include "engine/stream.h"

namespace corvex {

using DialHandler = std::function<void(boost::system::error_code, std::unique_ptr<Stream>)>;

class Outbound : public Lifecycle {
 public:
  // The tag the document gave it ("direct", "wg-ep").
  virtual const std::string& Tag() const = 0;
  // The kind as the document names it ("direct", "wireguard").
  virtual std::string Kind() const = 0;
  // The Clash type name the API shows ("Direct", "WireGuard").
  virtual std::string ClashType() const = 0;
  // Connects to dest.ip:dest.port (the caller has resolved any domain; dest.host is for logs) and hands
  // over a stream bound to `ex`. The handler runs exactly once, on `ex`, within the outbound's own dial
  // time-out (at most 15 s), or with operation_aborted once Close ran.
  virtual void DialTcp(const Destination& dest, Executor ex, DialHandler handler) = 0;
  // Opens a datagram socket to any destination, bound to `ex`.
  virtual Result<std::unique_ptr<PacketConn>> ListenUdp(Executor ex) = 0;
  // The packet path of an outbound that carries IP packets; nullptr for those that only dial.
  virtual PacketTunnel* Packets() { return nullptr; }
  // Hosts the outbound itself sends to (an endpoint's peers), whose traffic keeps its original path.
  virtual std::vector<std::string> PeerHosts() const { return {}; }
};

}  // namespace corvex
