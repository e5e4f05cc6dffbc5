// Fuzzes the control API's request handler with whatever a local process or a web page can send: method,
// target, Host, Origin, Sec-Fetch-Site and body. The route handlers behind it are stand-ins that hand
// back the request object they were given, so that the guard, the routing, the body reading and the
// answer shaping are what runs. Checked besides crashes: every answer is 200, 403 or 404; a refused or
// routed answer is one JSON object with a boolean "success" and a closing line feed; a request a browser
// marks as foreign is never routed.
#include <boost/algorithm/string/predicate.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/api.h"
#include "document/jsonread.h"

namespace zt {
namespace {

nlohmann::json echo(const char* route, const nlohmann::json& req) {
  return {{"success", true}, {"route", route}, {"request", req}};
}

}  // namespace

nlohmann::json handleStatus() { return echo("status", nlohmann::json::object()); }
nlohmann::json handleLog() { return echo("log", nlohmann::json::object()); }
nlohmann::json handleClashSecret() { return echo("clash_secret", nlohmann::json::object()); }
nlohmann::json handleStart(const nlohmann::json& req) { return echo("start", req); }
nlohmann::json handleStop(const nlohmann::json& req) { return echo("stop", req); }
nlohmann::json handleQuit(const nlohmann::json& req) { return echo("quit", req); }
nlohmann::json handleStartCX(const nlohmann::json& req) { return echo("start_cx", req); }
nlohmann::json handleStopCX(const nlohmann::json& req) { return echo("stop_cx", req); }
// A handler that fails unexpectedly must still give an answer.
nlohmann::json handleRepair(const nlohmann::json& req) {
  if (req.contains("throw"))
    throw std::runtime_error(req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return echo("repair", req);
}
nlohmann::json handleStartWG(const nlohmann::json&) {
  return fail("隧道接口启动尚未实现 (隧道已由 corvex endpoint 承载)");
}
nlohmann::json handleStopWG(const nlohmann::json&) {
  return fail("隧道接口停止尚未实现 (隧道已由 corvex endpoint 承载)");
}

}  // namespace zt

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The next line of the input (up to a line feed), consumed.
std::string field(std::string_view& in) {
  auto nl = in.find('\n');
  std::string out(in.substr(0, nl));
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return out;
}

}  // namespace

// Input: a flags byte (bit 0 Host present, bit 1 Origin present, bit 2 the caller may drive the backend), then method,
// target, Host value and Sec-Fetch-Site value on lines of their own, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  zt::ApiRequest req;
  req.hasHost = data[0] & 1;
  req.hasOrigin = data[0] & 2;
  if (data[0] & 4) req.caller = zt::PeerAccount{.name = "uid 0 (root)", .admin = true};
  req.method = field(in);
  req.target = field(in);
  req.host = field(in);
  if (!req.hasHost) req.host.clear();
  req.fetchSite = field(in);
  req.body = std::string(in.substr(0, zt::kMaxBodyBytes));

  zt::ApiResponse res = zt::handleRequest(req, "127.0.0.1:8090");
  require(res.status == 200 || res.status == 403 || res.status == 404);
  if (res.status == 404) {
    require(res.body == "404 page not found");
    return 0;
  }
  require(res.body.size() >= 2 && res.body.back() == '\n');
  auto answer = zt::parseJson(res.body);
  require(answer.ok() && answer->is_object());
  auto success = answer->find("success");
  require(success != answer->end() && success->is_boolean());
  if (req.hasOrigin || boost::algorithm::iequals(req.fetchSite, "cross-site")) require(res.status == 403);
  if (res.status == 403) require(!answer->contains("route"));
  return 0;
}
