// The "tun" inbound: a TUN device whose IPv4 TCP and UDP flows end in an lwIP interface of their own
// (through CaptureNat) and reach the engine's Dispatcher with their original destinations, so the same
// rules send them to "direct" or "wg-ep". IPv6 and other protocols from the device are dropped.
//
// Threads: one reader thread moves packets from the device into lwIP; lwIP's output goes back to the
// device from lwIP's thread; accepted connections and UDP datagrams are handed to the Dispatcher on a
// strand of the engine's io_context. A UDP flow idle for 60 s in both directions is closed (a sweep on
// the strand every 10 s). With auto_route the inbound adds the routes that send the machine's traffic
// into the device once it is ready, and removes them first on Close (see auto_route.h).
#pragma once

#include <corvex/options.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/dispatcher.h"
#include "engine/inbound.h"
#include "tun/auto_route.h"
#include "tun/capture_nat.h"
#include "tun/tun_device.h"

struct tcp_pcb;
struct udp_pcb;
struct pbuf;

namespace corvex::netstack {
class Netstack;
}

namespace corvex::tun {

class TunInbound : public Inbound {
 public:
  // `table` (default: this platform's) receives the auto_route routes; `peer_hosts` are the endpoints'
  // peers, kept on their original path.
  TunInbound(boost::asio::io_context& io, Dispatcher& dispatcher, TunInboundOptions options,
             std::unique_ptr<TunDevice> device = nullptr, std::unique_ptr<RouteTable> table = nullptr,
             std::vector<std::string> peer_hosts = {});
  ~TunInbound() override;

  const std::string& Tag() const override { return options_.tag; }
  std::string Kind() const override { return "tun"; }
  Status Start() override;
  void Close() override;
  // The interface name the device got.
  std::string InterfaceName() const;
  // How long a UDP flow may stay silent before it is closed, and how often that is checked; call before
  // Start (tests shorten them).
  void SetUdpIdle(std::chrono::steady_clock::duration idle, std::chrono::steady_clock::duration sweep);
  // Open UDP flows.
  size_t UdpFlowCount();

  // Internal, called from lwIP's callbacks with the core lock held.
  Metadata FlowMetadata(Network network, const Endpoint4& client, const Endpoint4& original) const;
  bool Accept(struct tcp_pcb* pcb);
  void Datagram(const Endpoint4& client, struct pbuf* p);
  // Internal, called by a flow's return path: sends one answer to `client` as if from `from`.
  void Answer(const Endpoint4& client, const Endpoint4& from, std::span<const uint8_t> payload);

 private:
  void ReadLoop();
  void OnStackOutput(std::span<const uint8_t> packet);
  void HandleUdp(Endpoint4 client, Endpoint4 original, std::vector<uint8_t> payload);
  Status Listen();
  Status InstallRoutes();
  void Sweep();

  struct Flow {
    std::shared_ptr<UdpFlow> flow;
    std::shared_ptr<std::atomic<int64_t>> last;  // steady clock ticks of the last datagram either way
  };

  Dispatcher& dispatcher_;
  TunInboundOptions options_;
  std::unique_ptr<TunDevice> device_;
  std::shared_ptr<netstack::Netstack> stack_;
  std::unique_ptr<CaptureNat> nat_;      // guarded by the lwIP core lock
  std::vector<uint8_t> scratch_;         // guarded by the lwIP core lock
  std::optional<Endpoint4> udp_source_;  // source of the UDP answer being sent (core lock)
  struct tcp_pcb* listener_ = nullptr;
  struct udp_pcb* udp_ = nullptr;
  std::thread reader_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::mutex flows_mu_;
  std::map<uint64_t, Flow> flows_;
  bool closed_ = false;
  boost::asio::steady_timer sweep_;
  std::chrono::steady_clock::duration udp_idle_ = std::chrono::seconds(60);
  std::chrono::steady_clock::duration sweep_every_ = std::chrono::seconds(10);
  std::unique_ptr<RouteTable> table_;
  std::vector<std::string> peer_hosts_;
  std::unique_ptr<AutoRoute> routes_;
};

}  // namespace corvex::tun
