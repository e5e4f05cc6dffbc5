/*
 * Turns prefix text into masked Prefix values and finds the peer that owns an address. Insert
 * keeps the list ordered from longest to shortest prefix, so Lookup can return the first match.
 * Parse clears the host bits, and both Contains and the duplicate test in Insert rely on that.
 */
#include "wireguard/allowed_ips.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace corvex::wg {

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  // Without a slash this is npos: substr then takes the whole text and bits keeps its maximum, a
  // single host.
  auto slash = text.find('/');
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  Prefix p;
  p.v6 = addr.is_v6();
  int max_bits = p.v6 ? 128 : 32;
  p.bits = max_bits;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), p.bits);
    // from_chars accepts a minus sign and stops at the first non-digit, so "-1" and "8x" need
    // their own tests.
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty() || p.bits < 0 ||
        p.bits > max_bits) {
      return std::nullopt;
    }
  }
  if (p.v6) {
    auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
  } else {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
  }
  // Keep only the network part so that 10.1.2.3/8 means 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    // For /12, keep is 8, 4, 0 and so on, giving masks 0xff, 0xf0 and 0x00.
    int keep = std::clamp(p.bits - 8 * i, 0, 8);
    p.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

bool Prefix::Contains(bool is_v6, const uint8_t* addr) const {
  if (is_v6 != v6) return false;
  int full = bits / 8, rest = bits % 8;
  if (!std::equal(bytes.begin(), bytes.begin() + full, addr)) return false;
  // A /32 or /128 must stop here, because addr[full] would lie past the end of the address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
  return (addr[full] & mask) == bytes[full];
}

void AllowedIps::Insert(const Prefix& prefix, int peer) {
  for (auto& e : entries_) {
    if (e.prefix.v6 == prefix.v6 && e.prefix.bits == prefix.bits && e.prefix.bytes == prefix.bytes) {
      e.peer = peer;  // a later peer takes the prefix over, as `wg set` does
      return;
    }
  }
  entries_.push_back({prefix, peer});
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
