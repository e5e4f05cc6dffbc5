// The backend's one outgoing HTTP client, for the remote service and the engine's control API.
// Every exchange is bounded as a whole (15 s unless the call says otherwise), redirects come back as
// the answer, and no proxy is ever used whatever the environment or the system names. Each call runs
// on its own handle, so the client is safe to use from any number of tasks at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace zt {

inline constexpr std::chrono::milliseconds httpDefaultTimeout{15000};
inline constexpr std::size_t httpDefaultBodyLimit = 1048576;

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                  // sent only for POST
  std::size_t bodyLimit = httpDefaultBodyLimit;      // bytes of the answer kept; the rest is not read
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange; default httpDefaultTimeout
};

struct httpReply {
  std::optional<Error> err;  // set when no answer arrived; its text is the client's description
  bool unreachable = false;  // err is a failed name lookup, or a failed, refused or broken connection
  bool badRequest = false;   // err says the request could not be built (malformed URL, no handle)
  long status = 0;           // the answer's status code, 3xx included
  std::string body;          // at most bodyLimit bytes of the answer's body
};

struct httpClient {
  // Performs one exchange. Never throws.
  static httpReply send(const httpRequest& req);
};

}  // namespace zt
