// The network side of a Device: one UDP socket on an asio executor. On each wake-up the receive loop
// reads the socket until it is empty (in batches, see udp_bind_io.h) and hands each batch to the device;
// a 100 ms timer drives its timers. Sends go straight to the socket from whichever thread the device runs
// on (non-blocking; a socket buffer that stays full drops the datagram, as UDP may). An idle socket
// costs nothing: the loop waits for readability, never polls.
//
// Close cancels the loop and the timer and closes the socket (on the executor when it still runs, at once
// when it is stopped) and lets go of them; queued handlers keep what they need, so the object may be
// destroyed after Close, even after its io_context.
#pragma once

#include <corvex/error.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "wireguard/device.h"
#include "wireguard/udp_bind_io.h"

namespace corvex::wg {

class UdpBind : public Transport {
 public:
  explicit UdpBind(boost::asio::any_io_executor ex);
  ~UdpBind() override;

  // Binds to `listen_port` (0: any) on all addresses, IPv6 dual-stack when available. `protect` (may be
  // empty) keeps the socket out of the engine's own TUN routes.
  // `offloads` says what the socket may use where the system has it (tests turn them off).
  Status Open(uint16_t listen_port, const std::function<std::string(std::intptr_t, bool)>& protect = {},
              udpio::Offloads offloads = {});
  // Starts feeding `device`; handlers still queued after Close keep it alive until they have run.
  void Run(std::shared_ptr<Device> device);
  void Close();
  uint16_t LocalPort() const;
  // What is in effect after Open: segmented sends, coalesced receives.
  udpio::Offloads ActiveOffloads() const;

  void Send(const UdpEndpoint& to, Bytes datagram) override;
  void SendBatch(const UdpEndpoint& to, std::span<const Bytes> datagrams) override;

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;  // owns the socket; queued handlers keep it alive
  // For sends from any thread: the socket number plus one in the high 32 bits (0 once closed), the
  // count of sends using it in the low 32 bits.
  static constexpr uint64_t kUsers = 0xffffffffu;
  std::atomic<uint64_t> state_{0};
  std::atomic<bool> gso_{false};
  bool v6_ = false;
};

}  // namespace corvex::wg
