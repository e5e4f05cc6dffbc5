#include "clashapi/urlparts.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace corvex::clashapi {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no sign or blank and stops at the first non-digit, so "80x" fails the end
  // check and "70000" the range check. Port 0 is accepted.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

void ParseQuery(std::string_view q, Target& t) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // A key without '=' gets an empty value. Escapes are decoded after the split, so "a=1%262"
    // gives a = "1&2".
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) {
      t.valid = false;
      continue;
    }
    // emplace leaves an existing key alone, so the first of repeated keys is kept.
    t.query.emplace(std::move(*key), std::move(*value));
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie within the text: "%41" decodes to 4 * 16 + 1 = 65, 'A', while
      // "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      // Only a literal '+' turns into a blank; an escaped "%2B" stays a plus.
      out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  return out;
}

Target ParseTarget(std::string_view target) {
  Target t;
  size_t qm = target.find('?');
  std::string_view path = target.substr(0, qm);
  if (qm != std::string_view::npos) ParseQuery(target.substr(qm + 1), t);
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Leading, trailing and doubled slashes add nothing: "/proxies//a%20b/" gives "proxies" and "a
    // b".
    if (seg.empty()) continue;
    auto dec = PercentDecode(seg);
    if (!dec) {
      t.valid = false;
      continue;
    }
    t.segments.push_back(std::move(*dec));
  }
  return t;
}

// A port, if present, is left in `rest` with its colon by either branch and parsed once below.
// "[::1]:53" gives "::1" and 53, "::1" is all host with port 0, and "host:" fails because its port
// is empty.
std::optional<HostPort> SplitHostPort(std::string_view s) {
  HostPort hp;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(s.substr(1, close - 1));
    rest = s.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    size_t colon = s.rfind(':');
    // More than one colon without brackets is a bare IPv6 literal.
    if (colon != std::string_view::npos && s.find(':') == colon) {
      hp.host = std::string(s.substr(0, colon));
      rest = s.substr(colon);
    } else {
      hp.host = std::string(s);
    }
  }
  if (!rest.empty()) {
    auto port = ParsePort(rest.substr(1));
    if (!port) return std::nullopt;
    hp.port = *port;
  }
  // Host names ignore case, so callers can compare the result directly with lower-case text.
  std::transform(hp.host.begin(), hp.host.end(), hp.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return hp;
}

bool HasControlOrBlank(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly count as controls.
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  // The URL ends up in a request line and a Host header: a CR, LF or blank would let it write more.
  if (HasControlOrBlank(url)) return std::nullopt;
  HttpUrl u;
  constexpr std::string_view kHttp = "http://", kHttps = "https://";
  auto lower = std::string(url.substr(0, std::min<size_t>(url.size(), 8)));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest;
  if (lower.rfind(kHttp, 0) == 0) {
    rest = url.substr(kHttp.size());
  } else if (lower.rfind(kHttps, 0) == 0) {
    u.tls = true;
    rest = url.substr(kHttps.size());
  } else {
    return std::nullopt;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in probe URLs
  auto hp = SplitHostPort(authority);
  if (!hp || hp->host.empty()) return std::nullopt;
  u.host = hp->host;
  u.port = hp->port ? hp->port : (u.tls ? 443 : 80);
  u.host_header = std::string(authority);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  // Built in place: GCC 12 at -O3 sees "/" + std::string(tail) as a copy of impossible length
  // (-Wstringop-overflow), a false alarm that would stop a release build.
  if (tail.empty() || tail.front() != '/') u.path_query.push_back('/');
  u.path_query.append(tail);
  return u;
}

}  // namespace corvex::clashapi
