// The backend's client of the remote service ("Worker"): the game list with the relay node, the
// registration of the device's public key, and the report of learned ports. Every call reads the
// process-wide base URL afresh, signs itself with the session token and goes through the one
// httpClient. Nothing here retries; every failure comes back to the caller as a value.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "document/game.h"
#include "error.h"
#include "tunnel/tunnel.h"

namespace zt {

inline constexpr const char* clientUserAgent = "Zintrail/2.5";
inline constexpr const char* clientVersion = "2.5";
inline constexpr std::size_t configBodyLimit = 1048576;  // "/api/wg-config" and "/api/wg/register"
inline constexpr std::size_t reportBodyLimit = 65536;    // "/api/report-ports"

// The service's base URL: the one a callWorkerBase of this thread holds, else the process's (the build
// setting unless setWorkerBase replaced it).
std::string workerBase();
// A base URL a caller named, checked: it must name the built-in service address (same scheme, host,
// port and path, letter case of scheme and host aside), or, where the built-in address is a loopback
// one (test builds), a loopback host over "https" or "http": the token travels in every request.
// Otherwise the error is "面板地址无效: %s". Trailing "/" are removed.
Result<std::string> checkedWorkerBase(const std::string& text);
// Replaces the process's base URL with a checked one (tests and tools; a control API call never does);
// an empty text changes nothing, a refused one leaves the old base.
Status setWorkerBase(const std::string& text);
// The rule of checkedWorkerBase against the built-in address `builtIn`.
bool serviceBaseAllowed(const std::string& text, const std::string& builtIn);

// The base URL for the service calls this thread makes while the object lives: a start call's own
// "worker_url", never kept for later calls nor seen by other threads.
class callWorkerBase {
 public:
  explicit callWorkerBase(std::string base);
  ~callWorkerBase();
  callWorkerBase(const callWorkerBase&) = delete;
  callWorkerBase& operator=(const callWorkerBase&) = delete;

 private:
  std::string base_;
  const std::string* outer_;
};

using headerList = std::vector<std::pair<std::string, std::string>>;
// "X-ZT-VER", "X-ZT-TS" and "X-ZT-SIGN" (HMAC-SHA256 keyed with the token over ts "\n" path, hex).
headerList signHeaders(const std::string& token, const std::string& path, std::int64_t unixNow = std::time(nullptr));

// The game list with the relay node that serves it.
struct fetchResult {
  bool ok = false;
  std::string message;
  nodeInfo node;
  bool gamesHeld = false;  // the answer carried a list (possibly empty)
  std::vector<gameEntry> games;
};

// Asks the service for the game list. An unreachable service or a service without the API is not a
// failure: the result is ok without node and games, so the start goes on with local configuration.
fetchResult fetchGames(const std::string& token);
// fetchGames behind the 600 s cache in the tunnel state (same token only). The lock is never held
// across the network exchange. Implemented beside the cache in tunnel/tunnel.cpp.
fetchResult fetchGamesCached(const std::string& token, TunnelClock::time_point now = TunnelClock::now());

// Registers the public key; the tunnel parameters of the answer's "wg" member, or an error.
Result<wgConfig> registerPeer(const std::string& token, const std::string& publicKey);

// One learned port: process name and "tcp:%d".
struct portReport {
  std::string process;
  std::string port;
};
// Reports learned ports; logs the ports the service promoted.
Status reportPorts(const std::string& token, const std::vector<portReport>& reports);

// The first `n` bytes of a body as quoted in error texts (a multi-byte character may be split).
std::string cutBytes(const std::string& text, std::size_t n);

}  // namespace zt
