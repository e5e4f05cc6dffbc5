// Fuzzes the engine document path: an outside JSON text read as a template, every transform applied in
// the orders the backend uses, and the canonical serialisation. Besides crashes and hangs it checks the
// properties the engine fingerprint relies on: serialising is deterministic, a copy serialises to the
// same bytes, and reading the output back gives the output again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "document/config.h"
#include "document/jsonread.h"
#include "document/jsonw.h"
#include "log.h"

// The transforms log; a fuzzing run keeps quiet.
void zt::logWrite(std::string /*message*/) {}

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkSerialisation(const zt::Json& doc) {
  auto bytes = zt::marshalCfg(doc);
  if (!bytes) return;
  require(zt::marshalCanonical(doc) == bytes.value());
  require(zt::marshalCfg(zt::deepCopy(doc)).value() == bytes.value());
  auto back = zt::parseJson(bytes.value());
  require(back.ok());
  require(zt::marshalCanonical(back.value()) == bytes.value());
}

// The game list comes from the input too, when the document carries one under "games".
std::vector<zt::gameEntry> gamesOf(const zt::Json& doc) {
  auto it = doc.find("games");
  if (it == doc.end()) return {};
  auto games = zt::decodeGameList(*it);
  return games ? games.value() : std::vector<zt::gameEntry>{};
}

void assemble(const zt::Json& tmpl, uint8_t flags, const std::vector<zt::gameEntry>& games) {
  zt::Json doc = zt::deepCopy(tmpl);
  if (flags & 1) zt::applyLegacyTemplate(doc);
  zt::stripLegacyOutbounds(doc);
  if (flags & 2) zt::applySplitTransform(doc);
  if (flags & 4) zt::applyKernelOutbound(doc, (flags & 8) ? "ztrail0" : "");
  if (flags & 16) doc["endpoints"] = zt::Json::array({zt::Json{{"tag", "wg-ep"}, {"type", "wireguard"}}});
  zt::injectGames(doc, games);
  if (flags & 32) zt::applyLogSettings(doc);
  zt::remapOutbounds(doc, (flags & 16) ? "wg-ep" : "direct");
  checkSerialisation(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = zt::parseJson(text);
  if (!parsed) return 0;
  checkSerialisation(parsed.value());
  if (!parsed->is_object()) return 0;
  const auto games = gamesOf(parsed.value());
  assemble(parsed.value(), flags, games);
  assemble(parsed.value(), static_cast<uint8_t>(~flags), games);
  return 0;
}
