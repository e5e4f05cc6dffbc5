// The platform part of UdpBind: receiving what waits on its non-blocking socket in one batch and sending
// many datagrams with few system calls. Linux (udp_bind_linux.cpp) uses recvmmsg and sendmmsg, with UDP
// GRO on receive and UDP GSO on send where the kernel has them; elsewhere (udp_bind_default.cpp) one
// datagram per call.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <span>

#include "wireguard/device.h"

namespace corvex::wg::udpio {

using Socket = boost::asio::ip::udp::socket;
using Native = Socket::native_handle_type;

// What a socket may use beyond one datagram per call; false forces the plain path (tests use that).
struct Offloads {
  bool gso = true;
  bool gro = true;
};

class Receiver {
 public:
  // Turns on coalesced receive (GRO) when wanted and the kernel has it.
  Receiver(Socket& socket, bool want_gro);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Calls `ready` on the socket's executor once a datagram waits (it may already wait now), or with the
  // error that ended the wait. A datagram that arrives at any moment before or during the call is seen.
  void AsyncWait(std::function<void(boost::system::error_code)> ready);
  // The datagrams waiting now, at most one batch; empty when none waits or the read failed. Their bytes
  // stay valid until the next call; senders are plain IPv4 for v4-mapped addresses.
  std::span<Incoming> Receive();
  // True when the last Receive found the socket empty after what it returned, so that another call
  // would only be told so (the next AsyncWait still sees anything that arrives from now on).
  bool Drained() const;
  bool Gro() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the kernel segments datagrams for this socket (UDP GSO).
bool ProbeGso(Native fd);

// Sends datagrams to `to` (in the socket's address family) in order; from any thread. A send that the
// kernel rejects for segmentation turns `gso` off for good and goes out unsegmented.
void SendDatagrams(Native fd, const boost::asio::ip::udp::endpoint& to, std::span<const Bytes> datagrams,
                   std::atomic<bool>& gso);

}  // namespace corvex::wg::udpio
