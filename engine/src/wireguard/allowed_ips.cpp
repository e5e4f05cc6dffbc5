/*
 * Insert keeps the list ordered from longest to shortest prefix, so Lookup is a plain scan whose
 * first hit is the answer.
 */
#include "wireguard/allowed_ips.h"

#include <algorithm>

namespace corvex::wg {

void AllowedIps::Insert(const IpPrefix& prefix, int peer) {
  const IpPrefix network = prefix.Network();
  for (auto& e : entries_) {
    if (e.prefix == network) {
      e.peer = peer;  // a later peer takes the prefix over, as `wg set` does
      return;
    }
  }
  entries_.push_back({network, peer});
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.prefix.bits > b.prefix.bits; });
}

int AllowedIps::Lookup(bool is_v6, const uint8_t* addr) const {
  for (const auto& e : entries_) {
    if (e.prefix.Contains(is_v6, addr)) return e.peer;
  }
  return -1;
}

}  // namespace corvex::wg
