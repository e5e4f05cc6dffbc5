// No in-kernel relaying on this platform: every connection is pumped through buffers.
#include "engine/kernel_relay.h"

namespace corvex {

bool KernelRelayAvailable() { return false; }

void StartKernelRelay(std::unique_ptr<Stream>, boost::asio::ip::tcp::socket&, std::vector<uint8_t>,
                      std::unique_ptr<Stream>, boost::asio::ip::tcp::socket&, std::vector<uint8_t>,
                      std::shared_ptr<TrackedConnection>, std::function<void()>) {}

}  // namespace corvex
