// Untrusted IP packets into lwIP: from the tunnel (addressed to the interface, as the device delivers
// them) and from a TUN device through the capture NAT, in both directions.
#include <cstring>
#include <vector>

#include "netstack/netstack.h"
#include "tun/capture_nat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto stack = corvex::netstack::Netstack::Create({"10.77.0.6/32"}, 1280, [](std::span<const uint8_t>) {});
  static corvex::tun::CaptureNat nat({172, 19, 0, 2}, 1, 1);
  if (size < 1 || !stack.ok()) return 0;
  std::vector<uint8_t> p(data + 1, data + size);
  if (data[0] & 1) {
    if (p.size() >= 20 && (p[0] >> 4) == 4) {
      const uint8_t self[4] = {10, 77, 0, 6};
      std::memcpy(p.data() + 16, self, 4);
    }
    (*stack)->Input(p);
  } else {
    std::vector<uint8_t> copy = p;
    nat.Inbound(p);
    nat.Outbound(copy, corvex::tun::Endpoint4{{1, 2, 3, 4}, 5});
  }
  return 0;
}
