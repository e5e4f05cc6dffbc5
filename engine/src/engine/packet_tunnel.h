// An outbound that carries whole IP packets (the WireGuard endpoint), so that the TUN inbound can hand
// it captured flows as packets instead of terminating them in a userspace TCP first.
//
// Threads: every member may be called from any thread. Send never blocks: a full queue drops (bulk
// first, see below). The tap runs on the endpoint's receive thread(s) and must not block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace corvex {

class PacketTunnel {
 public:
  // Takes one packet that arrived from the tunnel for the tunnel's own address; true when it took it,
  // false to leave it to the endpoint's own stack. The packet may be rewritten in place; its memory is
  // the endpoint's again once the call returns (copy what must outlive it). Small UDP datagrams may be
  // handed over ahead of bulk packets that arrived with them; packets of one TCP flow keep their order.
  using Tap = std::function<bool(std::span<uint8_t> packet)>;

  virtual ~PacketTunnel() = default;
  // The tunnel's own IPv4 address: the source of every packet sent through it. Unset before Start or
  // when the endpoint has no IPv4 address.
  virtual std::optional<std::array<uint8_t, 4>> Address4() const = 0;
  // The largest IP packet the tunnel carries; TCP flows are clamped to fit.
  virtual int PacketMtu() const = 0;
  // Sends one IPv4 packet (source Address4(), checksums complete) into the tunnel. An urgent packet (a
  // small game datagram) never waits behind bulk packets queued before it.
  virtual void SendPacket(std::span<const uint8_t> packet, bool urgent) = 0;
  // Installs the tap that sees arriving packets before the endpoint's own stack; an empty function
  // removes it. Returns once no call of the previous tap is running; must not be called from the tap.
  virtual void SetTap(Tap tap) = 0;
};

}  // namespace corvex
