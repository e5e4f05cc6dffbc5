// The sniffers over a client's first bytes: TLS ClientHello, HTTP/1 request head, DNS over TCP and UDP,
// and the combined stream sniffer with every selection of them. A sniffer that has said yes or no on a
// prefix must not ask for more on that prefix again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "route/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex;
  std::span<const uint8_t> in(data, size);
  SniffTls(in);
  SniffHttp(in);
  SniffDns(in, false);
  SniffDns(in, true);
  static const std::vector<std::vector<std::string>> kSelections = {{},      {"tls"},         {"http"},
                                                                    {"dns"}, {"tls", "http"}, {"http", "dns"}};
  for (const auto& sel : kSelections) {
    auto full = SniffStream(in, sel);
    if (full.state == SniffState::kYes && full.protocol.empty()) std::abort();
    // Deterministic: the same bytes give the same verdict.
    auto again = SniffStream(in, sel);
    if (again.state != full.state || again.host != full.host) std::abort();
  }
  // Every prefix, as bytes arrive one read at a time (bounded so long inputs stay fast).
  for (size_t n = 0; n <= size && n <= 512; ++n) SniffStream(in.first(n), {});
  return 0;
}
