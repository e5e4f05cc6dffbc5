// The messages of one netlink datagram, for the engine's two netlink users (the owner lookup's
// sock_diag and the TUN routes' rtnetlink). Linux only. NLMSG_OK and NLMSG_NEXT compare a signed length
// with the unsigned header field, which clang refuses under our warnings, so the walk is spelt out in
// unsigned sizes once, here.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

namespace corvex {

// Calls `each(const nlmsghdr&)` for every whole message in the `len` bytes at `data`, in order, until it
// returns false; a message whose length does not fit ends the walk. False when `each` stopped it.
template <typename F>
bool ForEachNetlinkMessage(const void* data, size_t len, F each) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t at = 0; at + sizeof(nlmsghdr) <= len;) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(bytes + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at) return true;
    at += NLMSG_ALIGN(h->nlmsg_len);
    if (!each(*h)) return false;
  }
  return true;
}

}  // namespace corvex
