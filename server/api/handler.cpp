// The route table and the pure request handler: guard, method check, body parsing, answer shaping.
#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "api/api.h"
#include "document/jsonread.h"
#include "document/jsonw.h"
#include "log.h"

namespace zt {

using nlohmann::json;

namespace {

enum class Method { Get, Post };

struct route {
  const char* path;
  Method method;
  std::function<json(const json&)> handler;
};

const std::array<route, 11>& routes() {
  static const std::array<route, 11> table{{
      {"/api/status", Method::Get, [](const json&) { return handleStatus(); }},
      {"/api/log", Method::Get, [](const json&) { return handleLog(); }},
      {"/api/clash_secret", Method::Get, [](const json&) { return handleClashSecret(); }},
      {"/api/start", Method::Post, handleStart},
      {"/api/stop", Method::Post, handleStop},
      {"/api/quit", Method::Post, handleQuit},
      {"/api/start_cx", Method::Post, handleStartCX},
      {"/api/stop_cx", Method::Post, handleStopCX},
      {"/api/repair", Method::Post, handleRepair},
      {"/api/start_wg", Method::Post, handleStartWG},
      {"/api/stop_wg", Method::Post, handleStopWG},
  }};
  return table;
}

ApiResponse jsonAnswer(unsigned status, const json& obj) {
  return {status, "application/json; charset=utf-8", jsonBody(obj)};
}

// The path of an origin-form or absolute-form target, without query or fragment.
std::string targetPath(const std::string& target) {
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto authority = t.find("//") + 2;
    auto slash = t.find('/', authority);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find_first_of("?#")));
}

// The host part of "host:port", "[v6]:port", "host" or "[v6]".
std::string hostOnly(std::string_view hp) {
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    return std::string(close == std::string_view::npos ? hp.substr(1) : hp.substr(1, close - 1));
  }
  auto colon = hp.find(':');
  if (colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos) hp = hp.substr(0, colon);
  return std::string(hp);
}

// Refuses what a web page could send: a request with an Origin (browsers attach it to cross-origin
// fetches and to every POST), one a browser marks cross-site (an image or link GET carries no Origin),
// and a request for a foreign host name (DNS rebinding towards this port).
std::optional<std::string> refusal(const ApiRequest& req, const std::string& listenAddr) {
  if (req.hasOrigin || boost::algorithm::iequals(req.fetchSite, "cross-site"))
    return "拒绝跨站请求: 控制接口只接受本机客户端";
  std::string host = hostOnly(req.host);
  if (!req.hasHost || isLoopbackHost(host)) return std::nullopt;
  std::string listenHost = hostOnly(listenAddr);
  if (!listenHost.empty() && host == listenHost) return std::nullopt;
  return "拒绝请求: Host " + req.host + " 不是本机地址";
}

// Who called, for log lines and refusals.
std::string callerName(const ApiRequest& req) {
  return req.caller ? req.caller->name : "未知账户 (" + req.callerError + ")";
}

bool callerMayDrive(const ApiRequest& req) { return req.caller && mayDriveBackend(*req.caller); }

// What a stranger may read: the status route's version, which tells only that a backend runs here.
json strangerStatus() { return {{"success", true}, {"version", kVersion}}; }

// Another account may knock as often as it likes: the log tells the first refusal and then at most one
// every 10 seconds with how many went unlogged.
class refusalLogLimit {
 public:
  // How many refusals went unlogged before this one, or nothing when this one is not logged either.
  std::optional<int> pass() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    if (logged_ && now - last_ < std::chrono::seconds(10)) {
      skipped_++;
      return std::nullopt;
    }
    logged_ = true;
    last_ = now;
    return std::exchange(skipped_, 0);
  }

 private:
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  int skipped_ = 0;
};

ApiResponse refuseCaller(const ApiRequest& req, const std::string& path) {
  static refusalLogLimit limit;
  std::string who = callerName(req);
  if (auto skipped = limit.pass())
    logMsg("[API] 拒绝 {} 调用 {}: 不是 root、本服务账户或 {} 组成员{}", who, path.substr(0, 200), kOperatorGroup,
           *skipped ? fmt::format(" (此前另有 {} 次未记录)", *skipped) : "");
  ApiResponse a = jsonAnswer(
      403, fail("拒绝请求: " + who + " 无权控制加速器 (只接受 root、本服务账户和 " + kOperatorGroup + " 组成员)"));
  a.close = true;
  return a;
}

// A handler's unexpected failure becomes a failure envelope instead of a dropped connection.
json guarded(const route& r, const json& in) {
  try {
    return r.handler(in);
  } catch (const std::exception& e) {
    logMsg("{} 处理异常: {}", r.path, e.what());
    return fail(std::string("内部错误: ") + e.what());
  }
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower == "localhost.") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(lower, ec);
  return !ec && addr.is_loopback();
}

std::string jsonBody(const json& obj) { return marshalCanonical(obj) + "\n"; }

json parseRequestObject(std::string_view body) {
  auto j = parseJson(body);
  if (!j || !j->is_object()) return json::object();
  return std::move(j.value());
}

json fail(const std::string& text) { return {{"success", false}, {"error", text}}; }

ApiResponse handleRequest(const ApiRequest& req, const std::string& listenAddr) {
  if (auto why = refusal(req, listenAddr)) {
    ApiResponse a = jsonAnswer(403, fail(*why));
    a.close = true;
    return a;
  }
  std::string path = targetPath(req.target);
  if (!callerMayDrive(req)) {
    if (path == "/api/status" && req.method == "GET") return jsonAnswer(200, strangerStatus());
    return refuseCaller(req, path);
  }
  for (const auto& r : routes()) {
    if (path != r.path) continue;
    const char* want = r.method == Method::Get ? "GET" : "POST";
    if (req.method != want) return jsonAnswer(200, fail("未知接口: " + path));
    json in = r.method == Method::Post ? parseRequestObject(req.body) : json::object();
    return jsonAnswer(200, guarded(r, in));
  }
  return {404, "text/plain; charset=utf-8", "404 page not found"};
}

}  // namespace zt
