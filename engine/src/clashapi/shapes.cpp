#include "clashapi/shapes.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace corvex::clashapi {
using nlohmann::json;

// Splits one millisecond count into whole seconds for the calendar part and a remainder for the
// fraction: 1767323045678 gives 1767323045 s and 678, printed as 2026-01-02T03:04:05.678Z.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", tm, ms % 1000);
}

namespace {

json OutboundJson(const ApiState& state, const OutboundInfo& o) {
  // The history entry is the base object; the keys set below replace any of the same name in it.
  json j = state.history.For(o.tag);
  j["name"] = o.tag;
  j["type"] = o.clash_type;
  j["udp"] = o.clash_type != "Reject";
  return j;
}

json GlobalJson(const ApiState& state, const std::vector<OutboundInfo>& all) {
  json j = state.history.For("GLOBAL");
  j["name"] = "GLOBAL";
  j["type"] = "Selector";
  j["udp"] = true;
  j["now"] = state.view.FinalOutbound();
  j["all"] = json::array();
  for (const auto& o : all) j["all"].push_back(o.tag);
  return j;
}

json ConnectionJson(const TrackedConnection& c) {
  const Metadata& m = c.metadata();
  // Ports are sent as strings, and an unspecified source or a missing destination address becomes
  // an empty string. A host named by the destination wins over the sniffed one.
  json meta = {
      {"network", NetworkName(m.network)},
      {"type", m.type},
      {"sourceIP", m.source_ip.is_unspecified() ? std::string() : m.source_ip.to_string()},
      {"destinationIP", m.destination.ip ? m.destination.ip->to_string() : std::string()},
      {"sourcePort", std::to_string(m.source_port)},
      {"destinationPort", std::to_string(m.destination.port)},
      {"host", !m.destination.host.empty() ? m.destination.host : m.sniffed_host},
      {"dnsMode", "normal"},
      {"process", m.process_name},
      {"processPath", m.process_path},
      {"inboundName", m.inbound},
  };
  return {
      {"id", c.id()},
      {"metadata", std::move(meta)},
      {"upload", c.upload()},
      {"download", c.download()},
      {"start", Rfc3339(c.start())},
      {"chains", c.chains()},
      {"rule", c.rule()},
      {"rulePayload", c.rule_payload()},
  };
}

}  // namespace

json ProxyJson(const ApiState& state, const std::string& name) {
  auto all = state.view.Outbounds();
  // Tested before the tags, so an outbound that is itself tagged "GLOBAL" cannot hide the
  // selector.
  if (name == "GLOBAL") return GlobalJson(state, all);
  for (const auto& o : all)
    if (o.tag == name) return OutboundJson(state, o);
  return nullptr;
}

json ProxiesJson(const ApiState& state) {
  auto all = state.view.Outbounds();
  json proxies = json::object();
  for (const auto& o : all) proxies[o.tag] = OutboundJson(state, o);
  // Written after the loop for the same precedence as in ProxyJson: it replaces an outbound of
  // that tag.
  proxies["GLOBAL"] = GlobalJson(state, all);
  return {{"proxies", std::move(proxies)}};
}

json ConnectionsJson(Tracker& tracker) {
  json list = json::array();
  // The list is taken before the totals are read, so the totals may already include slightly newer
  // bytes.
  for (const auto& c : tracker.Snapshot()) list.push_back(ConnectionJson(*c));
  return {
      {"downloadTotal", tracker.DownloadTotal()},
      {"uploadTotal", tracker.UploadTotal()},
      {"connections", std::move(list)},
      {"memory", ProcessMemoryBytes()},
  };
}

json RulesJson(const ApiState& state) {
  json list = json::array();
  for (const auto& r : state.view.Rules())
    list.push_back({{"type", r.type}, {"payload", r.payload}, {"proxy", r.proxy}});
  return {{"rules", std::move(list)}};
}

json ConfigsJson(const ApiState& state) {
  return {
      {"port", 0},
      {"socks-port", 0},
      {"redir-port", 0},
      {"tproxy-port", 0},
      {"mixed-port", 0},
      {"allow-lan", false},
      {"bind-address", "*"},
      {"mode", state.mode},
      {"mode-list", {"rule"}},
      {"log-level", state.view.log().LevelName()},
      {"ipv6", false},
  };
}

json MemoryJson() { return {{"inuse", ProcessMemoryBytes()}, {"oslimit", 0}}; }

}  // namespace corvex::clashapi
