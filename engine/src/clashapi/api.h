// The Clash-compatible API as a pure function: Route() turns one request into a reply without touching a
// socket. Plain answers come back ready to send; streams (/traffic, /memory, /logs, /connections over
// WebSocket) and delay tests come back as instructions that the session carries out.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clashapi/message.h"
#include "clashapi/urlparts.h"
#include "engine/control.h"

namespace corvex::clashapi {

inline constexpr const char* kVersion = "corvex 1.0";

// Results of delay tests per outbound: whether the last one worked and the last ten of them.
class DelayHistory {
 public:
  // Records one test; `delay_ms` 0 for a failure.
  void Record(const std::string& name, int delay_ms);
  // {"alive": bool, "history": [{"time": RFC 3339, "delay": ms}...]} for one outbound (alive until a test fails).
  nlohmann::json For(const std::string& name) const;

 private:
  struct Entry {
    std::chrono::system_clock::time_point time;
    int delay_ms;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Entry>> entries_;
};

// What the request handler reads: the engine and the API's own small state.
struct ApiState {
  ControlView& view;
  DelayHistory history;
  std::string mode = "rule";
};

enum class StreamKind { kTraffic, kMemory, kLogs, kConnections };

struct StreamPlan {
  StreamKind kind = StreamKind::kTraffic;
  std::chrono::milliseconds interval{1000};
  LogLevel min_level = LogLevel::kInfo;  // kLogs only
  bool silent = false;                   // kLogs only: "level=silent" keeps the stream open and quiet
};

struct DelayPlan {
  std::string name;
  std::chrono::milliseconds timeout{5000};
  HttpUrl url;
};

// /group/{name}/delay: one test per member, all at once; the answer maps each member that answered to
// its delay.
struct GroupDelayPlan {
  std::vector<DelayPlan> members;
};

struct Reply {
  enum class Kind { kResponse, kStream, kDelay, kGroupDelay } kind = Kind::kResponse;
  ApiResponse response;  // kResponse
  StreamPlan stream;     // kStream
  DelayPlan delay;       // kDelay
  GroupDelayPlan group;  // kGroupDelay
};

// Routes an authorised request. `websocket` is true for upgrade requests, which may only open streams.
Reply Route(ApiState& state, const ApiRequest& req, bool websocket);

// A JSON answer with the given status (an empty body for 204).
ApiResponse JsonResponse(unsigned status, const nlohmann::json& body);
// {"message": text} with the given status.
ApiResponse MessageResponse(unsigned status, const std::string& message);

}  // namespace corvex::clashapi
