// ParseOptions: the document reader. Sections are read strictly (unknown members refused); typed
// members go through the registry's parser for their "type"; then cross-references are checked
// (unique tags, rule and final targets, DNS final) so a bad document fails before anything binds.
#include <corvex/engine.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "options/netaddr.h"
#include "options/reader.h"

namespace corvex {

// This spelling serves both directions: CheckRule finds an action by comparing the document's text
// with these names, and ParseRule takes the default action's name from here.
const char* RouteActionName(RouteAction action) {
  switch (action) {
    case RouteAction::kRoute:
      return "route";
    case RouteAction::kSniff:
      return "sniff";
    case RouteAction::kHijackDns:
      return "hijack-dns";
    case RouteAction::kReject:
      return "reject";
  }
  return "route";
}

namespace {

void ParseLog(ObjectReader& top, Options& o) {
  top.Object("log", [&](const json& v, const std::string& path) {
    ObjectReader r(v, path);
    r.Bool("disabled", &o.log.disabled);
    r.Str("level", &o.log.level);
    r.Str("output", &o.log.output);
    r.Bool("timestamp", &o.log.timestamp);
    static const std::set<std::string> kLevels = {"trace",   "debug", "info",  "warn",
                                                  "warning", "error", "fatal", "panic"};
    if (!r.failed() && !kLevels.count(o.log.level)) r.Fail("level", "unknown level \"" + o.log.level + "\"");
    // The nested reader's message already carries its full path, so it is passed up with an empty
    // one. The other sections hand their errors up the same way.
    if (auto st = r.Finish(); !st) top.FailPath("", st.error().message);
  });
}

// Reads an array whose elements choose their own parser: `find` maps the "type" string to a
// registry entry, or to null for an unknown kind, and that entry's parser reads the whole element.
// A failed element is not appended, so positions in `out` match the document only while no error
// is recorded. CheckTags builds its paths from those positions and therefore runs only after a
// successful Finish.
template <typename T, typename Find>
void ParseTyped(ObjectReader& top, const char* key, const char* what, Find find,
                std::vector<std::shared_ptr<const T>>* out) {
  top.Array(key, [&](const json& v, const std::string& path) {
    if (!v.is_object()) return top.FailPath(path, "expected object");
    auto t = v.find("type");
    if (t == v.end() || !t->is_string()) return top.FailPath(JoinPath(path, "type"), "expected string");
    const std::string kind = t->template get<std::string>();
    auto* k = find(kind);
    // For example, a bad type in the second inbound is reported at "inbounds[1].type".
    if (!k) return top.FailPath(JoinPath(path, "type"), std::string("unknown ") + what + " type \"" + kind + "\"");
    auto parsed = k->parse(v, path);
    if (!parsed) return top.FailPath("", parsed.error().message);
    out->push_back(std::static_pointer_cast<const T>(parsed.value()));
  });
}

void ParseDns(ObjectReader& top, const Registry& reg, Options& o) {
  top.Object("dns", [&](const json& v, const std::string& path) {
    ObjectReader r(v, path);
    std::vector<std::shared_ptr<const TypedOptions>> servers;
    ParseTyped<TypedOptions>(
        r, "servers", "DNS server", [&](const std::string& k) { return reg.FindDns(k); }, &servers);
    // The cast is unchecked, so every parser registered for a DNS kind must return
    // DnsServerOptions or a type derived from it.
    for (auto& s : servers) o.dns.servers.push_back(std::static_pointer_cast<const DnsServerOptions>(s));
    r.Str("final", &o.dns.final);
    r.Str("strategy", &o.dns.strategy);
    static const std::set<std::string> kStrategies = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
    if (!r.failed() && !kStrategies.count(o.dns.strategy))
      r.Fail("strategy", "unknown strategy \"" + o.dns.strategy + "\"");
    if (auto st = r.Finish(); !st) top.FailPath("", st.error().message);
  });
}

// The actions a document may name. A new RouteAction needs an entry here as well as a case in
// RouteActionName, or rules that use it are refused as unknown.
constexpr std::array kActions = {RouteAction::kRoute, RouteAction::kSniff, RouteAction::kHijackDns,
                                 RouteAction::kReject};

// Checks that need the rule's members already read, stopping at the first failure. It also
// converts the action text to the enum, which has to come first because the outbound requirement
// depends on it.
void CheckRule(ObjectReader& r, RuleOptions& rule, const std::string& action) {
  auto it = std::find_if(kActions.begin(), kActions.end(), [&](RouteAction a) { return action == RouteActionName(a); });
  if (it == kActions.end()) return r.Fail("action", "unknown action \"" + action + "\"");
  rule.action = *it;
  // Only route needs a target. An outbound given with another action is accepted, and CheckTags
  // does not look it up either.
  if (rule.action == RouteAction::kRoute && rule.outbound.empty())
    return r.Fail("outbound", "required for action route");
  for (const auto& n : rule.network)
    if (n != "tcp" && n != "udp") return r.Fail("network", "expected \"tcp\" or \"udp\"");
  for (size_t i = 0; i < rule.ip_cidr.size(); ++i)
    if (!IpPrefix::Parse(rule.ip_cidr[i]))
      return r.FailPath(IndexPath(JoinPath(r.path(), "ip_cidr"), i), "invalid prefix");
  // Each pattern is compiled only to test it and then discarded; the rule keeps the text.
  // RE2::Quiet stops RE2 from logging the error, which is returned with the pattern's index
  // instead.
  for (size_t i = 0; i < rule.process_path_regex.size(); ++i) {
    RE2 re(rule.process_path_regex[i], RE2::Quiet);
    if (!re.ok())
      return r.FailPath(IndexPath(JoinPath(r.path(), "process_path_regex"), i),
                        "invalid regular expression: " + re.error());
  }
  for (const auto& s : rule.sniffer)
    if (s != "tls" && s != "http" && s != "dns") return r.Fail("sniffer", "unknown sniffer \"" + s + "\"");
  if (rule.method != "default" && rule.method != "drop") r.Fail("method", "expected \"default\" or \"drop\"");
}

// Reads one rule with its own reader and passes that reader's first error to `outer`. The rule is
// returned even after a failure and the caller stores it, which does no harm because ParseOptions
// then returns the error instead of the options.
RuleOptions ParseRule(ObjectReader& outer, const json& v, const std::string& path) {
  RuleOptions rule;
  ObjectReader r(v, path);
  for (auto [key, list] : {std::pair{"inbound", &rule.inbound},
                           {"network", &rule.network},
                           {"protocol", &rule.protocol},
                           {"domain", &rule.domain},
                           {"domain_suffix", &rule.domain_suffix},
                           {"ip_cidr", &rule.ip_cidr},
                           {"process_name", &rule.process_name},
                           {"process_path", &rule.process_path},
                           {"process_path_regex", &rule.process_path_regex},
                           {"sniffer", &rule.sniffer}})
    r.StrList(key, list);
  // The object and contains tests must precede the lookup: operator[] on a const json needs an
  // object that has the key.
  if (v.is_object() && v.contains("port") && v["port"].is_number()) {  // a single port is accepted as well
    uint16_t one = 0;
    r.U16("port", &one);
    rule.port.push_back(one);
  } else {
    r.Array("port", [&](const json& p, const std::string& pp) {
      // Negative and fractional numbers are not unsigned, so they fail here. The range is tested
      // at 64 bits before narrowing; otherwise 65616 would wrap to port 80.
      if (!p.is_number_unsigned() || p.get<uint64_t>() > 65535) return r.FailPath(pp, "expected integer port");
      rule.port.push_back(static_cast<uint16_t>(p.get<uint64_t>()));
    });
  }
  std::vector<std::string> ranges;
  r.StrList("port_range", &ranges);
  for (size_t i = 0; i < ranges.size() && !r.failed(); ++i) {
    auto pr = ParsePortRange(ranges[i]);
    if (!pr)
      r.FailPath(IndexPath(JoinPath(path, "port_range"), i), "invalid port range \"" + ranges[i] + "\"");
    else
      rule.port_range.push_back(*pr);
  }
  r.OptBool("ip_is_private", &rule.ip_is_private);
  // Starts from the name of the rule's default action, so the text given to CheckRule is a valid
  // action when the document names none.
  std::string action = RouteActionName(rule.action);
  r.Str("action", &action);
  r.Str("outbound", &rule.outbound);
  r.Str("method", &rule.method);
  // Accepted so that Finish does not refuse it, but its value is not stored.
  r.Skip("no_drop");
  std::string timeout;
  r.Str("timeout", &timeout);
  // An empty timeout counts as not given and leaves sniff_timeout_ms as it was; "1.5s" stores
  // 1500.
  if (!timeout.empty() && !r.failed()) {
    auto ms = ParseDurationMs(timeout);
    if (!ms)
      r.Fail("timeout", "invalid duration \"" + timeout + "\"");
    else
      rule.sniff_timeout_ms = *ms;
  }
  if (!r.failed()) CheckRule(r, rule, action);
  if (auto st = r.Finish(); !st) outer.FailPath("", st.error().message);
  return rule;
}

void ParseRoute(ObjectReader& top, Options& o) {
  top.Object("route", [&](const json& v, const std::string& path) {
    ObjectReader r(v, path);
    // A rule's error climbs from its own reader to `r` and from there to `top`. Outbound names are
    // only stored here; CheckTags resolves them.
    r.Array("rules", [&](const json& rv, const std::string& rp) { o.route.rules.push_back(ParseRule(r, rv, rp)); });
    r.Str("final", &o.route.final);
    r.Bool("find_process", &o.route.find_process);
    r.Bool("auto_detect_interface", &o.route.auto_detect_interface);
    r.Str("default_domain_resolver", &o.route.default_domain_resolver);
    if (auto st = r.Finish(); !st) top.FailPath("", st.error().message);
  });
}

void ParseExperimental(ObjectReader& top, Options& o) {
  top.Object("experimental", [&](const json& v, const std::string& path) {
    ObjectReader r(v, path);
    r.Object("clash_api", [&](const json& cv, const std::string& cp) {
      ObjectReader c(cv, cp);
      auto& api = o.experimental.clash_api;
      c.Str("external_controller", &api.external_controller);
      c.Str("secret", &api.secret);
      c.Str("external_ui", &api.external_ui);
      c.Str("default_mode", &api.default_mode);
      if (auto st = c.Finish(); !st) r.FailPath("", st.error().message);
    });
    if (auto st = r.Finish(); !st) top.FailPath("", st.error().message);
  });
}

// Verifies tags and the references to them once all sections are read, so a rule may name an
// outbound wherever it stands in the document. Outbounds and endpoints share one set: a tag cannot
// occur in both, and a rule or route.final may point at either. Inbounds and DNS servers have
// separate sets, so an inbound may reuse an outbound's tag.
Status CheckTags(const Options& o) {
  std::set<std::string> outs;
  auto add = [&](const auto& list, const char* key) -> Status {
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& tag = list[i]->tag;
      if (tag.empty()) return Error{IndexPath(key, i) + ".tag: required"};
      if (!outs.insert(tag).second) return Error{IndexPath(key, i) + ".tag: duplicate tag \"" + tag + "\""};
    }
    return {};
  };
  // Both lists must be in the set before the rules and route.final are looked up in it.
  if (auto st = add(o.outbounds, "outbounds"); !st) return st;
  if (auto st = add(o.endpoints, "endpoints"); !st) return st;
  for (size_t i = 0; i < o.route.rules.size(); ++i) {
    const auto& r = o.route.rules[i];
    if (r.action == RouteAction::kRoute && !outs.count(r.outbound))
      return Error{IndexPath("route.rules", i) + ".outbound: unknown outbound \"" + r.outbound + "\""};
  }
  if (!o.route.final.empty() && !outs.count(o.route.final))
    return Error{"route.final: unknown outbound \"" + o.route.final + "\""};
  // Inbound tags are optional, so several untagged inbounds may coexist; only repeated non-empty
  // tags are refused.
  std::set<std::string> ins;
  for (size_t i = 0; i < o.inbounds.size(); ++i)
    if (!o.inbounds[i]->tag.empty() && !ins.insert(o.inbounds[i]->tag).second)
      return Error{IndexPath("inbounds", i) + ".tag: duplicate tag \"" + o.inbounds[i]->tag + "\""};
  std::set<std::string> dns;
  for (size_t i = 0; i < o.dns.servers.size(); ++i) {
    const auto& tag = o.dns.servers[i]->tag;
    if (tag.empty()) return Error{IndexPath("dns.servers", i) + ".tag: required"};
    if (!dns.insert(tag).second) return Error{IndexPath("dns.servers", i) + ".tag: duplicate tag \"" + tag + "\""};
  }
  if (!o.dns.final.empty() && !dns.count(o.dns.final))
    return Error{"dns.final: unknown DNS server \"" + o.dns.final + "\""};
  // Uses the DNS set filled above; an empty name means no resolver was chosen and passes.
  if (!o.route.default_domain_resolver.empty() && !dns.count(o.route.default_domain_resolver))
    return Error{"route.default_domain_resolver: unknown DNS server \"" + o.route.default_domain_resolver + "\""};
  return {};
}

}  // namespace

