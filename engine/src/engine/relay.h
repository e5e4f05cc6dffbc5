// Moves bytes both ways between a client and a remote stream (both bound to the same executor),
// counting them into the tracked connection. Two kernel TCP sockets are relayed in the kernel where
// the platform can (kernel_relay.h). Anything else is pumped: one buffer per direction (16 KiB,
// growing to 512 KiB under bulk transfers); a direction reads again only after its write completed,
// so a slow side slows the other (back-pressure). End of stream on one side half-closes the other;
// an error closes both.
#pragma once

#include <functional>
#include <memory>

#include "engine/stream.h"
#include "engine/tracker.h"

namespace corvex {

// Starts relaying; `on_done` runs once on the executor after both streams are closed. The tracked
// connection's closer is set to abort the relay from any thread.
void StartRelay(std::unique_ptr<Stream> client, std::unique_ptr<Stream> remote,
                std::shared_ptr<TrackedConnection> track, std::function<void()> on_done);

}  // namespace corvex
