// The local control API: the routes the desktop client drives, the request handler (a pure function
// from request to response, so every route is testable without a socket), the HTTP server that only
// moves bytes, and the session entry points that the routes call.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/game.h"
#include "error.h"
#include "platform/peer.h"

namespace zt {

inline constexpr const char* kVersion = "2.5";
inline constexpr const char* kDefaultAddr = "127.0.0.1:8090";
// A POST body is read up to this many bytes; the rest is not read.
inline constexpr std::size_t kMaxBodyBytes = 1u << 20;

// What the handler needs of one HTTP request; the session fills it from the wire.
struct ApiRequest {
  std::string method;
  std::string target;      // request target as sent ("/api/status?x=1")
  std::string host;        // the Host header, "" when absent
  bool hasHost = false;    // a Host header was present
  bool hasOrigin = false;  // an Origin header was present (any value)
  std::string fetchSite;   // the Sec-Fetch-Site header a browser attaches, "" when absent
  std::string body;        // at most kMaxBodyBytes
  // The account owning the calling socket; absent when the system could not tell (callerError says why),
  // which counts as a stranger.
  std::optional<PeerAccount> caller;
  std::string callerError;
};

struct ApiResponse {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  bool close = false;  // the connection ends after this answer (a refused caller)
};

// Answers one request. `listenAddr` is the address the server listens on ("host:port"); its host is
// accepted in the Host header besides loopback names.
ApiResponse handleRequest(const ApiRequest& req, const std::string& listenAddr);

// The answer body of every registered route: canonical JSON and one line feed.
std::string jsonBody(const nlohmann::json& obj);
// The request object of a POST: the body when it is one JSON object, else an empty object.
nlohmann::json parseRequestObject(std::string_view body);
// The failure envelope {"success": false, "error": text}.
nlohmann::json fail(const std::string& text);

// Route handlers (request object in, result object out).
nlohmann::json handleStatus();
nlohmann::json handleLog();
// The running engine's API secret ({"success": true, "secret": …}), so that the client and a dashboard the
// user opens can use the engine API; "" before any engine start.
nlohmann::json handleClashSecret();
nlohmann::json handleStart(const nlohmann::json& req);
nlohmann::json handleStop(const nlohmann::json& req);
nlohmann::json handleQuit(const nlohmann::json& req);
nlohmann::json handleStartCX(const nlohmann::json& req);
nlohmann::json handleStopCX(const nlohmann::json& req);
nlohmann::json handleRepair(const nlohmann::json& req);
nlohmann::json handleStartWG(const nlohmann::json& req);
nlohmann::json handleStopWG(const nlohmann::json& req);

// The inputs of a start call as the request object gives them.
struct startRequest {
  std::string token;
  std::string mode;              // "split" when missing or empty
  std::vector<gameEntry> games;  // object elements only, in order
  std::string workerURL;         // "" when missing or not a string
};
startRequest parseStartRequest(const nlohmann::json& req);

// True for "localhost" and for loopback addresses, any letter case.
bool isLoopbackHost(const std::string& host);

// ---- session entry points (session/session.cpp) ----

// The start sequence; {"success", "message"|"error", "node"}.
nlohmann::json startServices(const std::string& token, const std::string& mode, const std::vector<gameEntry>& games);
// The stop sequence; {"success", "results": {"corvex": …}} or the simulate answer.
nlohmann::json stopServices();
// Network repair; {"success", "message", "details"} or a failure envelope.
nlohmann::json repairNetwork();
// Starts the delayed exit once per process: 300 ms, stop, end of the process with status 0.
void scheduleQuit();

// ---- serving ----

// Refuses a listen address whose host is not a loopback address (nor a name for one): the control API
// has no login, so only this machine may reach it.
Status checkListenAddr(const std::string& addr);
// Listens on `addr` (loopback only) and serves the control API until listening or serving fails.
Status serveControlAPI(const std::string& addr);
// The backend's serving path: open the log, check the template, take the start-up token, start the
// background loops, log the start-up lines and serve. Returns only with an error.
Status run(const std::string& addr);

}  // namespace zt
