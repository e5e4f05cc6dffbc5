// Who may use the API. The controller listens on loopback only; on top of that every request must name
// a loopback host or the controller's own address in `Host` (a page that rebinds its DNS name to
// 127.0.0.1 still sends its own name).
//
// Without a secret, nothing but the browser's own markings tells a dashboard from a hostile page (which
// may sit on another loopback port), so no page may use the API: a request with any `Origin` is refused,
// and so is a request the browser marks `Sec-Fetch-Site: cross-site` (an image tag or a link on some web
// page, which sends no Origin at all), and no answer carries CORS headers.
//
// With a secret, the secret is what counts: an authenticated request is accepted from any origin (a
// dashboard served from an https site), CORS answers echo its origin, and a page that does not know the
// secret gets 401 without any CORS header, so it cannot even read that. Preflights are answered without
// the secret, since browsers never send credentials in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clashapi/message.h"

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
  kBadOrigin,     // 403: a foreign Origin, or a cross-site request, without a secret
  kUnauthorized,  // 401
};

// Decides what to do with a request before routing. `websocket` enables the ?token= form of the secret.
Verdict Check(const GuardConfig& cfg, Method method, const ApiHeaders& headers, std::string_view query_token,
              bool websocket);

// The same for the dashboard's static files (/ui/), which browsers load without the secret: the Host
// and the browser's markings are checked, never the secret.
Verdict CheckStatic(const GuardConfig& cfg, const ApiHeaders& headers);

// True for "localhost", names under ".localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);
// The Origin value to echo in Access-Control-Allow-Origin on a preflight or an authenticated answer:
// with a secret any Origin (the secret, not the origin, decides); without one never.
std::optional<std::string> AllowedOrigin(const GuardConfig& cfg, const ApiHeaders& headers);
// Compares without an early exit, so the time taken says nothing about the secret.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace corvex::clashapi
