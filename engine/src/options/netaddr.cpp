/*
 * Turns the textual forms used in the options into checked values, with std::nullopt for malformed
 * text. Numbers must consume all their characters, so trailing junk is an error rather than
 * ignored. The address tests first reduce an IPv4-mapped IPv6 address to plain IPv4, so one host
 * gets one verdict in either spelling. The private-range test is the prefix test run over a fixed
 * list.
 */
#include "options/netaddr.h"

#include <openssl/evp.h>

#include <charconv>
#include <vector>

namespace corvex {

namespace ip = boost::asio::ip;

namespace {
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Succeeds only if from_chars stops at the very end, so "80x" fails, though *out may already hold
// 80 by then.
bool ParseInt(std::string_view s, int* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::optional<ip::address> ParseIp(const std::string& text) {
  boost::system::error_code ec;
  auto a = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

bool PrefixContains(const IpPrefix& prefix, const ip::address& raw) {
  ip::address candidate = Unmapped(raw);
  if (candidate.is_v6()) return prefix.Contains(true, candidate.to_v6().to_bytes().data());
  return prefix.Contains(false, candidate.to_v4().to_bytes().data());
}

std::optional<PortRange> ParsePortRange(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view s(text);
  // These defaults stand for an omitted side, so ":" alone means 1 to 65535.
  int a = 1, b = 65535;
  if (colon > 0 && !ParseInt(s.substr(0, colon), &a)) return std::nullopt;
  if (colon + 1 < s.size() && !ParseInt(s.substr(colon + 1), &b)) return std::nullopt;
  // With a <= b, these two bounds put both values in 0..65535, so the casts below lose nothing.
  if (a < 0 || b > 65535 || a > b) return std::nullopt;
  return PortRange{static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
}

std::optional<std::array<uint8_t, 32>> ParseKey32(const std::string& text) {
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  unsigned char out[48];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44);
  if (n != 33) return std::nullopt;  // 33 = 32 bytes plus the one padding byte EVP_DecodeBlock counts
  std::array<uint8_t, 32> key{};
  std::copy(out, out + 32, key.begin());
  return key;
}

std::optional<uint32_t> ParseDurationMs(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + i, v);
  if (ec != std::errc() || p != text.data() + i) return std::nullopt;
  std::string unit = text.substr(i);
  double ms;
  if (unit == "ms")
    ms = v;
  else if (unit == "s" || unit.empty())
    ms = v * 1000;
  else if (unit == "m")
    ms = v * 60000;
  else
    return std::nullopt;
  // 4e9 lies below the uint32_t maximum of 4294967295, so the cast cannot overflow; it drops any
  // fraction, turning "1.5ms" into 1.
  if (ms > 4e9) return std::nullopt;
  return static_cast<uint32_t>(ms);
}

bool IsPrivateIp(const ip::address& raw) {
  ip::address a = Unmapped(raw);
  // Built once, on the first call; each literal must parse, because the result is dereferenced
  // unchecked.
  static const std::vector<IpPrefix> kPrivate = [] {
    std::vector<IpPrefix> out;
    for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                          "100.64.0.0/10", "0.0.0.0/8", "fc00::/7", "fe80::/10", "::1/128", "::/128"})
      out.push_back(*IpPrefix::Parse(p));
    return out;
  }();
  for (const IpPrefix& p : kPrivate)
    if (PrefixContains(p, a)) return true;
  return false;
}

}  // namespace corvex
