// The "tun" inbound: a TUN device whose IPv4 TCP and UDP flows reach the engine's rules with their
// original destinations, without a userspace TCP on the way (see flow_nat.h for the translation):
// - TCP that the rules do not send into a packet tunnel at its SYN is redirected to a listener of ours
//   on the device's own address, so the system's own TCP stack terminates it; the accepted connection
//   is routed (sniffing, owner lookup, rules) and relayed kernel socket to kernel socket.
// - TCP and UDP that the rules send to an outbound carrying packets (the WireGuard endpoint) travel as
//   packets, translated to the tunnel's address; small datagrams go first.
// - Other UDP is handed to the engine as datagrams; answers are written back as packets built here.
// IPv6 and other protocols from the device are dropped.
//
// Threads: one reader thread takes packets from the device (all queued packets per wake-up); the
// tunnel's tap writes its answers from the tunnel's receive thread; accepted connections and UDP flows
// run on strands of the engine's io_context. The session table is under one mutex held only for the
// translation itself. A UDP flow idle for 60 s in both directions is closed (a sweep every 10 s), and
// there are at most kMaxUdpFlows of them. With auto_route the inbound adds the routes that send the
// machine's traffic into the device once it is ready, and removes them first on Close.
#pragma once

#include <corvex/options.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/dispatcher.h"
#include "engine/inbound.h"
#include "engine/live_streams.h"
#include "engine/packet_tunnel.h"
#include "engine/udp_flow_table.h"
#include "tun/auto_route.h"
#include "tun/flow_nat.h"
#include "tun/tun_device.h"

namespace corvex::tun {

class TunInbound : public Inbound {
 public:
  static constexpr size_t kMaxUdpFlows = 4096;
  // Packets one super-segment may be cut into for the tunnel (64 KiB in segments of at least 536 bytes).
  static constexpr size_t kMaxSegments = 128;
  // Device queues, each with a reader thread, at most: flows spread over them and over the cores.
  static constexpr unsigned kMaxQueues = 4;

  // `table` (default: this platform's) receives the auto_route routes; `peer_hosts` are the endpoints'
  // peers, kept on their original path; `tunnel` (may be null) is where flows routed to it go as
  // packets.
  TunInbound(boost::asio::io_context& io, Dispatcher& dispatcher, TunInboundOptions options,
             std::unique_ptr<TunDevice> device = nullptr, std::unique_ptr<RouteTable> table = nullptr,
             std::vector<std::string> peer_hosts = {}, PacketTunnel* tunnel = nullptr);
  ~TunInbound() override;

  const std::string& Tag() const override { return options_.tag; }
  std::string Kind() const override { return "tun"; }
  Status Start() override;
  void EndConnections() override { live_.CloseAll(); }
  size_t OpenConnections() const override { return live_.Count(); }
  void Close() override;
  // The interface name the device got.
  std::string InterfaceName() const;
  // How long a UDP flow may stay silent before it is closed, and how often that is checked; call before
  // Start (tests shorten them).
  void SetUdpIdle(std::chrono::steady_clock::duration idle, std::chrono::steady_clock::duration sweep);
  // Open UDP flows handed to the engine as datagrams.
  size_t UdpFlowCount();
  // Sessions in the translator's table.
  size_t SessionCount();

 private:
  struct Shared;
  class UdpBack;
  struct Reader;

  void ReadLoop(size_t queue);
  void FromDevice(Reader& r, std::span<uint8_t> packet, const Offload& off);
  bool OpenFlow(const FlowNat::Outcome& first, std::span<const uint8_t> packet);
  void ToTunnel(Reader& r, std::span<uint8_t> packet, const Offload& off, const FlowNat::Outcome& o);
  bool FromTunnel(std::span<uint8_t> packet);
  void Datagram(const FlowNat::Outcome& o, std::span<const uint8_t> packet);
  void Refuse(size_t queue, std::span<const uint8_t> packet);
  // The device queue a flow's packets are written on, so the system keeps steering it to one reader.
  size_t QueueOf(const FlowKey& key, bool game) const;
  void Accept();
  void Accepted(boost::asio::ip::tcp::socket socket);
  Metadata FlowMetadata(Network network, const Endpoint4& client, const Endpoint4& original) const;
  Status Listen(const boost::asio::ip::address_v4& host);
  Status InstallRoutes();
  void Sweep();

  boost::asio::io_context& io_;
  Dispatcher& dispatcher_;
  TunInboundOptions options_;
  std::unique_ptr<TunDevice> device_;
  PacketTunnel* tunnel_;
  Ip4 peer_{};  // where redirected connections come from
  bool tap_set_ = false;
  std::shared_ptr<Shared> shared_;                 // session table and what hangs off it; closers hold it weakly
  std::unique_ptr<UdpFlowTable<uint64_t>> flows_;  // datagram flows by the app's address and port
  std::vector<std::thread> readers_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // accepts and the sweep
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer sweep_;
  boost::asio::steady_timer pause_;  // between accepts that failed
  std::chrono::steady_clock::duration udp_idle_ = std::chrono::seconds(60);
  std::chrono::steady_clock::duration sweep_every_ = std::chrono::seconds(10);
  std::unique_ptr<RouteTable> table_;
  std::vector<std::string> peer_hosts_;
  std::unique_ptr<AutoRoute> routes_;
  LiveStreams live_;  // redirected connections handed to the engine
};

}  // namespace corvex::tun
