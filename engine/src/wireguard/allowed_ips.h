// Cryptokey routing: which peer owns an address (longest prefix wins). Sends pick the peer by a packet's
// destination; receives accept a packet only when its source belongs to the peer that sent it.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvex::wg {

struct Prefix {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // v4 in the first four
  int bits = 0;

  // "10.0.0.0/8", "::/0", "10.77.0.6" (a host); nullopt when malformed.
  static std::optional<Prefix> Parse(std::string_view text);
  bool Contains(bool is_v6, const uint8_t* addr) const;
};

class AllowedIps {
 public:
  void Insert(const Prefix& prefix, int peer);
  // Peer owning the address (4 or 16 bytes), or -1.
  int Lookup(bool is_v6, const uint8_t* addr) const;

 private:
  struct Entry {
    Prefix prefix;
    int peer;
  };
  std::vector<Entry> entries_;  // longest prefix first
};

}  // namespace corvex::wg
