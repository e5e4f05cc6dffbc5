#include "document/dumpcfg.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "document/config.h"
#include "document/jsonread.h"
#include "document/jsonw.h"

namespace zt {
namespace {

struct dumpCase {
  bool Legacy = false;  // "legacy": start from a document with the retired outbounds and rules
  bool Ready = false;   // "ready": the tunnel is up, the placeholder endpoint is the main channel
  bool Split = false;   // "split": split mode
};

struct CaseField {
  const char* key;
  bool dumpCase::*member;
};

constexpr std::array<CaseField, 3> kCaseFields{{
    {"legacy", &dumpCase::Legacy},
    {"ready", &dumpCase::Ready},
    {"split", &dumpCase::Split},
}};

Result<dumpCase> decodeCase(const Json& j) {
  dumpCase c;
  if (j.is_null()) return c;
  if (!j.is_object()) return Error::make("json: cannot unmarshal {} into Go value of type dumpCase", jsonKindName(j));
  for (const auto& f : kCaseFields) {
    const Json* v = findMemberFold(j, f.key);
    if (!v || v->is_null()) continue;
    if (!v->is_boolean())
      return Error::make("json: cannot unmarshal {} into Go struct field dumpCase.{} of type bool", jsonKindName(*v),
                         f.key);
    c.*f.member = v->get<bool>();
  }
  return c;
}

Result<std::vector<dumpCase>> decodeCases(const Json& j) {
  std::vector<dumpCase> cases;
  if (j.is_null()) return cases;
  if (!j.is_array()) return Error::make("json: cannot unmarshal {} into Go value of type []dumpCase", jsonKindName(j));
  for (const auto& element : j) {
    auto c = decodeCase(element);
    if (!c) return c.error();
    cases.push_back(c.value());
  }
  return cases;
}

// Parses an environment variable as JSON; unset counts as empty, which is no JSON either.
Result<Json> envJson(const char* name) {
  const char* v = std::getenv(name);
  return parseJson(v ? v : "");
}

// The endpoint a ready case carries in place of the one the tunnel parameters would give.
Json placeholderEndpoint() {
  return Json{{"type", "wireguard"},
              {"tag", kTagWgEp},
              {"mtu", 1280},
              {"address", Json::array({"10.77.0.6/32"})},
              {"private_key", "PLACEHOLDER"},
              {"peers", Json::array()}};
}

Json assemble(const Json& tmpl, const dumpCase& c, const std::vector<gameEntry>& games) {
  Json doc = deepCopy(tmpl);
  if (c.Legacy) applyLegacyTemplate(doc);
  stripLegacyOutbounds(doc);
  if (c.Split) applySplitTransform(doc);
  if (c.Ready) doc["endpoints"] = Json::array({placeholderEndpoint()});
  injectGames(doc, games);
  remapOutbounds(doc, c.Ready ? kTagWgEp : kTagDirect);
  return doc;
}

}  // namespace

Result<std::string> runDumpConfig() {
  auto casesJson = envJson("ZT_DUMP_CASES");
  if (!casesJson) return Error::wrap(casesJson.error(), "ZT_DUMP_CASES: {}");
  auto cases = decodeCases(casesJson.value());
  if (!cases) return Error::wrap(cases.error(), "ZT_DUMP_CASES: {}");

  auto gamesJson = envJson("ZT_DUMP_GAMES");
  if (!gamesJson) return Error::wrap(gamesJson.error(), "ZT_DUMP_GAMES: {}");
  auto games = decodeGameList(gamesJson.value());
  if (!games) return Error::wrap(games.error(), "ZT_DUMP_GAMES: {}");

  auto tmpl = loadTemplate();
  if (!tmpl) return tmpl.error();

  Json out = Json::array();
  for (const auto& c : cases.value()) out.push_back(assemble(tmpl.value(), c, games.value()));
  return marshalCfg(out);
}

}  // namespace zt
