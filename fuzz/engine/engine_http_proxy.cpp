// HTTP proxy requests: head parser, forwarding plan and chunked-body tracker on any bytes.
#include <cstddef>
#include <cstdint>

#include "inbound/http_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::httpproxy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = ParseRequestHead(in, 8192);
  if (p.status == Parse::kOk) {
    auto plan = MakePlan(p.head);
    if (plan.plan && plan.plan->body == BodyKind::kChunked) {
      ChunkedBody body;
      std::string_view rest = in.substr(p.consumed);
      while (!rest.empty() && !body.done() && !body.bad()) {
        size_t n = body.Feed(rest.substr(0, 7));  // small pieces exercise every split
        if (n == 0) break;
        rest.remove_prefix(n);
      }
    }
  }
  return 0;
}
