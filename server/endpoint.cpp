// The engine's WireGuard endpoint "wg-ep", built from the service's tunnel parameters and this
// process's private key. The engine endpoint always runs with MTU 1280, whatever the service says.
#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "key.h"
#include "tunnel.h"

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

// Values the engine cannot take at all would make it refuse the whole document and fail the start;
// refused here, they fall back to direct routing like any other assembly failure.
std::optional<Error> unusable(const wgConfig& p) {
  auto key = base64Decode(p.PeerPublicKey);
  if (!key || key.value().size() != 32) return Error::make("服务端公钥无效");
  boost::system::error_code ec;
  boost::asio::ip::make_address(p.WGIP, ec);
  if (ec) return Error::make("隧道地址无效: {}", p.WGIP);
  return std::nullopt;
}

}  // namespace

endpointResult buildWGEndpoint(const json& doc, const wgConfigPtr& params) {
  if (!params) return {doc, Error::make("无隧道参数")};
  if (params->Local) return {doc, std::nullopt};
  auto key = loadOrCreateKey();
  if (!key) return {doc, Error::wrap(key.error(), "取私钥失败: {}")};
  if (auto bad = unusable(*params)) return {doc, std::move(bad)};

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
