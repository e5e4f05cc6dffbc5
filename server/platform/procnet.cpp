#include "platform/procnet.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace zt {

namespace {

// The kernel prints each 32-bit word of the address as the machine holds it (%08X), so the text of
// 127.0.0.1 is 0100007F on a little-endian host; the port follows in host order (%04X).
std::string kernelText(const procNetEnd& end) {
  std::string out;
  char word[9];
  for (std::size_t at = 0; at < (end.v6 ? 16u : 4u); at += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, end.addr.data() + at, 4);
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(w));
    out += word;
  }
  char port[6];
  std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(end.port));
  return out + port;
}

bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'f') x = static_cast<char>(x - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The next blank-separated field of `line` from `at`, moving `at` past it.
std::string_view field(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
  std::size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t') at++;
  return line.substr(start, at - start);
}

std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::uint32_t> procNetTcpUid(std::string_view table, const procNetEnd& local, const procNetEnd& remote) {
  const std::string wantLocal = kernelText(local), wantRemote = kernelText(remote);
  while (!table.empty()) {
    std::size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid
    std::size_t at = 0;
    std::string_view f[8];
    for (auto& x : f) x = field(line, at);
    if (f[0].empty() || f[0].back() != ':') continue;  // the heading, or a line cut short
    if (sameHex(f[1], wantLocal) && sameHex(f[2], wantRemote)) return decimal(f[7]);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> procStatusUid(std::string_view status) {
  while (!status.empty()) {
    std::size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view{} : status.substr(nl + 1);
    if (line.substr(0, 4) != "Uid:") continue;
    std::size_t at = 4;
    return decimal(field(line, at));
  }
  return std::nullopt;
}

}  // namespace zt
