// Platforms without an owner lookup: nobody can be told apart, so nobody is let in by account.
#include "platform/peer.h"

namespace zt {

PeerLookup systemPeerLookup(const TcpEnds&) { return {std::nullopt, "socket owners cannot be looked up here"}; }

}  // namespace zt
