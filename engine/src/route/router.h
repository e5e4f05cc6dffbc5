// Rule matching. Pure: a Router is built once from the route options and then only read, so any
// thread may call Match. Rules are tried in order; every field a rule sets must match, and a field
// that lists values matches when any one does. The owning process is the costly field: a rule asks
// for it only after all its other fields matched, so a connection decided earlier never needs it.
#pragma once

#include <corvex/options.h>
#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/control.h"
#include "engine/metadata.h"
#include "options/netaddr.h"
#include "platform/process_lookup.h"

namespace corvex {

struct RouteDecision {
  size_t index = 0;                   // index of the matching rule; rules.size() for final
  const RuleOptions* rule = nullptr;  // nullptr when `final` applies
  RouteAction action = RouteAction::kRoute;
  std::string outbound;      // for kRoute
  std::string rule_name;     // for the tracker: "process_name", ... or "final"
  std::string rule_payload;  // the rule's values that name it
};

// The owner of the connection being routed, asked for only when a rule needs it; nullptr when it
// is unknown. Without a source, rules read the process fields of the Metadata.
using OwnerSource = std::function<const ProcessInfo*()>;

// Per rule, what its process fields said about one connection's owner (0 not asked yet, 1 matched,
// 2 did not). The owner never changes, so a later walk of the rules (after sniffing) reads the
// verdicts instead of running the name lists and path patterns again.
using ProcessVerdicts = std::vector<uint8_t>;

class Router {
 public:
  // `final_tag` is used when no rule matches (already defaulted by the engine).
  Router(const RouteOptions& options, std::string final_tag);
  // The first rule at index >= from that matches meta; final when none does.
  // `verdicts`, when given, is the connection's own memo of process verdicts, filled as rules ask.
  RouteDecision Match(const Metadata& meta, size_t from = 0, const OwnerSource& owner = nullptr,
                      ProcessVerdicts* verdicts = nullptr) const;
  // True when some rule looks at the owning process (or find_process is set).
  bool NeedsProcess() const { return needs_process_; }
  // Rules as the Clash API lists them, final last.
  std::vector<RuleInfo> Describe() const;
  const std::string& final_tag() const { return final_; }

 private:
  struct Compiled {
    RuleOptions options;
    std::vector<IpPrefix> cidrs;
    std::vector<std::unique_ptr<RE2>> path_regexes;
    std::string name, payload;  // how the tracker names the rule, worked out once
  };
  bool Matches(size_t index, const Metadata& meta, const std::vector<std::string>& hosts, const OwnerSource& owner,
               ProcessVerdicts* verdicts) const;
  static bool MatchesProcess(const Compiled& rule, const std::string& name, const std::string& path);
  std::vector<Compiled> rules_;
  std::string final_;
  bool needs_process_ = false;
};

// Domain helpers shared with tests: lower-cased comparison; suffix "a.com" matches "a.com" and
// "x.a.com"; suffix ".a.com" matches only names below it.
bool DomainSuffixMatches(const std::string& host, const std::string& suffix);
std::string ToLowerAscii(std::string s);

}  // namespace corvex
