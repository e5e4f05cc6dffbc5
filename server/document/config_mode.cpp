// Mode transforms: split mode, remapping of channel references, the kernel-tunnel outbound and the
// retired-outbound document of the dump mode.
#include <set>

#include "document/config.h"
#include "log.h"

namespace zt {
namespace {

// Tags whose references follow the main channel chosen for a start.
const std::set<std::string, std::less<>> kRemapTags = {"ss-out", "hy2-out", "wg-ep"};

// Placeholders of the dump mode's retired outbounds; the outbounds are stripped before any output, the
// two domains stay visible in the dumped rules.
constexpr const char* kLegacySsDomain = "legacy-ss.example";
constexpr const char* kLegacyHy2Domain = "legacy-hy2.example";

// `doc` must be an object or null, since indexing any other type by key throws; the transforms
// here check for an object first. A "route" of another type is replaced, losing its value.
Json& routeObject(Json& doc) {
  Json& route = doc["route"];
  if (!route.is_object()) route = Json::object();
  return route;
}

// An absent member and one of another type both read as "", which remapOutbounds relies on for a
// missing final.
std::string stringOr(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

void applySplitTransform(Json& doc) {
  if (!doc.is_object()) return;
  Json kept = Json::array();
  auto in = doc.find("inbounds");
  if (in != doc.end() && in->is_array())
    for (auto& ib : *in) {
      if (!ib.is_object()) continue;
      auto type = ib.find("type");
      // Only entries whose type is exactly "tun" go; an inbound without a type is kept.
      if (type != ib.end() && type->is_string() && type->get_ref<const std::string&>() == "tun") continue;
      // Moving leaves nulls in the old array, which is replaced as a whole right after the loop.
      kept.push_back(std::move(ib));
    }
  doc["inbounds"] = std::move(kept);
  // Overwrites the final unconditionally, so a target that remapOutbounds had set earlier would be
  // lost; run in the other order, remapOutbounds redirects this tag.
  routeObject(doc)["final"] = kTagWgEp;
}

void remapOutbounds(Json& doc, const std::string& target) {
  if (!doc.is_object()) return;
  Json& route = routeObject(doc);
  int count = 0;
  auto rules = route.find("rules");
  if (rules != route.end() && rules->is_array())
    for (auto& rule : *rules) {
      if (!rule.is_object()) continue;
      auto ob = rule.find("outbound");
      // Rules without an outbound, or naming another tag such as "direct", keep what they have.
      if (ob == rule.end() || !ob->is_string() || !kRemapTags.count(ob->get_ref<const std::string&>())) continue;
      *ob = target;
      ++count;
    }
  const std::string fin = stringOr(route, "final");
  // In effect everything but "direct" is redirected: "wg-ep" through the tag set, and an unknown
  // or missing final through the second test.
  if (kRemapTags.count(fin) || (fin != kTagWgEp && fin != kTagDirect)) {
    route["final"] = target;
    ++count;
  }
  // The count includes references that already named the target, so it can be positive when
  // nothing changed.
  if (count >= 1) logMsg("[CX] {} 处出口引用 -> {}", count, target);
}

void applyKernelOutbound(Json& doc, const std::string& interfaceName) {
  if (!doc.is_object()) return;
  if (interfaceName.empty()) {
    logMsg("[WG] 内核态网卡名为空, 无法加 {} outbound", kTagWgOut);
    return;
  }
  Json& outbounds = doc["outbounds"];
  if (!outbounds.is_array()) outbounds = Json::array();
  for (const auto& ob : outbounds)
    if (ob.is_object() && stringOr(ob, "tag") == kTagWgOut) return;
  outbounds.push_back(Json{{"type", "direct"}, {"tag", kTagWgOut}, {"bind_interface", interfaceName}});
}

void applyLegacyTemplate(Json& doc) {
  if (!doc.is_object()) return;
  // Replaces the whole outbound list, so anything the template defined there is dropped.
  doc["outbounds"] = Json::array({
      Json{{"type", "direct"}, {"tag", kTagDirect}},
      Json{{"type", "shadowsocks"},
           {"tag", "ss-out"},
           {"server", "127.0.0.1"},
           {"server_port", 8388},
           {"method", "aes-128-gcm"},
           {"password", "placeholder"}},
      Json{{"type", "hysteria2"},
           {"tag", "hy2-out"},
           {"server", "127.0.0.1"},
           {"server_port", 8443},
           {"password", "placeholder"}},
  });
  Json& route = routeObject(doc);
  // The two retired rules go ahead of the template's own, which follow in their original order.
  Json rules = Json::array({
      Json{{"domain_suffix", Json::array({kLegacySsDomain})}, {"outbound", "ss-out"}},
      Json{{"domain_suffix", Json::array({kLegacyHy2Domain})}, {"outbound", "hy2-out"}},
  });
  auto old = route.find("rules");
  if (old != route.end() && old->is_array())
    for (auto& r : *old) rules.push_back(std::move(r));
  route["rules"] = std::move(rules);
  // Names a retired tag on purpose: remapOutbounds later has a final as well as rules to redirect.
  route["final"] = "ss-out";
}

}  // namespace zt
