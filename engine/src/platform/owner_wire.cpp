#include "platform/owner_wire.h"

#include <algorithm>
#include <limits>

namespace corvex {

namespace {

// A positive decimal without leading zeros that fits `max`.
std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20 || s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Like ParseDecimal, but "0" is a number too (uid 0 is root's).
std::optional<uint64_t> ParseCount(std::string_view s, uint64_t max) {
  if (s == "0") return 0;
  return ParseDecimal(s, max);
}

}  // namespace

std::string FormatOwnerRequest(const OwnerRequest& r) { return std::to_string(r.inode) + " " + std::to_string(r.uid); }

std::optional<OwnerRequest> ParseOwnerRequest(std::string_view text) {
  if (text.size() > kOwnerRequestMax) return std::nullopt;
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto inode = ParseDecimal(text.substr(0, space), std::numeric_limits<uint64_t>::max());
  auto uid = ParseCount(text.substr(space + 1), std::numeric_limits<uint32_t>::max());
  if (!inode || !uid) return std::nullopt;
  return OwnerRequest{*inode, static_cast<uint32_t>(*uid)};
}

std::string FormatOwnerAnswer(const std::optional<OwnerAnswer>& a) {
  if (!a) return "-";
  std::string out = std::to_string(a->pid);
  out.push_back('\0');
  out += a->exe_path;
  return out;
}

std::optional<OwnerAnswer> ParseOwnerAnswer(std::string_view text) {
  // Counted rather than searched twice: GCC 12 takes a find() on the rest of the text for an overread.
  if (text.size() > kOwnerAnswerMax || std::count(text.begin(), text.end(), '\0') != 1) return std::nullopt;
  auto nul = text.find('\0');
  auto pid = ParseDecimal(text.substr(0, nul), std::numeric_limits<uint32_t>::max());
  if (!pid) return std::nullopt;
  return OwnerAnswer{static_cast<uint32_t>(*pid), std::string(text.substr(nul + 1))};
}

}  // namespace corvex
