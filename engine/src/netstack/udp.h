// UDP over lwIP as the engine's PacketConn. Received datagrams wait in a bounded queue (the oldest is
// dropped when a slow reader lets it fill); sends are handed to lwIP at once.
#pragma once

#include <corvex/error.h>

#include <memory>

#include "engine/stream.h"

namespace corvex::netstack {

class Netstack;
struct UdpState;

Result<std::unique_ptr<PacketConn>> OpenUdp(Netstack& stack, Executor ex);
// Closes the socket, completing a pending receive with operation_aborted. Core lock held.
void AbortUdp(UdpState* s);

}  // namespace corvex::netstack
