// The owner helper's Unix socket: SOCK_SEQPACKET, one request and one answer per connection (the wire
// format is platform/owner_wire.h). Only the one allowed uid is answered: SO_PEERCRED decides, before a
// byte is read, so a refused caller costs an accept and a close. Connections are served one at a time,
// each with a short deadline, so a caller that sends nothing holds the helper for a second at most.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/owner_wire.h"

namespace corvex::owner {

// Whether a caller of `uid` may ask; the table of who may (one uid) lives here so tests can read it.
inline bool PeerAllowed(uint32_t peer_uid, uint32_t allowed_uid) { return peer_uid == allowed_uid; }

// A listening socket at `path` (a stale one there is replaced), connectable by anyone: the peer check
// is the access control. -1 with `error` set on failure.
int Listen(const std::string& path, std::string* error);

using Answerer = std::function<std::optional<OwnerAnswer>(const OwnerRequest&)>;

// Serves `listener` until accept fails for good; logs refused callers (at most one line per 10 s).
void Serve(int listener, uint32_t allowed_uid, const Answerer& answer);

}  // namespace corvex::owner
