#include "route/router.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace corvex {

// Changes only the bytes A to Z, whatever the locale, so the bytes of a UTF-8 sequence pass
// through intact.
std::string ToLowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool DomainSuffixMatches(const std::string& host_in, const std::string& suffix_in) {
  std::string host = ToLowerAscii(host_in), suffix = ToLowerAscii(suffix_in);
  // Without this guard two empty strings would count as equal, and an empty suffix would match a
  // host that ends in a dot.
  if (suffix.empty() || host.empty()) return false;
  if (suffix[0] == '.') return host.size() > suffix.size() && host.ends_with(suffix);
  if (host == suffix) return true;
  // The character before the suffix must be a dot, so matches end on a label boundary. For suffix
  // "a.com", host "x.a.com" has a dot at index 7 - 5 - 1 = 1 and matches, while "xa.com" has "x"
  // at index 0 and does not. The size test keeps that index from wrapping below zero.
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// An empty list means the rule does not set the field, so it counts as satisfied. This is what
// lets Matches chain all fields with && without asking which ones are set.
template <typename T, typename F>
bool AnyOf(const std::vector<T>& list, F f) {
  return list.empty() || std::any_of(list.begin(), list.end(), f);
}

// The hosts a domain rule may look at: the name the client gave and the name sniffing found.
std::vector<std::string> Hosts(const Metadata& m) {
  // May come back empty, in which case a rule with domain fields cannot match.
  std::vector<std::string> out;
  if (!m.destination.host.empty()) out.push_back(ToLowerAscii(m.destination.host));
  if (!m.sniffed_host.empty()) out.push_back(ToLowerAscii(m.sniffed_host));
  return out;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-blind equality without lowered copies: the game list's hundreds of names meet every connection.
bool Equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// Accepts both separators, so Windows and Unix paths both work. A path without a separator is
// returned whole.
std::string Basename(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Which field names the rule in the tracker ("rule") and what values ("rulePayload").
std::pair<std::string, std::string> Naming(const RuleOptions& r);

}  // namespace

Router::Router(const RouteOptions& options, std::string final_tag) : final_(std::move(final_tag)) {
  needs_process_ = options.find_process;
  for (const auto& r : options.rules) {
    Compiled c;
    c.options = r;
    for (const auto& s : r.ip_cidr)
      if (auto p = IpPrefix::Parse(s)) c.cidrs.push_back(*p);
    for (const auto& s : r.process_path_regex) c.path_regexes.push_back(std::make_unique<RE2>(s, RE2::Quiet));
    std::tie(c.name, c.payload) = Naming(r);
    if (!r.process_name.empty() || !r.process_path.empty() || !r.process_path_regex.empty()) needs_process_ = true;
    rules_.push_back(std::move(c));
  }
}

bool Router::Matches(size_t index, const Metadata& m, const std::vector<std::string>& hosts, const OwnerSource& owner,
                     ProcessVerdicts* verdicts) const {
  const Compiled& c = rules_[index];
  const RuleOptions& r = c.options;
  const uint16_t port = m.destination.port;
  bool ok = AnyOf(r.inbound, [&](const std::string& v) { return v == m.inbound; }) &&
            AnyOf(r.network, [&](const std::string& v) { return v == NetworkName(m.network); }) &&
            AnyOf(r.protocol, [&](const std::string& v) { return Equal(v, m.protocol); }) &&
            AnyOf(r.port, [&](uint16_t p) { return p == port; }) &&
            AnyOf(r.port_range, [&](const PortRange& pr) { return port >= pr.first && port <= pr.last; }) &&
            AnyOf(c.cidrs, [&](const IpPrefix& p) { return m.destination.ip && PrefixContains(p, *m.destination.ip); });
  if (!ok) return false;
  if (!r.domain.empty() || !r.domain_suffix.empty()) {
    // Domain fields together form one condition: any listed domain or suffix may match.
    bool any = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
      return std::any_of(r.domain.begin(), r.domain.end(), [&](const std::string& d) { return Equal(d, h); }) ||
             std::any_of(r.domain_suffix.begin(), r.domain_suffix.end(),
                         [&](const std::string& s) { return DomainSuffixMatches(h, s); });
    });
    if (!any) return false;
  }
  if (r.ip_is_private)
    if (!m.destination.ip || IsPrivateIp(*m.destination.ip) != *r.ip_is_private) return false;
  if (r.process_name.empty() && r.process_path.empty() && c.path_regexes.empty()) return true;
  if (!owner) return MatchesProcess(c, m.process_name, m.process_path);
  if (verdicts && verdicts->size() == rules_.size() && (*verdicts)[index] != 0) return (*verdicts)[index] == 1;
  const ProcessInfo* p = owner();
  const bool yes = p && MatchesProcess(c, p->name, p->path);
  if (verdicts) {
    verdicts->resize(rules_.size());
    (*verdicts)[index] = yes ? 1 : 2;
  }
  return yes;
}

