// Relaying between two kernel TCP sockets without copying through user space: on Linux splice(2)
// moves each direction's bytes from one socket into a pipe and from the pipe into the other.
// Other platforms have no such path; the relay then pumps through buffers.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/stream.h"
#include "engine/tracker.h"

namespace corvex {

// True when this platform can relay in the kernel.
bool KernelRelayAvailable();

// Relays between the kernel sockets under `client` and `remote` (as KernelSocket returned them),
// with the same contract as StartRelay. `upload`/`download` are bytes the streams had read ahead;
// they are written first. Only called when KernelRelayAvailable().
void StartKernelRelay(std::unique_ptr<Stream> client, boost::asio::ip::tcp::socket& client_socket,
                      std::vector<uint8_t> upload, std::unique_ptr<Stream> remote,
                      boost::asio::ip::tcp::socket& remote_socket, std::vector<uint8_t> download,
                      std::shared_ptr<TrackedConnection> track, std::function<void()> on_done);

}  // namespace corvex