// Parses the text, reads each section into one Options through a shared top-level reader, then
// checks tags. Section failures do not return early: they collect in `top`, which keeps the first,
// so the order of the calls below decides which of several errors is reported.
Result<Options> ParseOptions(const Registry& reg, std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Error{std::string("decode config: ") + e.what()};
  }
  if (!doc.is_object()) return Error{"decode config: expected a JSON object"};
  Options o;
  ObjectReader top(doc, "");
  ParseLog(top, o);
  ParseDns(top, reg, o);
  ParseTyped<TypedOptions>(
      top, "inbounds", "inbound", [&](const std::string& k) { return reg.FindInbound(k); }, &o.inbounds);
  ParseTyped<TypedOptions>(
      top, "outbounds", "outbound", [&](const std::string& k) { return reg.FindOutbound(k); }, &o.outbounds);
  ParseTyped<TypedOptions>(
      top, "endpoints", "endpoint", [&](const std::string& k) { return reg.FindEndpoint(k); }, &o.endpoints);
  ParseTyped<TypedOptions>(
      top, "services", "service", [&](const std::string& k) { return reg.FindService(k); }, &o.services);
  ParseRoute(top, o);
  ParseExperimental(top, o);
  // Finish comes after every section, since it refuses members nobody has read; a section read
  // later would count as unknown.
  if (auto st = top.Finish(); !st) return st.error();
  if (auto st = CheckTags(o); !st) return st.error();
  return o;
}

}  // namespace corvex
