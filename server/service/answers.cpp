/*
 * Turns the status and body of a finished exchange with the remote service into typed results or a
 * readable failure. Each reply decoder looks at the HTTP status first, parses the body only for
 * 200, then reads members through the wire helpers and gives up on a value of the wrong type.
 * Nothing here keeps state between calls or touches the network.
 */
#include "service/answers.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/wiredecode.h"

namespace zt {
namespace {

using nlohmann::json;

// The wg-config answer: {"ok", "error", "node": {"name", "region", "endpoint"}, "games": [...]}.
Status decodeConfigAnswer(const json& v, bool& ok, std::string& error, fetchResult& out) {
  if (auto st = wire::expectObject(v, "answer"); !st) return st;
  if (auto st = wire::readBool(v, "ok", ok); !st) return st;
  if (auto st = wire::readString(v, "error", error); !st) return st;
  // A missing or null node is no error: the fields keep the values they had.
  if (const json* node = wire::member(v, "node")) {
    if (auto st = wire::expectObject(*node, "field \"node\""); !st) return st;
    for (auto [key, field] :
         {std::pair{"name", &out.node.name}, {"region", &out.node.region}, {"endpoint", &out.node.endpoint}}) {
      if (auto st = wire::readString(*node, key, *field); !st) return st;
    }
  }
  if (const json* games = wire::member(v, "games")) {
    auto list = decodeGameList(*games);
    if (!list) return list.error();
    out.games = std::move(list.value());
    // Set only once the list has decoded, so a caller can tell a list that was sent from an answer
    // without one.
    out.gamesHeld = true;
  }
  return Status::Ok();
}

fetchResult withMessage(bool ok, const std::string& message) {
  fetchResult r;
  r.ok = ok;
  r.message = message;
  return r;
}

}  // namespace

std::string cutBytes(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

fetchResult decodeConfigReply(long status, const std::string& body) {
  // 404 counts as success without a game list, and is tested before the general status check that
  // would make it a failure.
  if (status == 404) return withMessage(true, "使用本地配置 (Worker API 未部署)");
  if (status != 200) return withMessage(false, fmt::format("Worker HTTP {}: {}", status, cutBytes(body, 100)));
  auto parsed = wire::parseBody(body);
  if (!parsed) return withMessage(false, "响应解析失败: " + parsed.error().message);
  fetchResult r;
  // This starts false, so an answer that lacks the member is refused. The flag is kept out of r
  // until everything has decoded, and each failure returns a fresh result, so a half-read node or
  // game list never reaches the caller.
  bool ok = false;
  std::string error;
  if (auto st = decodeConfigAnswer(parsed.value(), ok, error, r); !st)
    return withMessage(false, "响应解析失败: " + st.error().message);
  if (!ok) return withMessage(false, "Worker 返回错误: " + (error.empty() ? std::string("未知错误") : error));
  r.ok = true;
  r.message = "配置已更新";
  return r;
}

Result<wgConfig> decodeRegisterReply(long status, const std::string& body) {
  if (status != 200) return Error::make("Worker HTTP {}: {}", status, cutBytes(body, 120));
  auto parsed = wire::parseBody(body);
  if (!parsed) return parsed.error();
  const json& v = parsed.value();
  bool ok = false;
  if (auto st = wire::expectObject(v, "answer"); !st) return st.error();
  if (auto st = wire::readBool(v, "ok", ok); !st) return st.error();
  const json* wg = wire::member(v, "wg");
  if (!wg) return Error::make("Worker 未返回隧道参数");
  return wgConfigFromJSON(*wg);
}

Result<std::vector<std::string>> decodeReportReply(long status, const std::string& body) {
  if (status != 200) return Error::make("Worker HTTP {}: {}", status, cutBytes(body, 120));
  auto parsed = wire::parseBody(body);
  if (!parsed) return Error::wrap(parsed.error(), "响应解析失败: {}");
  const json& v = parsed.value();
  bool ok = false;
  std::int64_t accepted = 0;
  std::vector<std::string> promoted;
  std::string error;
  // Every read in the braces runs, in order, before the loop looks at the first status; the loop
  // then reports the earliest failure.
  for (const Status& st :
       {wire::expectObject(v, "answer"), wire::readBool(v, "ok", ok), wire::readInt(v, "accepted", accepted),
        wire::readStringList(v, "promoted", promoted), wire::readString(v, "error", error)}) {
    if (!st) return Error::wrap(st.error(), "响应解析失败: {}");
  }
  if (!ok) return Error::make("Worker 拒绝: {}", error.empty() ? std::string("未知错误") : error);
  return promoted;
}

// Members that are absent leave the defaults of wgConfig in place, so success does not mean that
// every parameter was sent.
Result<wgConfig> wgConfigFromJSON(const json& j) {
  wgConfig c;
  if (auto st = wire::expectObject(j, "field \"wg\""); !st) return st.error();
  for (const Status& st :
       {wire::readString(j, "wg_ip", c.WGIP), wire::readString(j, "peer_public_key", c.PeerPublicKey),
        wire::readInt(j, "mtu", c.MTU), wire::readInt(j, "keepalive", c.Keepalive),
        wire::readStringList(j, "allowed_ips", c.AllowedIPs), wire::readBool(j, "enabled", c.Enabled)}) {
    if (!st) return st.error();
  }
  if (const json* ep = wire::member(j, "endpoint")) {
    if (auto st = wire::expectObject(*ep, "field \"endpoint\""); !st) return st.error();
    if (auto st = wire::readString(*ep, "host", c.Endpoint.host); !st) return st.error();
    if (auto st = wire::readInt(*ep, "port", c.Endpoint.port); !st) return st.error();
  }
  return c;
}

}  // namespace zt
