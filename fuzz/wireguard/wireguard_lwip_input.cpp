// Untrusted IP packets from the tunnel into lwIP, addressed to the interface as the device delivers
// them. (What arrives on the TUN device has a target of its own: the flow table's.)
#include <cstring>
#include <vector>

#include "netstack/netstack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto stack = corvex::netstack::Netstack::Create({"10.77.0.6/32"}, 1280, [](std::span<const uint8_t>) {});
  if (size < 1 || !stack.ok()) return 0;
  std::vector<uint8_t> p(data + 1, data + size);
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    const uint8_t self[4] = {10, 77, 0, 6};
    std::memcpy(p.data() + 16, self, 4);
  }
  (*stack)->Input(p);
  return 0;
}
