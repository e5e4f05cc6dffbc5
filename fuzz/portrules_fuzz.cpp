// Fuzzes the game-list texts: the ports text parser and the process-path patterns. Every range it keeps
// must be one the engine accepts, and every path pattern must compile and match the name it was made for.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "document/config.h"
#include "log.h"

void zt::logWrite(std::string /*message*/) {}

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkRange(const std::string& range) {
  size_t colon = range.find(':');
  require(colon != std::string::npos);
  unsigned long first = std::stoul(range.substr(0, colon));
  unsigned long last = std::stoul(range.substr(colon + 1));
  require(first >= 1 && first <= last && last <= 65535);
  require(std::to_string(first) + ":" + std::to_string(last) == range);
}

bool printableAscii(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [network, ranges] : zt::parsePortRules(text)) {
    require(network == "tcp" || network == "udp");
    require(!ranges.empty());
    for (const auto& r : ranges) checkRange(r);
  }
  auto n = zt::parseUint(text);
  if (n) require(n.value() <= 1048576);

  if (printableAscii(text) && text.size() <= 256) {
    const std::string name(text);
    auto patterns = zt::procNameRegexes({name}, 20);
    require(patterns.size() == 1);
    RE2 re(patterns[0], RE2::Quiet);
    require(re.ok());
    require(RE2::PartialMatch(name, re));
    require(RE2::PartialMatch("C:\\Games\\" + name, re));
  }
  return 0;
}
