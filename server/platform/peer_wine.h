// Windows only (peer_wine_windows.cpp): the peer's owner as the host's kernel knows it, where the program
// runs under Wine; nothing on Windows itself, where the TCP table alone decides. Under Wine the TCP table
// cannot serve: Wine's server holds the sockets of a listener and of every accepted connection itself,
// so the table names no process for them, and it finds the owners of all rows by walking every Wine
// process's descriptors once per row, which takes minutes on a machine with many connections. The Linux
// kernel underneath records the Unix account that owns each socket, and under Wine that account, not the
// Windows token Wine makes up for every process alike, is the one that counts.
#pragma once

#include <optional>

#include "platform/peer.h"

namespace zt {

std::optional<PeerLookup> wineHostPeerLookup(const TcpEnds& ends);

}  // namespace zt
