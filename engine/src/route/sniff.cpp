/*
 * Recognises TLS, HTTP/1.x and DNS from the first bytes of a connection and extracts the host name
 * where the protocol carries one. SniffStream runs the enabled sniffers over the same buffer. No
 * state is kept between calls, so after kNeedMore the caller passes the whole data again from its
 * first byte, with more appended.
 */
#include "route/sniff.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace corvex {

namespace {

// A big-endian reader that does no bounds checks of its own. Call Has for the full length before
// each read, Skip or Take; that also keeps pos_ within the data, without which the subtraction in
// Has would wrap.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
  bool Has(size_t n) const { return d_.size() - pos_ >= n; }
  uint32_t U8() { return d_[pos_++]; }
  uint32_t U16() {
    uint32_t v = (uint32_t{d_[pos_]} << 8) | d_[pos_ + 1];
    pos_ += 2;
    return v;
  }
  uint32_t U24() {
    uint32_t v = (uint32_t{d_[pos_]} << 16) | (uint32_t{d_[pos_ + 1]} << 8) | d_[pos_ + 2];
    pos_ += 3;
    return v;
  }
  void Skip(size_t n) { pos_ += n; }
  std::span<const uint8_t> Take(size_t n) {
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

SniffResult No() { return {SniffState::kNo, "", ""}; }
SniffResult More() { return {SniffState::kNeedMore, "", ""}; }

// Walks the ClientHello body for the host_name entry of server_name.
SniffResult ParseHello(std::span<const uint8_t> hello) {
  Cursor c(hello);
  if (!c.Has(2 + 32 + 1)) return No();
  c.Skip(2 + 32);  // legacy_version, random
  size_t sid = c.U8();
  // The extra 2 covers the cipher suite length read after the session id. The suites check below
  // adds 1 in the same way for the compression length byte.
  if (!c.Has(sid + 2)) return No();
  c.Skip(sid);
  size_t suites = c.U16();
  if (!c.Has(suites + 1)) return No();
  c.Skip(suites);
  size_t comp = c.U8();
  if (!c.Has(comp)) return No();
  c.Skip(comp);
  // A hello may end here without extensions. It is still TLS, just without a host.
  if (!c.Has(2)) return {SniffState::kYes, "tls", ""};
  size_t ext_len = c.U16();
  if (!c.Has(ext_len)) return No();
  // A cursor limited to the extension block, so lengths inside it cannot reach beyond it.
  Cursor e(c.Take(ext_len));
  while (e.Has(4)) {
    uint32_t type = e.U16();
    size_t len = e.U16();
    if (!e.Has(len)) return No();
    auto body = e.Take(len);
    // Type 0 is server_name. For "example.com" its body holds list length 14, name type 0, name
    // length 11 and then the 11 bytes, 16 in total.
    if (type != 0) continue;
    Cursor s(body);
    if (!s.Has(2)) return No();
    size_t list = s.U16();
    if (!s.Has(list)) return No();
    while (s.Has(3)) {
      uint32_t name_type = s.U8();
      size_t n = s.U16();
      if (!s.Has(n)) return No();
      auto name = s.Take(n);
      if (name_type == 0) return {SniffState::kYes, "tls", std::string(name.begin(), name.end())};
    }
  }
  return {SniffState::kYes, "tls", ""};
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Turns "a.com:8080" into "a.com" and "[::1]:80" into "::1". In the latter the bracket closes at
// index 4, so 3 characters are taken from index 1.
std::string StripPort(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    auto end = host.find(']');
    return end == std::string::npos ? host : host.substr(1, end - 1);
  }
  auto colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace

SniffResult SniffTls(std::span<const uint8_t> d) {
  if (d.empty()) return More();
  // The first byte alone rules out other protocols, so they need not wait for a full header.
  if (d[0] != 22) return No();
  if (d.size() < 5) return More();
  if (d[1] != 3) return No();
  size_t record = (size_t{d[3]} << 8) | d[4];
  // Nine bytes are the 5-byte record header plus the 4-byte handshake header.
  if (d.size() < 9) return More();
  if (d[5] != 1) return No();  // handshake type client_hello
  size_t hello = (size_t{d[6]} << 16) | (size_t{d[7]} << 8) | d[8];
  // The record length includes the handshake header, hence the 4. A hello of 508 bytes needs a
  // record of at least 512, and the next check waits until 517 bytes have arrived.
  if (hello + 4 > record) return No();  // split ClientHellos across records are not followed
  if (d.size() < 9 + hello) return More();
  return ParseHello(d.subspan(9, hello));
}

SniffResult SniffHttp(std::span<const uint8_t> d) {
  std::string_view s(reinterpret_cast<const char*>(d.data()), d.size());
  auto sp = s.find(' ');
  // With no space yet, only a short run of capitals such as "GET" can still become a method. Empty
  // input needs its own test because IsToken rejects it.
  if (sp == std::string_view::npos) return s.size() < 16 && IsToken(s) ? More() : (s.empty() ? More() : No());
  if (!IsToken(s.substr(0, sp))) return No();
  auto eol = s.find("\r\n");
  // The 8192-byte limit, here and in the header loop, ends the wait for a line that never
  // finishes.
  if (eol == std::string_view::npos) return s.size() > 8192 ? No() : More();
  if (s.substr(0, eol).find(" HTTP/1.") == std::string_view::npos) return No();
  size_t pos = eol + 2;
  while (pos < s.size()) {
    auto next = s.find("\r\n", pos);
    if (next == std::string_view::npos) return s.size() > 8192 ? No() : More();
    // A blank line ends the headers, so this is HTTP without a Host header.
    if (next == pos) return {SniffState::kYes, "http", ""};
    std::string_view line = s.substr(pos, next - pos);
    auto colon = line.find(':');
    // A colon at index 4 leaves exactly four characters for the name, so only those are
    // lower-cased and compared with "host".
    if (colon != std::string_view::npos && colon == 4) {
      std::string name(line.substr(0, 4));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (name == "host") return {SniffState::kYes, "http", StripPort(Trim(line.substr(5)))};
    }
    pos = next + 2;
  }
  // Every line so far was complete, but the blank line has not come, so Host may still follow.
  return More();
}

SniffResult SniffDns(std::span<const uint8_t> d, bool tcp) {
  size_t off = tcp ? 2 : 0;
  if (d.size() < off + 12) return More();
  if (tcp) {
    size_t len = (size_t{d[0]} << 8) | d[1];
    // Twelve bytes is the fixed DNS header; a shorter message cannot be valid.
    if (len < 12) return No();
  }
  auto h = d.subspan(off);
  bool is_query = (h[2] & 0x80) == 0;
  int opcode = (h[2] >> 3) & 0x0f;
  int qdcount = (h[4] << 8) | h[5];
  // Only the header is examined: flag bytes 01 00 with a question count of 1 pass, while a
  // response or a count above 4 is refused.
  if (!is_query || opcode != 0 || qdcount == 0 || qdcount > 4) return No();
  return {SniffState::kYes, "dns", ""};
}

// The first kYes wins, so the order matters. DNS comes last because its test rests on only a few
// header bits.
SniffResult SniffStream(std::span<const uint8_t> data, const std::vector<std::string>& enabled) {
  auto on = [&](const char* n) {
    return enabled.empty() || std::find(enabled.begin(), enabled.end(), n) != enabled.end();
  };
  bool more = false;
  if (on("tls")) {
    auto r = SniffTls(data);
    if (r.state == SniffState::kYes) return r;
    more |= r.state == SniffState::kNeedMore;
  }
  if (on("http")) {
    auto r = SniffHttp(data);
    if (r.state == SniffState::kYes) return r;
    more |= r.state == SniffState::kNeedMore;
  }
  if (on("dns")) {
    auto r = SniffDns(data, true);
    if (r.state == SniffState::kYes) return r;
  }
  return more ? More() : No();
}

}  // namespace corvex
