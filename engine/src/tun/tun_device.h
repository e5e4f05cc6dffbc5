// A TUN device: IP packets in and out of the operating system. One small interface with a file per
// platform (Linux /dev/net/tun, Windows Wintun, a default that refuses). Standard library only, so the
// Windows implementation can include it.
//
// Threads: Read blocks and is called from one reader thread; Write may be called from any thread;
// Close unblocks Read (which then returns 0) and releases the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvex::tun {

struct TunConfig {
  std::string name;                    // interface name ("" lets the system choose)
  std::vector<std::string> addresses;  // prefixes of the interface ("172.19.0.1/30")
  int mtu = 1500;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Creates the interface with its addresses and MTU and brings it up. "" on success, else the error.
  virtual std::string Open(const TunConfig& config) = 0;
  // The name the interface got.
  virtual std::string Name() const = 0;
  // Waits for one packet and copies it into buf; 0 once the device is closed or failed.
  virtual size_t Read(uint8_t* buf, size_t size) = 0;
  // Sends one packet to the system; false when it could not (closed, full ring).
  virtual bool Write(const uint8_t* data, size_t size) = 0;
  // Unblocks Read and releases the interface. Idempotent.
  virtual void Close() = 0;
};

// The device of this platform.
std::unique_ptr<TunDevice> MakeTunDevice();

}  // namespace corvex::tun
