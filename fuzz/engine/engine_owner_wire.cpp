// The owner helper's request (what the helper reads from its caller) and answer (what the engine reads
// from the helper) parsers on any bytes: whatever parses formats back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/owner_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = corvex::ParseOwnerRequest(in); r && corvex::FormatOwnerRequest(*r) != in) __builtin_trap();
  if (auto a = corvex::ParseOwnerAnswer(in); a && corvex::FormatOwnerAnswer(a) != in) __builtin_trap();
  return 0;
}
