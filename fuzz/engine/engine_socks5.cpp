// SOCKS5 greeting, request and UDP header parsers on any bytes, the way a session feeds them.
#include <cstddef>
#include <cstdint>

#include "inbound/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::socks5;
  std::span<const uint8_t> in(data, size);
  auto g = ParseGreeting(in);
  if (g.status == Parse::kOk) {
    auto r = ParseRequest(in.subspan(g.consumed));
    if (r.status == Parse::kOk) (void)EncodeUdpHeader(r.value.destination);
  }
  auto u = ParseUdpHeader(in);
  if (u.status == Parse::kOk && u.value.header_size > size) __builtin_trap();
  return 0;
}
