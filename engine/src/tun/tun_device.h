// A TUN device: IP packets in and out of the operating system. One small interface with a file per
// platform (Linux /dev/net/tun, Windows Wintun, a default that refuses). Standard library only, so the
// Windows implementation can include it.
//
// Threads: Read blocks and is called from one reader thread per queue; Write may be called from any
// thread; Close unblocks Read (which then returns 0) and releases the device.
//
// A device may have several queues (Linux IFF_MULTI_QUEUE): the system spreads flows over them, each
// read by a thread of its own, and steers a flow's packets to the queue its answers were last written
// on; so the packets of one flow should always be written on one queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvex::tun {

struct TunConfig {
  std::string name;                    // interface name ("" lets the system choose)
  std::vector<std::string> addresses;  // prefixes of the interface ("172.19.0.1/30")
  int mtu = 1500;
  // Ask for checksum and TCP segmentation offload where the system has them (Linux: IFF_VNET_HDR), so
  // that one read or write moves a TCP super-segment of up to 64 KiB; without them, plain packets.
  bool offload = false;
  // Queues to ask for; the device may make fewer (1 where the system has no multi-queue TUN).
  int queues = 1;
};

// What an offloading device says about one packet (a virtio-net header on Linux). A plain packet has
// gso kNone and needs_csum false: its checksums are complete. Pure helpers for these are in offload.h.
struct Offload {
  // kUdp4 is IPv4 UDP fragmentation offload, which no device here asks for; Read never reports it.
  enum class Gso : uint8_t { kNone, kTcp4, kTcp6, kUdp4 };
  Gso gso = Gso::kNone;
  uint16_t gso_size = 0;  // payload bytes per segment the super-segment is cut into
  uint16_t hdr_len = 0;   // IP plus transport header bytes (Read takes it from the TCP header)
  // The transport checksum holds only the pseudo-header sum; the rest is to be added from csum_start,
  // and the result stored at csum_start + csum_offset.
  bool needs_csum = false;
  uint16_t csum_start = 0, csum_offset = 0;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Creates the interface with its addresses and MTU and brings it up. "" on success, else the error.
  virtual std::string Open(const TunConfig& config) = 0;
  // The name the interface got.
  virtual std::string Name() const = 0;
  // How many queues Open made (at least 1); Read and Write take a queue index below it.
  virtual size_t Queues() const { return 1; }
  // Read and Write on one queue; the plain forms below use queue 0.
  virtual size_t ReadQueue(size_t queue, uint8_t* buf, size_t size, Offload* off) {
    return queue == 0 ? Read(buf, size, off) : 0;
  }
  virtual bool WriteQueue(size_t queue, const uint8_t* data, size_t size, const Offload& off) {
    (void)queue;
    return Write(data, size, off);
  }
  // True when Open enabled offloads: Read may then hand over super-segments and partial checksums.
  virtual bool Offloading() const { return false; }
  // Waits for one packet and copies it into buf (a longer one is cut at size; an offloading device's
  // reader passes kMaxOffloadPacket bytes of offload.h); 0 once the device is closed or failed. Packets
  // already queued are read without waiting again. `off` (may be null) receives what the device says
  // about the packet; without it an offloading device completes checksums and drops super-segments.
  virtual size_t Read(uint8_t* buf, size_t size, Offload* off) = 0;
  size_t Read(uint8_t* buf, size_t size) { return Read(buf, size, nullptr); }
  // Sends one packet to the system; false when it could not (closed, full ring, a header the system
  // refused). `off` describes a super-segment or a partial checksum (the field then holds the pseudo-
  // header sum over the whole transport length, as Read hands them over); only an offloading device
  // takes anything but a plain packet, which it sends with an empty header.
  virtual bool Write(const uint8_t* data, size_t size, const Offload& off) = 0;
  bool Write(const uint8_t* data, size_t size) { return Write(data, size, Offload{}); }
  // Runs `fn` where the device's own address is local (the network namespace it was made in), so that
  // sockets bound to that address can be opened. Here that is the caller's.
  virtual void InDeviceNamespace(const std::function<void()>& fn) { fn(); }
  // Unblocks Read and releases the interface. Idempotent.
  virtual void Close() = 0;
};

// The device of this platform.
std::unique_ptr<TunDevice> MakeTunDevice();

}  // namespace corvex::tun
