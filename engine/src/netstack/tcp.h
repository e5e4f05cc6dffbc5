// TCP over lwIP as the engine's Stream.
//
// A TcpState is shared between the Stream the engine holds and lwIP's callbacks; every field is guarded
// by lwIP's core lock (callbacks hold it already, Stream calls take it). Received data waits in the
// state and is acknowledged to the peer (tcp_recved) only as the reader consumes it, so a slow reader
// closes the TCP window instead of growing a buffer. Writes go into lwIP's send buffer as it has room;
// the write handler runs once all bytes are in, which is the writer's back-pressure.
#pragma once

#include <chrono>

#include "engine/outbound.h"
#include "engine/stream.h"

struct tcp_pcb;

namespace corvex::netstack {

class Netstack;
struct TcpState;

void StartDial(Netstack& stack, const Destination& dest, Executor ex, DialHandler handler,
               std::chrono::milliseconds timeout);
// Wraps a connection lwIP accepted on a listener of `stack` as a Stream bound to `ex`. Core lock held.
std::unique_ptr<Stream> AdoptTcp(Netstack& stack, struct tcp_pcb* pcb, Executor ex);
// Completes a read that waited for the end of an input batch. Core lock held.
void CompleteDeferredRead(TcpState* s);
// Aborts a live connection (sends RST), completing its pending handlers with operation_aborted.
// Core lock held.
void AbortTcp(TcpState* s);

}  // namespace corvex::netstack
