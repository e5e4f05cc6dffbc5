#include "clashapi/guard.h"

#include <boost/asio/ip/address.hpp>

#include "clashapi/urlparts.h"

namespace corvex::clashapi {

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

namespace {

bool HostAllowed(const GuardConfig& cfg, std::string_view value) {
  auto hp = SplitHostPort(value);
  if (!hp || hp->host.empty()) return false;
  if (IsLoopbackHost(hp->host)) return true;
  return hp->host == cfg.controller_host && (hp->port == 0 || hp->port == cfg.controller_port);
}

// "http://127.0.0.1:8080" -> loopback; "null" and anything else -> not.
bool OriginIsLoopback(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  auto hp = SplitHostPort(origin.substr(scheme + 3));
  return hp && IsLoopbackHost(hp->host);
}

// What a browser tells about the page behind a request: no Origin or a loopback one, and not a
// cross-site request unless a loopback page made it (a dashboard on localhost:5173 calling 127.0.0.1 is
// "cross-site" to the browser, and says who it is in Origin).
bool BrowserMayAsk(const ApiHeaders& headers) {
  if (const auto* origin = headers.Find("Origin")) return OriginIsLoopback(*origin);
  const auto* site = headers.Find("Sec-Fetch-Site");
  return !site || !EqualsIgnoringCase(*site, "cross-site");
}

bool Authorized(const GuardConfig& cfg, const ApiHeaders& headers, std::string_view query_token, bool websocket) {
  if (cfg.secret.empty()) return true;
  if (const auto* auth = headers.Find("Authorization")) {
    std::string_view v = *auth;
    constexpr std::string_view kBearer = "Bearer ";
    if (v.size() > kBearer.size() && v.substr(0, kBearer.size()) == kBearer &&
        ConstantTimeEquals(v.substr(kBearer.size()), cfg.secret))
      return true;
  }
  return websocket && !query_token.empty() && ConstantTimeEquals(query_token, cfg.secret);
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is not secret worth hiding; the bytes are.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> AllowedOrigin(const GuardConfig& cfg, const ApiHeaders& headers) {
  const auto* origin = headers.Find("Origin");
  if (!origin) return std::nullopt;
  if (cfg.secret.empty() && !OriginIsLoopback(*origin)) return std::nullopt;
  return *origin;
}

Verdict Check(const GuardConfig& cfg, Method method, const ApiHeaders& headers, std::string_view query_token,
              bool websocket) {
  const auto* host = headers.Find("Host");
  if (!host || !HostAllowed(cfg, *host)) return Verdict::kBadHost;
  if (!cfg.secret.empty()) {
    if (method == Method::kOptions) return Verdict::kPreflight;
    return Authorized(cfg, headers, query_token, websocket) ? Verdict::kAllow : Verdict::kUnauthorized;
  }
  if (!BrowserMayAsk(headers)) return Verdict::kBadOrigin;
  return method == Method::kOptions ? Verdict::kPreflight : Verdict::kAllow;
}

Verdict CheckStatic(const GuardConfig& cfg, const ApiHeaders& headers) {
  const auto* host = headers.Find("Host");
  if (!host || !HostAllowed(cfg, *host)) return Verdict::kBadHost;
  return BrowserMayAsk(headers) ? Verdict::kAllow : Verdict::kBadOrigin;
}

}  // namespace corvex::clashapi
