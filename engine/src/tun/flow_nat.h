// The session table and packet translator of the TUN inbound's full-mode data path. Pure code over
// bytes, no I/O, so that what arrives on the TUN (outside input) is tested and fuzzed alone.
//
// A captured IPv4 flow is keyed by its whole 5-tuple as the app's socket sees it, and takes one path:
// - kRedirect (TCP): the system's own TCP stack terminates it. A packet app -> dst becomes
//   peer:port -> host:listen_port (peer and port allocated per flow), which the system delivers to the
//   engine's listener on the TUN's own address; the listener's answers host:listen_port -> peer:port
//   become dst -> app again. Redirected(port) names the original flow of an accepted connection.
// - kTunnel (TCP, UDP): the packet keeps its destination and gets the tunnel's address (and a port of
//   its own, the app's port where free) as its source, for a PacketTunnel; answers from the tunnel are
//   translated back. UDP is mapped endpoint-independently (one tunnel port per app socket, answers
//   from any remote accepted: a full-cone NAT). TCP SYNs get their MSS clamped to the tunnel's.
// - kDatagram (UDP): nothing is rewritten; the engine takes the payload. The session only keeps the
//   decision, so the rules run once per flow.
// Checksums are updated incrementally (RFC 1624) for the words that change; a packet whose transport
// checksum is partial (only the pseudo-header sum, as an offloading device hands it over) gets just the
// pseudo-header words updated. Sessions end with their flow: TCP after RST, or FIN both ways, plus a
// short linger; every path after an idle time-out; the table has a cap. Time comes from the clock given.
//
// Not thread-safe: the owner serialises calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvex::tun {

using Ip4 = std::array<uint8_t, 4>;

struct Endpoint4 {
  Ip4 ip{};
  uint16_t port = 0;
  bool operator==(const Endpoint4&) const = default;
};

inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;

// A flow as the app's socket sees it.
struct FlowKey {
  uint8_t protocol = 0;  // kTcp or kUdp
  Endpoint4 src;         // the app's address and port
  Endpoint4 dst;         // where the app sends to
  bool operator==(const FlowKey&) const = default;
};

enum class FlowPath : uint8_t { kRedirect, kTunnel, kDatagram };

struct NatConfig {
  Ip4 host{};                 // the TUN's own address; the engine's listener is bound there
  Ip4 peer{};                 // the address the listener sees redirected connections come from
  uint16_t listen_port = 0;   // the listener's port
  uint16_t redirect_port_min = 1024, redirect_port_max = 65535;
  std::optional<Ip4> tunnel;  // the PacketTunnel's address; unset: no kTunnel sessions
  // Ports of the tunnel address free for translated flows; the endpoint's own stack uses 0xC000-0xFFFF.
  uint16_t tunnel_port_min = 1024, tunnel_port_max = 0xBFFF;
  uint16_t tunnel_mss = 0;    // MSS clamp for tunnel TCP (0: none)
  size_t max_flows = 32768;
  std::chrono::seconds tcp_opening{30};        // SYN seen, not yet answered both ways
  std::chrono::seconds tcp_established{7200};  // idle time-out of an open TCP flow
  std::chrono::seconds tcp_closing{10};        // after RST, or FIN both ways
  std::chrono::seconds udp_idle{60};
};

using NatClock = std::function<std::chrono::steady_clock::time_point()>;

class FlowNat {
 public:
  enum class Verdict : uint8_t {
    kDrop,      // malformed, not IPv4 TCP/UDP, a fragment, or nothing the table can take
    kUnknown,   // a new flow: the caller decides its path (Open) and offers the packet again
    kToDevice,  // rewritten in place: write it back to the TUN device
    kToTunnel,  // rewritten in place: send it into the PacketTunnel
    kDatagram,  // a UDP datagram of a kDatagram session: the payload is for the engine, untouched
  };
  struct Outcome {
    Verdict verdict = Verdict::kDrop;
    uint64_t session = 0;  // the session the packet belongs to (0 for kDrop/kUnknown)
    FlowKey key;           // the flow as the app sees it (kUnknown and every session verdict)
    bool to_app = false;   // true for a packet travelling towards the app (an answer)
    size_t payload = 0;    // transport payload bytes, for traffic counters
    size_t payload_offset = 0;  // where the transport payload starts in the packet
  };

  FlowNat(NatConfig config, NatClock clock);

  // A packet read from the TUN device: the app's own packets and the listener's answers. `csum_partial`:
  // its transport checksum holds only the pseudo-header sum (a device with checksum offload).
  Outcome FromDevice(std::span<uint8_t> packet, bool csum_partial = false);
  // A packet from the tunnel for the tunnel's address: kToDevice (translated back towards the app) or
  // kDrop when no session owns it (the endpoint's own stack takes it then).
  Outcome FromTunnel(std::span<uint8_t> packet);
  // Opens a session for `key` on `path`; 0 when the table is full, no port is free, or the path is not
  // possible (kTunnel without a tunnel address, kRedirect for UDP, kDatagram for TCP).
  uint64_t Open(const FlowKey& key, FlowPath path);
  // The original flow of a connection the listener accepted from peer:`peer_port`.
  std::optional<FlowKey> Redirected(uint16_t peer_port) const;
  // Ends a session at once. Unknown ids are ignored.
  void Close(uint64_t session);
  // Removes the sessions whose time is up and returns their ids.
  std::vector<uint64_t> Expire();
  size_t Size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // or members: the implementation's choice
};

// Small helpers over raw IPv4 packets, shared with the inbound and its tests.
// One's complement sum of `data`, not complemented (feed several spans through `start`).
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t start = 0);
uint16_t ChecksumFold(uint32_t sum);  // folded and complemented: the value a header carries
// A complete IPv4/UDP packet from `src` to `dst` carrying `payload` into `out`; its size, or 0 when
// it does not fit.
size_t BuildUdp4(const Endpoint4& src, const Endpoint4& dst, std::span<const uint8_t> payload,
                 std::span<uint8_t> out);
// A TCP RST answering the TCP packet `packet` (as the far end would send it) into `out`; 0 when the
// packet is no TCP or is itself a RST.
size_t BuildTcpReset(std::span<const uint8_t> packet, std::span<uint8_t> out);

}  // namespace corvex::tun
