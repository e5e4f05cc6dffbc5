// What the Clash API takes from a request line: the target's path segments and query, the delay test's
// URL, Host values and percent escapes. A URL that is accepted must be safe to put in a request line
// and a Host header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clashapi/urlparts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::clashapi;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Target t = ParseTarget(in);
  for (const auto& [k, v] : t.query) {
    if (auto u = ParseHttpUrl(v)) {
      if (HasControlOrBlank(u->path_query) || HasControlOrBlank(u->host_header) || u->host.empty()) std::abort();
      if (u->path_query.empty() || u->path_query.front() != '/' || u->port == 0) std::abort();
    }
  }
  if (auto u = ParseHttpUrl(in)) {
    if (HasControlOrBlank(u->path_query) || HasControlOrBlank(u->host_header)) std::abort();
    if (u->path_query.empty() || u->path_query.front() != '/') std::abort();
  }
  SplitHostPort(in);
  PercentDecode(in, true);
  PercentDecode(in, false);
  return 0;
}
