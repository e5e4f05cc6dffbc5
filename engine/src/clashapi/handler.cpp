// Request routing: a table from (method, path shape) to a small function per endpoint.
#include <boost/beast/http.hpp>
#include <charconv>

#include "clashapi/api.h"
#include "clashapi/shapes.h"

namespace corvex::clashapi {
namespace http = boost::beast::http;
using nlohmann::json;

void DelayHistory::Record(const std::string& name, int delay_ms) {
  std::lock_guard lk(mu_);
  auto& list = entries_[name];
  list.push_back({std::chrono::system_clock::now(), delay_ms});
  if (list.size() > 10) list.erase(list.begin());
}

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

HttpResponse JsonResponse(unsigned status, const json& body, unsigned version) {
  HttpResponse res{static_cast<http::status>(status), version};
  if (status != 204) {
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = body.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  res.prepare_payload();
  return res;
}

HttpResponse MessageResponse(unsigned status, const std::string& message, unsigned version) {
  return JsonResponse(status, {{"message", message}}, version);
}

namespace {

Reply Respond(HttpResponse res) {
  Reply r;
  r.response = std::move(res);
  return r;
}

Reply NotFound() { return Respond(MessageResponse(404, "Resource not found")); }
Reply BadRequest() { return Respond(MessageResponse(400, "Body invalid")); }

bool KnownProxy(const ApiState& state, const std::string& name) {
  if (name == "GLOBAL") return true;
  for (const auto& o : state.view.Outbounds())
    if (o.tag == name) return true;
  return false;
}

std::optional<long> PositiveInt(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  long v = 0;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

Reply Delay(ApiState& state, const Target& t) {
  const std::string& name = t.segments[1];
  if (!KnownProxy(state, name)) return NotFound();
  // An absurd time-out is as invalid as a missing one: a test never needs more than a minute.
  auto timeout = PositiveInt(t.query, "timeout");
  if (!timeout || *timeout > 60000) return BadRequest();
  auto url_it = t.query.find("url");
  auto url = url_it == t.query.end() ? std::nullopt : ParseHttpUrl(url_it->second);
  if (!url) return BadRequest();
  Reply r;
  r.kind = Reply::Kind::kDelay;
  // GLOBAL tests what the selector points at.
  r.delay = DelayPlan{name == "GLOBAL" ? state.view.FinalOutbound() : name, std::chrono::milliseconds(*timeout), *url};
  return r;
}

Reply Stream(StreamKind kind, const Target& t) {
  Reply r;
  r.kind = Reply::Kind::kStream;
  r.stream.kind = kind;
  if (auto iv = PositiveInt(t.query, "interval")) r.stream.interval = std::chrono::milliseconds(std::min(*iv, 60000L));
  if (kind == StreamKind::kLogs) {
    auto it = t.query.find("level");
    std::string level = it == t.query.end() ? "info" : it->second;
    r.stream.min_level = level == "warning" ? LogLevel::kWarn : ParseLogLevel(level);
    r.stream.silent = level == "silent";
  }
  return r;
}

Reply PatchConfigs(const HttpRequest& req) {
  json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object()) return BadRequest();
  // Ports, LAN access and modes are the document's business; nothing a dashboard sends changes them here.
  return Respond(JsonResponse(204, nullptr));
}

Reply Connections(ApiState& state, const HttpRequest& req, const Target& t) {
  auto& tracker = state.view.Connections();
  if (req.method() == http::verb::get && t.segments.size() == 1)
    return Respond(JsonResponse(200, ConnectionsJson(tracker)));
  if (req.method() != http::verb::delete_) return Respond(MessageResponse(405, "Method not allowed"));
  if (t.segments.size() == 1)
    tracker.CloseAll();
  else
    tracker.Close(t.segments[1]);
  return Respond(JsonResponse(204, nullptr));
}

Reply Proxies(ApiState& state, const HttpRequest& req, const Target& t) {
  if (t.segments.size() == 3 && t.segments[2] == "delay" && req.method() == http::verb::get) return Delay(state, t);
  if (t.segments.size() > 2) return NotFound();
  if (req.method() != http::verb::get) return Respond(MessageResponse(405, "Method not allowed"));
  if (t.segments.size() == 1) return Respond(JsonResponse(200, ProxiesJson(state)));
  json p = ProxyJson(state, t.segments[1]);
  return p.is_null() ? NotFound() : Respond(JsonResponse(200, p));
}

Reply Simple(ApiState& state, const HttpRequest& req, const Target& t) {
  const std::string root = t.segments.empty() ? "" : t.segments[0];
  const bool get = req.method() == http::verb::get;
  if (root.empty() && get) return Respond(JsonResponse(200, {{"hello", "clash"}}));
  if (t.segments.size() != 1) return NotFound();
  if (root == "version" && get) return Respond(JsonResponse(200, {{"version", kVersion}, {"premium", true}, {"meta", true}}));
  if (root == "configs" && get) return Respond(JsonResponse(200, ConfigsJson(state)));
  if (root == "configs" && req.method() == http::verb::patch) return PatchConfigs(req);
  if (root == "rules" && get) return Respond(JsonResponse(200, RulesJson(state)));
  if (root == "traffic" && get) return Stream(StreamKind::kTraffic, t);
  if (root == "memory" && get) return Stream(StreamKind::kMemory, t);
  if (root == "logs" && get) return Stream(StreamKind::kLogs, t);
  return NotFound();
}

}  // namespace

Reply Route(ApiState& state, const HttpRequest& req, bool websocket) {
  Target t = ParseTarget(req.target());
  if (!t.valid) return BadRequest();
  const std::string root = t.segments.empty() ? "" : t.segments[0];
  if (websocket) {
    if (t.segments.size() == 1 && root == "connections") return Stream(StreamKind::kConnections, t);
    Reply r = Simple(state, req, t);
    return r.kind == Reply::Kind::kStream ? r : NotFound();
  }
  if (root == "proxies" && t.segments.size() >= 1) return Proxies(state, req, t);
  if (root == "connections" && t.segments.size() <= 2) return Connections(state, req, t);
  if (root == "providers" && t.segments.size() == 2 && t.segments[1] == "proxies" && req.method() == http::verb::get)
    return Respond(JsonResponse(200, {{"providers", json::object()}}));
  return Simple(state, req, t);
}

}  // namespace corvex::clashapi
