// Platforms without a TUN implementation (macOS runs the proxy-based split mode only).
#include "tun/tun_device.h"

namespace corvex::tun {
namespace {

class UnsupportedTun : public TunDevice {
 public:
  std::string Open(const TunConfig&) override { return "tun inbound is not supported on this platform"; }
  std::string Name() const override { return ""; }
  size_t Read(uint8_t*, size_t, Offload*) override { return 0; }
  bool Write(const uint8_t*, size_t, const Offload&) override { return false; }
  void Close() override {}
};

}  // namespace

std::unique_ptr<TunDevice> MakeTunDevice() { return std::make_unique<UnsupportedTun>(); }

}  // namespace corvex::tun
