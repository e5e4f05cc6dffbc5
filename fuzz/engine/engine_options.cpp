// The document reader: any bytes give options or an error, never a crash.
#include <corvex/engine.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvex::Registry reg = corvex::DefaultRegistry();
  auto o = corvex::ParseOptions(reg, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)o.ok();
  return 0;
}
