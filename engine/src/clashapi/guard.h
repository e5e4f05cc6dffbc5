// Who may use the API. The controller listens on loopback only; on top of that every request must name
// a loopback host or the controller's own address in `Host` (a page that rebinds its DNS name to
// 127.0.0.1 still sends its own name), may come from a browser page only when that page is itself on
// loopback, and must carry the secret when one is set. Preflights are answered without the secret.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvex::clashapi {

struct GuardConfig {
  std::string controller_host;  // host part of the listen address, lower case
  uint16_t controller_port = 0;
  std::string secret;  // "" = no authentication
};

enum class Verdict {
  kAllow,
  kPreflight,     // answer 204 with the CORS headers, nothing else
  kBadHost,       // 403
  kBadOrigin,     // 403
  kUnauthorized,  // 401
};

// Decides what to do with a request before routing. `websocket` enables the ?token= form of the secret.
Verdict Check(const GuardConfig& cfg, boost::beast::http::verb method, const boost::beast::http::fields& headers,
              std::string_view query_token, bool websocket);

// True for "localhost", names under ".localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);
// The Origin value to echo in Access-Control-Allow-Origin, when the request has a loopback Origin.
std::optional<std::string> AllowedOrigin(const boost::beast::http::fields& headers);
// Compares without an early exit, so the time taken says nothing about the secret.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace corvex::clashapi
