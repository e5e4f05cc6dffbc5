// Cryptokey routing: which peer owns an address (longest prefix wins). Sends pick the peer by a packet's
// destination; receives accept a packet only when its source belongs to the peer that sent it.
#pragma once

#include <cstdint>
#include <vector>

#include "options/ip_prefix.h"

namespace corvex::wg {

class AllowedIps {
 public:
  // `prefix` counts by its network part: 10.1.2.3/8 is 10.0.0.0/8.
  void Insert(const IpPrefix& prefix, int peer);
  // Peer owning the address (4 or 16 bytes), or -1.
  int Lookup(bool is_v6, const uint8_t* addr) const;

 private:
  struct Entry {
    IpPrefix prefix;  // network part only
    int peer;
  };
  std::vector<Entry> entries_;  // longest prefix first
};

}  // namespace corvex::wg
