// Game rules: a game list becomes routing rules placed right behind the template's preamble rules (sniffing
// and DNS), so game traffic is matched before any of the template's own routing decisions.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "document/config.h"
#include "log.h"

namespace zt {
namespace {

// Compiled once, on first use, and shared by every assembly.
const RE2& procNamePattern() {
  // Matches trimmed, lower-cased names, hence no upper-case letters here. The anchors make even a
  // partial match cover the whole name, and since no path separator is allowed, "c:\games\a.exe"
  // is turned away while "a.exe" passes.
  static const RE2 re("^[a-z0-9][a-z0-9 ._\\-]{0,63}\\.(exe|bin)$");
  return re;
}

const RE2& portRulePattern() {
  // The groups are the prefix with its colon, the first port and an optional last port. The prefix
  // is case-sensitive, so "TCP:80" does not match. Five digits at most keep the numbers below the
  // limit of parseUint.
  static const RE2 re("^\\s*(tcp:|udp:)?\\s*(\\d{1,5})(?:\\s*-\\s*(\\d{1,5}))?\\s*$");
  return re;
}

constexpr size_t kNamesPerPathRule = 20;

// The result points into `obj` and is valid only while that member stays in place unchanged.
const std::string* stringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
}

bool hasEndpoint(const Json& doc, const std::string& tag) {
  auto it = doc.find("endpoints");
  if (it == doc.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& ep) {
    const std::string* t = ep.is_object() ? stringMember(ep, "tag") : nullptr;
    return t && *t == tag;
  });
}

// Needs an object (or null) document, because operator[] with a key throws on other kinds. A
// missing or non-object "route" is replaced by an empty object.
Json& routeObject(Json& doc) {
  Json& route = doc["route"];
  if (!route.is_object()) route = Json::object();
  return route;
}

// Appends the process-name rule and its path-pattern rules for one group.
void addProcessRules(Json& added, const std::vector<std::string>& names, const std::string& outbound) {
  // Without this check an empty group would still add a rule with an empty name list.
  if (names.empty()) return;
  added.push_back(Json{{"process_name", names}, {"outbound", outbound}});
  for (const auto& re : procNameRegexes(names, kNamesPerPathRule))
    added.push_back(Json{{"process_path_regex", re}, {"outbound", outbound}});
}

// Appends one rule per network of the entry's ports; returns whether the entry gave any.
bool addPortRules(Json& added, const gameEntry& g, const std::string& outbound) {
  if (trimSpace(g.Ports).empty()) return false;
  auto rules = parsePortRules(g.Ports);
  // Text made up only of malformed items ends here, so the entry is not counted as a port group.
  if (rules.empty()) return false;
  for (const auto& [network, ranges] : rules)  // std::map: "tcp" before "udp"
    added.push_back(Json{{"network", network}, {"port_range", ranges}, {"outbound", outbound}});
  return true;
}

}  // namespace

// The limit is tested after each digit, so `v` is at most 1048576 before the next multiplication
// and cannot wrap, however long the text. Signs and spaces are errors; leading zeros are accepted.
Result<std::uint64_t> parseUint(std::string_view text) {
  if (text.empty()) return Error::make("empty");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error::make("not digit");
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 1048576) return Error::make("overflow");
  }
  return v;
}

// For "tcp:443, 8000-8100" the result is tcp: "443:443", "8000:8100" and udp: "8000:8100".
// Malformed items are skipped without affecting the others, and a network without ports gets no
// key.
std::map<std::string, std::vector<std::string>> parsePortRules(std::string_view text) {
  std::map<std::string, std::vector<std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Going one past the end is what stops the loop, since its condition also admits `start` equal
    // to the size.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    re2::StringPiece prefix, firstText, lastText;
    if (!RE2::FullMatch(re2::StringPiece(item.data(), item.size()), portRulePattern(), &prefix, &firstText, &lastText))
      continue;
    auto first = parseUint(std::string_view(firstText.data(), firstText.size()));
    if (!first) continue;
    std::uint64_t last = first.value();
    if (!lastText.empty()) {
      auto l = parseUint(std::string_view(lastText.data(), lastText.size()));
      if (!l) continue;
      last = l.value();
    }
    // A reversed range, or one starting beyond the last port, means nothing to the engine, and a range it
    // refuses would fail the whole engine start: such items are dropped like any other malformed item.
    if (first.value() < 1 || last > 65535 || first.value() > last) continue;
    std::string range = std::to_string(first.value()) + ":" + std::to_string(last);
    if (prefix.empty()) {
      out["tcp"].push_back(range);
      out["udp"].push_back(range);
    } else {
      out[std::string(prefix.data(), prefix.size() - 1)].push_back(range);  // prefix without its ':'
    }
  }
  return out;
}

