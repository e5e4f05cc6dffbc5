// The "wireguard" endpoint: a WireGuard Device on its own UDP socket, carrying an lwIP interface with
// the endpoint's addresses, so that the engine's TCP and UDP can leave through the tunnel.
//
// Start resolves the peers, binds the socket, adds the interface and brings the peers up (a peer with a
// persistent keepalive handshakes at once). Close aborts every connection, removes the interface,
// closes the socket and wipes the keys; a new endpoint can start right after.
//
// It is also a PacketTunnel: the TUN inbound sends captured flows as IP packets (urgent ones are sealed
// on its thread at once, bulk ones go through a SendStage), and its tap sees decrypted packets for the
// endpoint's IPv4 address before lwIP; lwIP gets what the tap declines. lwIP's own output takes the same
// two paths, chosen by the packet (a small UDP datagram is urgent).
#pragma once

#include <corvex/options.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/outbound.h"
#include "wireguard/device.h"

namespace corvex::netstack {
class Netstack;
}

namespace corvex::wg {

class UdpBind;
class SendStage;
class CryptoPool;
class TapSink;

class WireGuardEndpoint : public Outbound, public PacketTunnel {
 public:
  using Logger = std::function<void(const std::string& line)>;
  // `log` (may be empty) receives the endpoint's few informational lines; never a key.
  WireGuardEndpoint(boost::asio::io_context& io, Logger log, WireGuardEndpointOptions options);
  ~WireGuardEndpoint() override;

  const std::string& Tag() const override { return options_.tag; }
  std::string Kind() const override { return "wireguard"; }
  std::string ClashType() const override { return "WireGuard"; }
  // Keeps the endpoint's UDP socket out of the engine's TUN routes; set before Start.
  void SetSocketProtector(std::function<std::string(std::intptr_t, bool)> protect) { protect_ = std::move(protect); }
  Status Start() override;
  void Close() override;
  void DialTcp(const Destination& dest, Executor ex, DialHandler handler) override;
  Result<std::unique_ptr<PacketConn>> ListenUdp(Executor ex) override;
  PacketTunnel* Packets() override { return this; }
  std::vector<std::string> PeerHosts() const override;

  std::optional<std::array<uint8_t, 4>> Address4() const override;
  int PacketMtu() const override { return static_cast<int>(options_.mtu); }
  void SendPacket(std::span<const uint8_t> packet, bool urgent) override;
  // May come before Start; Close removes the tap. The tap must not call SetTap.
  void SetTap(Tap tap) override;

  // The device, once started (tests read its statistics).
  Device* device() { return device_.get(); }
  // Packets the bulk queue dropped (oldest first) since Start.
  uint64_t BulkDrops() const;
  uint16_t LocalPort() const;

 private:
  Result<DeviceConfig> BuildConfig();

  boost::asio::io_context& io_;
  Logger log_;
  std::function<std::string(std::intptr_t, bool)> protect_;
  WireGuardEndpointOptions options_;
  std::shared_ptr<netstack::Netstack> stack_;
  std::unique_ptr<CryptoPool> pool_;
  std::unique_ptr<UdpBind> bind_;
  std::shared_ptr<Device> device_;
  std::unique_ptr<TapSink> sink_;
  std::unique_ptr<SendStage> bulk_;
  std::atomic<Device*> out_device_{nullptr};        // where packets go; null before Start and after Close
  std::optional<std::array<uint8_t, 4>> address4_;  // set before out_device_
  SystemClock clock_;
};

}  // namespace corvex::wg
