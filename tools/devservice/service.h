// The development service's request handling: a pure step from a parsed request to an answer, over the
// service's state (device registrations, injected faults, the request log). The network session only
// moves bytes; it asks `handle` what to send, then honours the answer's delay and drop flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devconfig.h"

namespace devsvc {

struct Request {
  std::string method;
  std::string target;                          // path and query as received
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool fromLoopback = false;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;    // wait before answering (or before dropping)
  bool drop = false;  // close the connection without any answer
};

// A fault injected for one path: answers from it replace the real ones while it lasts.
struct Fault {
  std::optional<int> status;
  std::optional<std::string> body;
  std::string contentType = "application/json";
  std::string location;  // "Location" header, for redirects
  int delayMs = 0;
  bool drop = false;
  int times = 0;  // answers left; 0 = until cleared

  // False for a pure delay: the real answer is sent, only later.
  bool replacesAnswer() const;
  Response answer() const;
};

class Service {
 public:
  // `now` gives Unix seconds; tests may pin it.
  explicit Service(Config cfg, std::int64_t (*now)() = nullptr);

  Response handle(const Request& req);

 private:
  struct Caller {
    const User* user = nullptr;
    bool signatureOK = false;
  };

  Response route(const Request& req, const std::string& path, const Caller& caller);
  Response control(const Request& req, const std::string& path);
  Response setFault(const std::string& body);
  Response requests();
  Caller identify(const Request& req, const std::string& path) const;
  std::optional<Fault> takeFault(const std::string& path);
  void record(const Request& req, const std::string& path, const Caller& caller, bool faulted);

  Response wgConfig(const User& u);
  Response registerDevice(const User& u, const std::string& body);
  Response reportPorts(const std::string& body);
  Response me(const User& u);
  Response nodes();
  Response clientVersion();
  Response installer();
  Response userPage();

  Config cfg_;
  std::int64_t (*now_)();
  std::mutex mu_;  // guards everything below
  std::map<std::string, Fault> faults_;
  std::vector<std::string> log_;  // one JSON object per request, in arrival order
  std::mutex regMu_;              // serialises registrations (the relay command may take seconds); guards below
  std::map<std::string, std::string> deviceIPs_;  // public key -> tunnel address
  std::uint32_t nextHost_ = 2;
};

// Lower-case hex HMAC-SHA256 keyed with `key` over `msg`.
std::string hmacHex(const std::string& key, const std::string& msg);

}  // namespace devsvc
