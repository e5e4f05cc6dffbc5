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

// The controller's own pages (its dashboard files): a loopback origin on the controller's port.
bool OriginIsSelf(const GuardConfig& cfg, std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || origin.substr(0, scheme) != "http") return false;
  auto hp = SplitHostPort(origin.substr(scheme + 3));
  return hp && IsLoopbackHost(hp->host) && hp->port == cfg.controller_port;
}

// What a browser tells about the page behind a request, for an API without a secret: nothing tells a
// dashboard from a hostile page on another loopback port, so no other page may ask at all. A request
// with a foreign Origin is refused, and so is one the browser marks cross-site (an image tag or a link,
// which sends no Origin).
bool BrowserMayAsk(const GuardConfig& cfg, const ApiHeaders& headers) {
  if (const auto* origin = headers.Find("Origin")) return OriginIsSelf(cfg, *origin);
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
  if (!origin || cfg.secret.empty()) return std::nullopt;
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
  if (!BrowserMayAsk(cfg, headers)) return Verdict::kBadOrigin;
  return method == Method::kOptions ? Verdict::kPreflight : Verdict::kAllow;
}

Verdict CheckStatic(const GuardConfig& cfg, const ApiHeaders& headers) {
  const auto* host = headers.Find("Host");
  if (!host || !HostAllowed(cfg, *host)) return Verdict::kBadHost;
  return BrowserMayAsk(cfg, headers) ? Verdict::kAllow : Verdict::kBadOrigin;
}

}  // namespace corvex::clashapi
