// Request routing: a table from (method, path shape) to a small function per endpoint.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>

#include "clashapi/api.h"
#include "clashapi/shapes.h"

namespace corvex::clashapi {
using nlohmann::json;

// Appends under the lock, since For reads the same lists. The first result for a name creates its
// list, and nothing here checks that the name is a known outbound. The value matters beyond
// display: For takes a last delay of 0 or less as a failed test.
void DelayHistory::Record(const std::string& name, int delay_ms) {
  std::lock_guard lk(mu_);
  auto& list = entries_[name];
  list.push_back({std::chrono::system_clock::now(), delay_ms});
  // One entry goes in per call, so dropping one is enough to hold the list at ten: the eleventh
  // result pushes out the oldest.
  if (list.size() > 10) list.erase(list.begin());
}

// Only the newest result decides "alive": delays 120 then 0 give false, 0 then 80 give true. A
// name that was never tested gets an empty history and counts as alive, so an untested outbound is
// not shown as dead.
json DelayHistory::For(const std::string& name) const {
  std::lock_guard lk(mu_);
  json history = json::array();
  bool alive = true;
  if (auto it = entries_.find(name); it != entries_.end()) {
    for (const auto& e : it->second) history.push_back({{"time", Rfc3339(e.time)}, {"delay", e.delay_ms}});
    if (!it->second.empty()) alive = it->second.back().delay_ms > 0;
  }
  return {{"alive", alive}, {"history", std::move(history)}};
}

// A 204 must not carry a body, so for that status `body` is ignored and no Content-Type is set;
// callers pass nullptr.
ApiResponse JsonResponse(unsigned status, const json& body) {
  ApiResponse res{status, {}, {}};
  if (status != 204) {
    res.headers.Set("Content-Type", "application/json; charset=utf-8");
    // The replace handler turns invalid UTF-8 into U+FFFD. By default dump() throws on it, and
    // messages can quote text taken from the request path.
    res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return res;
}

ApiResponse MessageResponse(unsigned status, const std::string& message) {
  return JsonResponse(status, {{"message", message}});
}

namespace {

Reply Respond(ApiResponse res) {
  Reply r;
  r.response = std::move(res);
  return r;
}

Reply NotFound() { return Respond(MessageResponse(404, "Resource not found")); }
Reply BadRequest() { return Respond(MessageResponse(400, "Body invalid")); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool KnownProxy(const ApiState& state, const std::string& name) {
  if (name == "GLOBAL") return true;
  for (const auto& o : state.view.Outbounds())
    if (o.tag == name) return true;
  return false;
}

// Yields nothing for a missing key, an empty value, zero, a negative number or one that overflows
// long, so callers need only one check.
std::optional<long> PositiveInt(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  long v = 0;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "500ms" would pass as 500 without the test that the whole value was consumed.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// The time-out and URL of a delay test. An absurd time-out is as invalid as a missing one: a test never
// needs more than a minute.
std::optional<DelayPlan> DelayParams(const Target& t) {
  auto timeout = PositiveInt(t.query, "timeout");
  if (!timeout || *timeout > 60000) return std::nullopt;
  auto url_it = t.query.find("url");
  auto url = url_it == t.query.end() ? std::nullopt : ParseHttpUrl(url_it->second);
  if (!url) return std::nullopt;
  // The name stays blank here because the same parameters serve one outbound or many; Delay and
  // GroupDelay fill it in.
  return DelayPlan{"", std::chrono::milliseconds(*timeout), *url};
}

// Only describes the test; the caller of Route has to run it from the returned plan. The name is
// checked before the parameters, so an unknown proxy gives 404 even when the time-out is bad too.
// Reads segments[1], so the path length must be checked before the call.
Reply Delay(ApiState& state, const Target& t) {
  const std::string& name = t.segments[1];
  if (!KnownProxy(state, name)) return NotFound();
  auto plan = DelayParams(t);
  if (!plan) return BadRequest();
  Reply r;
  r.kind = Reply::Kind::kDelay;
  r.delay = *plan;
  // GLOBAL tests what the selector points at.
  r.delay.name = name == "GLOBAL" ? state.view.FinalOutbound() : name;
  return r;
}

// GLOBAL is the one group: its members are every outbound. An outbound is a group of itself, so a
// dashboard's "test this group" works on any card it shows.
Reply GroupDelay(ApiState& state, const Target& t) {
  const std::string& name = t.segments[1];
  if (!KnownProxy(state, name)) return NotFound();
  auto plan = DelayParams(t);
  if (!plan) return BadRequest();
  Reply r;
  r.kind = Reply::Kind::kGroupDelay;
  for (const auto& o : state.view.Outbounds()) {
    if (name != "GLOBAL" && o.tag != name) continue;
    // Each member gets its own copy of the plan and differs only in name, so the time-out applies
    // to each test and not to the group as a whole.
    r.group.members.push_back(*plan);
    r.group.members.back().name = o.tag;
  }
  return r;
}

// Route sends every path under /group here whatever its length, so the lengths are sorted out
// below: one segment lists the groups, two show one, three ending in "delay" test it, and the rest
// is 404.
Reply Group(ApiState& state, const ApiRequest& req, const Target& t) {
  if (req.method != Method::kGet) return Respond(MessageResponse(405, "Method not allowed"));
  if (t.segments.size() == 1)
    return Respond(JsonResponse(200, {{"proxies", json::array({ProxyJson(state, "GLOBAL")})}}));
  if (t.segments.size() == 3 && t.segments[2] == "delay") return GroupDelay(state, t);
  if (t.segments.size() != 2) return NotFound();
  // ProxyJson gives a null value for a name it does not know, which becomes the 404.
  json p = ProxyJson(state, t.segments[1]);
  return p.is_null() ? NotFound() : Respond(JsonResponse(200, p));
}

Reply Stream(StreamKind kind, const Target& t) {
  Reply r;
  r.kind = Reply::Kind::kStream;
  r.stream.kind = kind;
  // A missing or malformed interval leaves the default in place instead of failing the request; a
  // large one is capped, so 120000 becomes 60000 ms.
  if (auto iv = PositiveInt(t.query, "interval")) r.stream.interval = std::chrono::milliseconds(std::min(*iv, 60000L));
  if (kind == StreamKind::kLogs) {
    auto it = t.query.find("level");
    std::string level = it == t.query.end() ? "info" : it->second;
    // "warning" is mapped by hand and every other name goes to ParseLogLevel. "silent" also sets a
    // flag of its own on the stream.
    r.stream.min_level = level == "warning" ? LogLevel::kWarn : ParseLogLevel(level);
    r.stream.silent = level == "silent";
  }
  return r;
}

// Applies what the engine can change at run time (the log level; the mode, which is always "rule") and
// refuses everything else, so a dashboard never shows a change that did not happen. Nothing is applied
// unless every member can be.
Reply PatchConfigs(ApiState& state, const ApiRequest& req) {
  // With exceptions switched off, a malformed or empty body parses to a discarded value, which is
  // not an object and so ends in the 400 below.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return BadRequest();
  // Holds the new level until the loop has accepted every member: {"log-level": "debug", "port":
  // 1} is refused for "port" and the level stays as it was.
  std::optional<std::string> level;
  for (const auto& [key, value] : body.items()) {
    if (key == "mode") {
      // The mode compares without regard to case, so "Rule" passes; log levels below must match
      // exactly.
      if (!value.is_string() || ToLower(value.get<std::string>()) != "rule")
        return Respond(MessageResponse(400, "corvex routes by rule only: mode cannot be changed"));
    } else if (key == "log-level") {
      static const std::set<std::string> kLevels = {"trace", "debug", "info", "warning", "warn", "error", "silent"};
      if (!value.is_string() || !kLevels.count(value.get<std::string>()))
        return Respond(MessageResponse(400, "log-level must be one of debug, info, warning, error, silent"));
      level = value.get<std::string>();
    } else {
      return Respond(MessageResponse(
          400, "corvex cannot change \"" + key + "\" at run time; it comes from the configuration document"));
    }
  }
  if (level) state.view.log().SetLevel(*level);
  return Respond(JsonResponse(204, nullptr));
}

// What mihomo offers and the engine does not have: a clear refusal that dashboards show.
std::optional<std::string> Unsupported(Method method, const Target& t) {
  const auto& s = t.segments;
  // Matches the whole path, not a prefix. The size test must come first, because this form of
  // std::equal reads as many elements from `want` as `s` has.
  auto path = [&](std::initializer_list<const char*> want) {
    return s.size() == want.size() && std::equal(s.begin(), s.end(), want.begin());
  };
  if (method == Method::kPut && path({"configs"}))
    return "corvex cannot reload its configuration through this API; the application that runs it does";
  if (method == Method::kPost && path({"configs", "geo"})) return "corvex has no geo databases to update";
  if (method == Method::kPost && s.size() == 3 && s[0] == "cache" && s[2] == "flush")
    return "corvex has no " + s[1] + " cache to flush";
  if (method == Method::kPost && path({"restart"}))
    return "corvex cannot restart itself; the application that runs it does";
  if (method == Method::kPost && !s.empty() && s[0] == "upgrade" && s.size() <= 2)
    return "corvex cannot upgrade itself or its dashboard; the application's own update does";
  if (method == Method::kPut && s.size() == 2 && s[0] == "proxies")
    return s[1] == "GLOBAL" ? "GLOBAL follows the route's final outbound and cannot be switched"
                            : "\"" + s[1] + "\" is an outbound, not a selector group: there is nothing to switch";
  return std::nullopt;
}

// GET works on the list only, so GET with an id gets 405. DELETE without an id closes every
// connection, with an id just that one.
Reply Connections(ApiState& state, const ApiRequest& req, const Target& t) {
  auto& tracker = state.view.tracker();
  if (req.method == Method::kGet && t.segments.size() == 1) return Respond(JsonResponse(200, ConnectionsJson(tracker)));
  if (req.method != Method::kDelete) return Respond(MessageResponse(405, "Method not allowed"));
  if (t.segments.size() == 1)
    tracker.CloseAll();
  else
    tracker.Close(t.segments[1]);
  return Respond(JsonResponse(204, nullptr));
}

Reply Proxies(ApiState& state, const ApiRequest& req, const Target& t) {
  if (req.method == Method::kPut && t.segments.size() == 2) {
    if (!KnownProxy(state, t.segments[1])) return NotFound();
    // The dereference relies on Unsupported having an answer for every PUT on /proxies/NAME. Keep
    // that branch there as long as this line exists.
    return Respond(MessageResponse(400, *Unsupported(req.method, t)));
  }
  // Must stay ahead of the length check below, which would turn the three-segment delay path into
  // a 404.
  if (t.segments.size() == 3 && t.segments[2] == "delay" && req.method == Method::kGet) return Delay(state, t);
  if (t.segments.size() > 2) return NotFound();
  if (req.method != Method::kGet) return Respond(MessageResponse(405, "Method not allowed"));
  if (t.segments.size() == 1) return Respond(JsonResponse(200, ProxiesJson(state)));
  json p = ProxyJson(state, t.segments[1]);
  return p.is_null() ? NotFound() : Respond(JsonResponse(200, p));
}

// The last stop for paths no other function took. A known path with the wrong method falls through
// to 404 here, not 405.
Reply Simple(ApiState& state, const ApiRequest& req, const Target& t) {
  const std::string root = t.segments.empty() ? "" : t.segments[0];
  const bool get = req.method == Method::kGet;
  if (root.empty() && get) return Respond(JsonResponse(200, {{"hello", "clash"}}));
  if (t.segments.size() != 1) return NotFound();
  // Neither "premium" nor "meta": dashboards would offer rule providers, upgrades and the like.
  if (root == "version" && get)
    return Respond(JsonResponse(200, {{"version", kVersion}, {"premium", false}, {"meta", false}}));
  if (root == "configs" && get) return Respond(JsonResponse(200, ConfigsJson(state)));
  if (root == "configs" && req.method == Method::kPatch) return PatchConfigs(state, req);
  if (root == "rules" && get) return Respond(JsonResponse(200, RulesJson(state)));
  if (root == "traffic" && get) return Stream(StreamKind::kTraffic, t);
  if (root == "memory" && get) return Stream(StreamKind::kMemory, t);
  if (root == "logs" && get) return Stream(StreamKind::kLogs, t);
  return NotFound();
}

}  // namespace

// Only decides and returns a Reply; streams and delay tests are described in it, not run. The
// order of the checks matters: refusals come before the endpoints, and Simple takes what is left.
Reply Route(ApiState& state, const ApiRequest& req, bool websocket) {
  Target t = ParseTarget(req.target);
  if (!t.valid) return BadRequest();
  const std::string root = t.segments.empty() ? "" : t.segments[0];
  if (websocket) {
    // The same path is a stream over a websocket but a single snapshot over plain GET, so it is
    // handled before Simple, which does not know it.
    if (t.segments.size() == 1 && root == "connections") return Stream(StreamKind::kConnections, t);
    Reply r = Simple(state, req, t);
    // An upgraded request can only be answered by a stream, so an ordinary endpoint such as
    // /version is 404 over a websocket.
    return r.kind == Reply::Kind::kStream ? r : NotFound();
  }
  // /proxies is left out so that Proxies can check the name first: a PUT on an unknown proxy gives
  // 404, on a known one the 400 with the reason.
  if (auto why = Unsupported(req.method, t); why && root != "proxies") return Respond(MessageResponse(400, *why));
  if (root == "proxies" && t.segments.size() >= 1) return Proxies(state, req, t);
  if (root == "group") return Group(state, req, t);
  if (root == "connections" && t.segments.size() <= 2) return Connections(state, req, t);
  // The engine has no providers of either kind; zashboard loads rules and rule providers together.
  if (root == "providers" && t.segments.size() == 2 && (t.segments[1] == "proxies" || t.segments[1] == "rules") &&
      req.method == Method::kGet)
    return Respond(JsonResponse(200, {{"providers", json::object()}}));
  return Simple(state, req, t);
}

}  // namespace corvex::clashapi