// Name, path and pattern are separate conditions, and each one that is set must hold.
bool Router::MatchesProcess(const Compiled& c, const std::string& name_in, const std::string& path) {
  const RuleOptions& r = c.options;
  // Falls back to the last path component, so "/usr/bin/curl" is compared as "curl" when no name
  // was given.
  const std::string name = !name_in.empty() ? name_in : Basename(path);
  // The emptiness tests keep an unknown process from matching an empty listed value or a pattern
  // that accepts the empty string. The regex is unanchored: "curl" also matches
  // "/opt/curl-tools/x".
  return AnyOf(r.process_name, [&](const std::string& v) { return !name.empty() && Equal(v, name); }) &&
         AnyOf(r.process_path, [&](const std::string& v) { return !path.empty() && v == path; }) &&
         AnyOf(c.path_regexes, [&](const std::unique_ptr<RE2>& re) {
           return !path.empty() && re->ok() && RE2::PartialMatch(path, *re);
         });
}

namespace {
// Which field names the rule in the tracker ("rule") and what values ("rulePayload").
std::pair<std::string, std::string> Naming(const RuleOptions& r) {
  // The first field set, in this order, names the rule, even if it sets others too: one with
  // domain and port is reported as "domain". A new name returned here also needs an entry in
  // kClashNames.
  if (!r.process_name.empty()) return {"process_name", Join(r.process_name)};
  if (!r.process_path_regex.empty()) return {"process_path_regex", Join(r.process_path_regex)};
  if (!r.process_path.empty()) return {"process_path", Join(r.process_path)};
  if (!r.domain.empty()) return {"domain", Join(r.domain)};
  if (!r.domain_suffix.empty()) return {"domain_suffix", Join(r.domain_suffix)};
  if (!r.ip_cidr.empty()) return {"ip_cidr", Join(r.ip_cidr)};
  if (!r.port_range.empty()) {
    std::vector<std::string> v;
    for (auto pr : r.port_range) v.push_back(std::to_string(pr.first) + ":" + std::to_string(pr.last));
    return {"port_range", Join(v)};
  }
  if (!r.port.empty()) {
    std::vector<std::string> v;
    for (auto p : r.port) v.push_back(std::to_string(p));
    return {"port", Join(v)};
  }
  if (!r.protocol.empty()) return {"protocol", Join(r.protocol)};
  if (!r.network.empty()) return {"network", Join(r.network)};
  if (!r.inbound.empty()) return {"inbound", Join(r.inbound)};
  return {"match", ""};
}
}  // namespace

RouteDecision Router::Match(const Metadata& meta, size_t from, const OwnerSource& owner,
                            ProcessVerdicts* verdicts) const {
  const auto hosts = Hosts(meta);
  for (size_t i = from; i < rules_.size(); ++i) {
    if (!Matches(i, meta, hosts, owner, verdicts)) continue;
    const Compiled& c = rules_[i];
    return RouteDecision{i, &c.options, c.options.action, c.options.outbound, c.name, c.payload};
  }
  return RouteDecision{rules_.size(), nullptr, RouteAction::kRoute, final_, "final", ""};
}

std::vector<RuleInfo> Router::Describe() const {
  static const std::map<std::string, std::string> kClashNames = {{"process_name", "ProcessName"},
                                                                 {"process_path_regex", "ProcessPathRegex"},
                                                                 {"process_path", "ProcessPath"},
                                                                 {"domain", "Domain"},
                                                                 {"domain_suffix", "DomainSuffix"},
                                                                 {"ip_cidr", "IPCIDR"},
                                                                 {"port_range", "DstPortRange"},
                                                                 {"port", "DstPort"},
                                                                 {"protocol", "Protocol"},
                                                                 {"network", "Network"},
                                                                 {"inbound", "Inbound"},
                                                                 {"match", "Match"}};
  std::vector<RuleInfo> out;
  for (const auto& c : rules_) {
    auto [name, payload] = Naming(c.options);
    const RouteAction a = c.options.action;
    out.push_back(
        RuleInfo{kClashNames.at(name), payload, a == RouteAction::kRoute ? c.options.outbound : RouteActionName(a)});
  }
  out.push_back(RuleInfo{"Match", "", final_});
  return out;
}

}  // namespace corvex
