// Small pure helpers for the API's request targets and the delay test's URL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::clashapi {

// Decodes %XX escapes; with `plus_is_space` a '+' becomes ' ' (query components). Nothing on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

struct Target {
  std::vector<std::string> segments;         // decoded path segments, empty ones dropped
  std::map<std::string, std::string> query;  // decoded; the first of repeated keys counts
  bool valid = true;                         // false when an escape was malformed
};
// Splits "/proxies/a%20b/delay?timeout=5&url=..." into segments and query.
Target ParseTarget(std::string_view target);

struct HttpUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string path_query;   // begins with '/'
  std::string host_header;  // host[:port] as it goes into the Host header
};
// Accepts http:// and https:// URLs with a host and no control character or blank anywhere; nothing
// otherwise.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

// True when `s` holds a byte up to 0x20 (controls and the blank) or DEL.
bool HasControlOrBlank(std::string_view s);

// Splits "host:port", "[v6]:port" or "host" (port 0) of a Host header or a listen address.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view s);

}  // namespace corvex::clashapi