std::string quoteProcName(std::string_view name) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out;
  for (char c : name) {
    if (c == ' ') {
      out += "\\ ";
      continue;
    }
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// For a.exe and b.exe in one group the pattern is (?i)(^|\\)(a\.exe|b\.exe)$. The name has to
// follow a backslash or start the text, so "ba.exe" does not match as "a.exe".
std::vector<std::string> procNameRegexes(const std::vector<std::string>& names, size_t groupSize) {
  // A group size of 0 would keep the loop below from advancing.
  groupSize = std::max<size_t>(groupSize, 1);
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); i += groupSize) {
    std::string re = "(?i)(^|\\\\)(";
    for (size_t k = i; k < std::min(names.size(), i + groupSize); ++k) {
      if (k > i) re += '|';
      re += quoteProcName(names[k]);
    }
    re += ")$";
    out.push_back(std::move(re));
  }
  return out;
}

bool isPreambleRule(const Json& rule) {
  if (!rule.is_object()) return false;
  const std::string* action = stringMember(rule, "action");
  if (action && *action == "sniff") return true;
  std::vector<std::string_view> values;
  auto proto = rule.find("protocol");
  if (proto != rule.end() && proto->is_string()) values.push_back(proto->get_ref<const std::string&>());
  if (proto != rule.end() && proto->is_array())
    for (const auto& v : *proto)
      if (v.is_string()) values.push_back(v.get_ref<const std::string&>());
  // all_of is true for an empty range, so without this line a rule with no protocol would count as
  // DNS. A mixed list such as "dns" and "quic" is no preamble rule either.
  if (values.empty()) return false;
  return std::all_of(values.begin(), values.end(),
                     [](std::string_view v) { return lowerName(trimSpace(v)).starts_with("dns"); });
}

// With existing rules dns, X, sniff the result is dns, sniff, the game rules, X. A second call
// would add the game rules again, because they are not recognised as already present.
void injectGames(Json& doc, const std::vector<gameEntry>& games) {
  if (!doc.is_object()) return;
  std::map<std::string, std::string> groupOf;  // process name -> "pro" / "free"; a later entry wins
  for (const auto& g : games) {
    std::string name = lowerName(trimSpace(g.Process));
    // A rejected name costs the entry only its process rule; its ports are still handled below.
    if (RE2::PartialMatch(name, procNamePattern())) groupOf[name] = g.tier();
  }
  // Looks at the endpoints already in the document, so they must be set before this call, as
  // assemble does.
  const std::string mainChannel = hasEndpoint(doc, kTagWgEp) ? kTagWgEp : kTagDirect;

  Json& route = routeObject(doc);
  Json existing = route.contains("rules") && route["rules"].is_array() ? std::move(route["rules"]) : Json::array();

  Json added = Json::array();
  // Both groups get the same outbound; the group only decides which names share a rule, with "pro"
  // first.
  for (const char* group : {"pro", "free"}) {
    std::vector<std::string> names;  // the map keeps them in byte order
    for (const auto& [name, g] : groupOf)
      if (g == group) names.push_back(name);
    addProcessRules(added, names, mainChannel);
  }
  int portGroups = 0;
  for (const auto& g : games)
    if (addPortRules(added, g, mainChannel)) ++portGroups;

  Json preamble = Json::array(), rest = Json::array();
  // Each half keeps its original relative order, which matters because rules are matched in
  // sequence.
  for (auto& rule : existing) (isPreambleRule(rule) ? preamble : rest).push_back(std::move(rule));
  const size_t preambleCount = preamble.size();
  const size_t addedCount = added.size();

  Json rules = std::move(preamble);
  for (auto& r : added) rules.push_back(std::move(r));
  for (auto& r : rest) rules.push_back(std::move(r));
  route["rules"] = std::move(rules);

  logMsg("[CX] 游戏注入: {} 个进程 + {} 组端口规则 -> 置顶 {} 条 (主通道={}, 前置 {} 条)", groupOf.size(), portGroups,
         addedCount, mainChannel, preambleCount);
}

}  // namespace zt
