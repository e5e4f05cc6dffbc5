// The peer lookup slot and the two policies built on its answer.
#include "platform/peer.h"

namespace zt {

peerLookupFn& peerLookupSlot() {
  static peerLookupFn slot = systemPeerLookup;
  return slot;
}

bool mayDriveBackend(const PeerAccount& caller) { return caller.admin || caller.self || caller.operatorMember; }

bool mayReceiveToken(const PeerAccount& listener) { return listener.admin || listener.self || listener.service; }

}  // namespace zt
