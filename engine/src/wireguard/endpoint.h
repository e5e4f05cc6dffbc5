// The "wireguard" endpoint: a WireGuard Device on its own UDP socket, carrying an lwIP interface with
// the endpoint's addresses, so that the engine's TCP and UDP can leave through the tunnel.
//
// Start resolves the peers, binds the socket, adds the interface and brings the peers up (a peer with a
// persistent keepalive handshakes at once). Close aborts every connection, removes the interface,
// closes the socket and wipes the keys; a new endpoint can start right after.
#pragma once

#include <corvex/options.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "engine/outbound.h"
#include "wireguard/device.h"

namespace corvex::netstack {
class Netstack;
}

namespace corvex::wg {

class UdpBind;

class WireGuardEndpoint : public Outbound {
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

  // The device, once started (tests read its statistics).
  Device* device() { return device_.get(); }
  uint16_t LocalPort() const;

 private:
  Result<DeviceConfig> BuildConfig();

  boost::asio::io_context& io_;
  Logger log_;
  std::function<std::string(std::intptr_t, bool)> protect_;
  WireGuardEndpointOptions options_;
  std::shared_ptr<netstack::Netstack> stack_;
  std::unique_ptr<UdpBind> bind_;
  std::shared_ptr<Device> device_;
  std::unique_ptr<PacketSink> sink_;
  std::atomic<Device*> out_device_{nullptr};  // where the interface's packets go
  SystemClock clock_;
};

}  // namespace corvex::wg
