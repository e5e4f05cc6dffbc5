// The engine's WireGuard endpoint "wg-ep", built from the service's tunnel parameters and this
// process's private key. The engine endpoint always runs with MTU 1280, whatever the service says.
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "tunnel/key.h"
#include "tunnel/tunnel.h"

namespace zt {
namespace {

using nlohmann::json;

constexpr std::int64_t endpointMTU = 1280;
constexpr std::int64_t defaultKeepalive = 25;

json peerObject(const wgConfig& p) {
  json allowed = json::array();
  for (const auto& net : p.AllowedIPs) allowed.push_back(net);
  if (allowed.empty()) allowed = json::array({"0.0.0.0/0", "::/0"});
  return {
      {"address", p.Endpoint.host},
      {"port", p.Endpoint.port},
      {"public_key", p.PeerPublicKey},
      {"allowed_ips", allowed},
      {"persistent_keepalive_interval", p.Keepalive >= 1 ? p.Keepalive : defaultKeepalive},
  };
}

json endpointObject(const wgConfig& p, const std::string& privateKey) {
  return {
      {"type", "wireguard"},       {"tag", "wg-ep"},
      {"mtu", endpointMTU},        {"address", json::array({p.WGIP + "/32"})},
      {"private_key", privateKey}, {"peers", json::array({peerObject(p)})},
  };
}

}  // namespace

// Values the engine cannot take at all would make it refuse the whole document and fail the start;
// refused here, they fall back to direct routing like any other assembly failure. The kernel tunnel
// writes the same values into a WireGuard file, where a line break would add lines of the service's
// choosing, so a host may hold no control character or blank either.
std::optional<Error> unusableTunnelParams(const wgConfig& p) {
  // A decoder or an address parser may pass over a blank, a line break or what follows a "%".
  auto plain = [](const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  };
  // Quoted values in messages never carry a line break into the log.
  auto printable = [](std::string s) {
    for (auto& c : s)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
  };
  auto key = base64Decode(p.PeerPublicKey);
  if (!plain(p.PeerPublicKey) || !key || key.value().size() != 32) return Error::make("服务端公钥无效");
  boost::system::error_code ec;
  boost::asio::ip::make_address(p.WGIP, ec);
  if (ec || !plain(p.WGIP)) return Error::make("隧道地址无效: {}", printable(p.WGIP));
  if (!plain(p.Endpoint.host)) return Error::make("节点地址无效: {}", printable(p.Endpoint.host));
  return std::nullopt;
}

endpointResult buildWGEndpoint(const json& doc, const wgConfigPtr& params) {
  if (!params) return {doc, Error::make("无隧道参数")};
  if (params->Local) return {doc, std::nullopt};
  auto key = loadOrCreateKey();
  if (!key) return {doc, Error::wrap(key.error(), "取私钥失败: {}")};
  if (auto bad = unusableTunnelParams(*params)) return {doc, std::move(bad)};

  json endpoints = json::array({endpointObject(*params, key->priv)});
  if (auto it = doc.find("endpoints"); doc.is_object() && it != doc.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto tag = e.find("tag");
      if (tag != e.end() && tag->is_string() && tag->get<std::string>() == "wg-ep") continue;
      endpoints.push_back(e);
    }
  }
  // nlohmann copies are deep: the result shares nothing with the caller's document.
  json out = doc.is_object() ? doc : json::object();
  out["endpoints"] = std::move(endpoints);
  return {std::move(out), std::nullopt};
}

}  // namespace zt
