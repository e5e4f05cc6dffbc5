// Test controls of the development service, reachable from loopback peers only:
//   POST /__fault    {"path", "status", "body", "repeat", "content_type", "location", "delay_ms", "drop",
//                     "times"} replaces the answers for one path; {"path", "clear": true} removes it.
//   POST /__reset    removes every fault and empties the request log.
//   GET  /__requests the request log: [{"method", "path", "auth", "signed", "fault", "body"}...].
#include "service.h"

namespace devsvc {
namespace {

using nlohmann::json;

Response answer(int status, const json& body) { return Response{status, "application/json", body.dump()}; }

// Absent members keep their defaults. A wrong type makes the JSON library throw, which becomes
// `error` and false, so the caller can answer 400 without storing a half-read fault.
bool readFault(const json& j, Fault& f, std::string& error) {
  try {
    if (j.contains("status")) f.status = j["status"].get<int>();
    std::string body = j.value("body", std::string());
    const int repeat = j.value("repeat", 1);
    // Either member sets the body: "ab" with repeat 3 gives "ababab", while "repeat" alone gives
    // an empty body that still replaces the real one.
    if (j.contains("body") || j.contains("repeat")) {
      std::string full;
      for (int i = 0; i < repeat; ++i) full += body;
      f.body = std::move(full);
    }
    f.contentType = j.value("content_type", f.contentType);
    f.location = j.value("location", std::string());
    f.delayMs = j.value("delay_ms", 0);
    f.drop = j.value("drop", false);
    f.times = j.value("times", 0);
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace

Response Service::control(const Request& req, const std::string& path) {
  // Tested before the path, so other peers get 403 for every control path, known or not.
  if (!req.fromLoopback) return Response{403, "application/json", R"({"ok":false,"error":"loopback only"})"};
  if (req.method == "POST" && path == "/__fault") return setFault(req.body);
  if (req.method == "GET" && path == "/__requests") return requests();
  if (req.method == "POST" && path == "/__reset") {
    std::lock_guard lock(mu_);
    faults_.clear();
    log_.clear();
    return answer(200, {{"ok", true}});
  }
  return answer(404, {{"ok", false}, {"error", "not found"}});
}

// The body is parsed before the lock is taken, and a refused one leaves the stored faults as they
// were. Invalid JSON yields a non-object value here, not an exception.
Response Service::setFault(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string())
    return answer(400, {{"ok", false}, {"error", "path required"}});
  const std::string path = j["path"].get<std::string>();
  if (j.value("clear", false)) {
    std::lock_guard lock(mu_);
    // Erasing a path that has no fault does nothing and still answers 200.
    faults_.erase(path);
    return answer(200, {{"ok", true}});
  }
  Fault f;
  std::string error;
  if (!readFault(j, f, error)) return answer(400, {{"ok", false}, {"error", error}});
  std::lock_guard lock(mu_);
  // Replaces the path's earlier fault as a whole, including what was left of its `times` count.
  faults_[path] = std::move(f);
  return answer(200, {{"ok", true}});
}

Response Service::requests() {
  std::lock_guard lock(mu_);
  std::string out = "[";
  // Entries were serialized by `record`, so joining them with commas is enough to form the array;
  // an empty log gives "[]".
  for (std::size_t i = 0; i < log_.size(); ++i) out += (i ? "," : "") + log_[i];
  return Response{200, "application/json", out + "]"};
}

// Looks up the fault for a path and uses up one of its turns.
std::optional<Fault> Service::takeFault(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  // Copied before the erase below, which would invalidate `it`.
  const Fault f = it->second;
  // With times 2 the first call leaves 1 and the second reaches 0 and removes the fault. With
  // times 0 the count is not touched and the fault stays until cleared or reset.
  if (f.times > 0 && --it->second.times == 0) faults_.erase(it);
  return f;
}

// False for a fault that sets just a delay or a content type. `body` tests for presence, so an
// empty body counts as a replacement.
bool Fault::replacesAnswer() const { return status || body || drop || !location.empty(); }

Response Fault::answer() const {
  Response r;
  r.status = status.value_or(200);
  r.contentType = contentType;
  r.body = body.value_or("");
  if (!location.empty()) r.headers.emplace_back("Location", location);
  r.delayMs = delayMs;
  r.drop = drop;
  return r;
}

// Stores finished JSON text, built before the lock is taken. Caller details are reduced to two
// booleans, and invalid UTF-8 is replaced because dump would otherwise throw.
void Service::record(const Request& req, const std::string& path, const Caller& caller, bool faulted) {
  json entry = {{"method", req.method},
                {"path", path},
                {"auth", caller.user != nullptr},
                {"signed", caller.signatureOK},
                {"fault", faulted}};
  if (req.method == "POST") entry["body"] = req.body;
  std::lock_guard lock(mu_);
  log_.push_back(entry.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace devsvc
