// A WireGuard device: our identity, its peers, and the send and receive pipelines between plain IP
// packets (the netstack side) and UDP datagrams (the network side), after wireguard-go's device.
//
// Pipeline: SendPacket picks the peer by the packet's destination (cryptokey routing), pads it to 16
// bytes, seals it with the current session and hands the datagram to the Transport; without a usable
// session the packet is staged and a handshake starts. ReceiveDatagram checks size and type, then the
// MACs (handshakes) or the receiver index, age and counter (transport), decrypts in place, runs the
// replay window and the allowed-ips source check and hands the packet to the PacketSink. Anything
// failing a check is dropped quietly and counted; the drop path allocates nothing.
//
// Locking: one mutex guards all state (sessions, counters, timers) and is held only for that: sealing and
// opening of transport data run outside it, on the caller's thread or spread over a CryptoPool for large
// batches, so several threads can send and receive at once. A batch is delivered and sent in its own
// order (TCP suffers from reordering). Handshake messages and keepalives are still built and sent with
// the mutex held; the Transport and PacketSink must therefore not call back into the device.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/cookie.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace corvex::wg {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time for every timer.
  virtual TimePoint Now() = 0;
  // Wall-clock time since the Unix epoch, for handshake timestamps only.
  virtual std::chrono::nanoseconds WallNow() = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint Now() override;
  std::chrono::nanoseconds WallNow() override;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one datagram; failures are the network's (UDP), never reported back. Called from any thread.
  virtual void Send(const UdpEndpoint& to, Bytes datagram) = 0;
  // Sends datagrams to one destination in this order; a socket may hand them to the kernel at once.
  virtual void SendBatch(const UdpEndpoint& to, std::span<const Bytes> datagrams) {
    for (Bytes d : datagrams) Send(to, d);
  }
};

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Takes one decrypted, verified IP packet; it may be rewritten in place. Calls come one at a time
  // per receiving thread, in arrival order except that small UDP datagrams go ahead of bulk.
  virtual void Deliver(MutBytes ip_packet) = 0;
};

class CryptoPool;

// One datagram as the socket received it.
struct Incoming {
  MutBytes datagram;
  UdpEndpoint from;
};

struct PeerConfig {
  Key public_key{};
  Key preshared_key{};  // all zero: none
  std::vector<IpPrefix> allowed_ips;
  std::optional<UdpEndpoint> endpoint;
  std::chrono::seconds persistent_keepalive{0};
};

struct DeviceConfig {
  Key private_key{};
  int mtu = 1420;  // largest plain packet; padding never goes past it
  std::vector<PeerConfig> peers;
  CryptoPool* pool = nullptr;  // spreads large batches over more cores; null: the caller's thread alone
};

struct PeerStats {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t handshakes = 0;  // completed
  uint64_t initiations_sent = 0;
  std::optional<TimePoint> last_handshake;
  std::optional<UdpEndpoint> endpoint;
};

struct DropStats {
  uint64_t bad_size = 0, bad_mac = 0, bad_handshake = 0, unknown_index = 0, expired = 0, bad_auth = 0, replayed = 0,
           bad_source = 0, no_route = 0, cookie_replies_sent = 0;
};

class Device {
 public:
  Device(DeviceConfig config, Transport& transport, PacketSink& sink, Clock& clock);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Brings peers up: those with a persistent keepalive start their handshake now.
  void Up();
  // Encrypts one IP packet towards the peer that owns its destination; drops what no peer owns.
  void SendPacket(Bytes ip_packet);
  // The same for many packets: one lock for their state, sealed in parallel when the batch is large,
  // sent in their order.
  void SendPackets(std::span<const Bytes> ip_packets);
  // Processes one datagram from the network; `datagram` is decrypted in place.
  void ReceiveDatagram(MutBytes datagram, const UdpEndpoint& from);
  // The same for a batch from one wake-up of the socket.
  void ReceiveBatch(std::span<Incoming> batch);
  // Runs the timers that are due. Call it often (every 100 ms is plenty).
  void Tick();
  // Forgets every session and handshake (keys are wiped); used on close.
  void Down();

  PeerStats Stats(size_t peer) const;
  DropStats Drops() const;
  size_t PeerCount() const { return peers_.size(); }
  // True when any handshake attempt is in flight or any session exists.
  bool HasSession(size_t peer) const;

 private:
  struct Keypair;
  struct Peer;
  struct IndexEntry {
    Peer* peer;
    Keypair* keypair;  // null while the index names a handshake
  };

  struct Outgoing;
  struct Opening;

  uint32_t NewIndex(Peer* peer, Keypair* keypair);
  bool Reserve(Bytes packet, Outgoing* out);
  void SealAndSend(std::span<Outgoing> jobs);
  bool Admit(Incoming& in, Opening* out);
  void Finish(std::span<Opening*> jobs, bool small_udp_only);
  void ForEach(size_t n, const std::function<void(size_t)>& fn);
  void SendInitiation(Peer& p, bool is_retry);
  void SendStaged(Peer& p);
  void SendKeepalive(Peer& p);
  void SendTransport(Peer& p, Keypair& kp, Bytes packet);
  void SendRaw(Peer& p, Bytes datagram);
  bool Usable(const Keypair* kp) const;
  void BeginSession(Peer& p, const SessionKeys& keys, bool initiator);
  void ZeroKeys(Peer& p);
  void DropKeypair(std::unique_ptr<Keypair>& kp);
  void OnInitiation(uint8_t* msg, size_t size, const UdpEndpoint& from);
  void OnResponse(uint8_t* msg, size_t size, const UdpEndpoint& from);
  void OnCookieReply(const uint8_t* msg);
  bool AfterOpen(Opening& job);
  bool CheckSource(const Peer& p, Bytes packet, size_t* length) const;
  bool UnderLoad();
  bool CheckHandshakeMacs(uint8_t* msg, size_t size, const UdpEndpoint& from, uint32_t sender);
  void TickPeer(Peer& p, TimePoint now);
  void KeepFreshSending(Peer& p);
  void KeepFreshReceiving(Peer& p);
  TimePoint Jitter();
  void AuthenticatedTraversal(Peer& p);

  mutable std::mutex mu_;
  Transport& transport_;
  PacketSink& sink_;
  Clock& clock_;
  CryptoPool* pool_;
  Identity identity_;
  int mtu_;
  CookieChecker checker_;
  AllowedIps allowed_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unordered_map<uint32_t, IndexEntry> indices_;
  std::vector<uint8_t> scratch_;
  std::minstd_rand jitter_rng_;
  DropStats drops_;
  TimePoint load_window_start_{};
  int load_count_ = 0;
  uint64_t next_keypair_id_ = 1;
};

}  // namespace corvex::wg
