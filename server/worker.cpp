/*
 * Makes three kinds of HTTP call to the remote service (game list, peer registration, port report)
 * and turns the answers into typed results. fetchGames, registerPeer and reportPorts refuse an
 * empty token, then go through callService, which joins base address and path, signs the request
 * and sends it. The caller then deals with transport errors, HTTP status, JSON syntax and member
 * types, in that order. The calls share the base address, which sits behind its own mutex;
 * setWorkerBase changes it for the requests that follow.
 */
#include "worker.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>

#include "httpclient.h"
#include "log.h"
#include "wiredecode.h"

namespace zt {
namespace {

using nlohmann::json;

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The value is read and replaced under `mu`, and is kept without trailing slashes by both the
// initializer and setWorkerBase.
struct baseURL {
  std::mutex mu;
  std::string value = trimTrailingSlashes(ZT_SERVICE_URL);
};

// The function-local static is built on first use, and C++ makes that construction thread-safe, so
// callers need no set-up call.
baseURL& base() {
  static baseURL b;
  return b;
}

bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the text, so it is copied before curl_free. A missing part and a failed lookup
// both come back as "".
std::string urlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

// True for an absolute URL with a host whose scheme keeps the token safe on the way.
bool acceptableBase(const std::string& text) {
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  const std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  const std::string host = urlPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  // Plain http passes for loopback hosts only, because each request carries the bearer token in a
  // header.
  return scheme == "http" && isLoopbackHost(host);
}

// Writes two lower-case digits per byte, high half first: 0xa3 gives "a3" and 0x0f gives "0f", so
// n bytes always give 2n characters.
std::string hex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// The common form of the three calls: bearer token, user agent, signature, JSON body on POST.
httpReply callService(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body, std::size_t limit) {
  // workerBase returns a copy taken under the lock, so a base changed during the call affects
  // later requests, not this one.
  httpRequest req;
  req.method = method;
  req.url = workerBase() + path;
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("User-Agent", clientUserAgent);
  // The signature covers the same `path` that was appended to the base, without the base itself; a
  // path prefix in the base is therefore not part of the signed text.
  for (auto& h : signHeaders(token, path)) req.headers.push_back(std::move(h));
  req.body = body;
  req.bodyLimit = limit;
  return httpClient::send(req);
}

// Joins with single blanks for the log: "80" and "443" give "[80 443]", and no items give "[]".
std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// The wg-config answer: {"ok", "error", "node": {"name", "region", "endpoint"}, "games": [...]}.
Status decodeConfigAnswer(const json& v, bool& ok, std::string& error, fetchResult& out) {
  // Types are checked before the caller looks at `ok`, so a member of the wrong type fails the
  // decode even when the service reports an error of its own.
  if (auto st = wire::expectObject(v, "answer"); !st) return st;
  if (auto st = wire::readBool(v, "ok", ok); !st) return st;
  if (auto st = wire::readString(v, "error", error); !st) return st;
  if (const json* node = wire::member(v, "node")) {
    if (auto st = wire::expectObject(*node, "field \"node\""); !st) return st;
    for (auto [key, field] :
         {std::pair{"name", &out.node.name}, {"region", &out.node.region}, {"endpoint", &out.node.endpoint}}) {
      if (auto st = wire::readString(*node, key, *field); !st) return st;
    }
  }
  // gamesHeld separates "the service sent an empty list" from "no list was sent"; an empty array
  // still sets it.
  if (const json* games = wire::member(v, "games")) {
    auto list = decodeGameList(*games);
    if (!list) return list.error();
    out.games = std::move(list.value());
    out.gamesHeld = true;
  }
  return Status::Ok();
}

// Counts as success although nothing was fetched: neither the list nor gamesHeld is filled, and
// the message tells the user that the local configuration is in use.
fetchResult localConfig(const std::string& message) {
  fetchResult r;
  r.ok = true;
  r.message = message;
  return r;
}

fetchResult failed(const std::string& message) {
  fetchResult r;
  r.message = message;
  return r;
}

}  // namespace

// Counts bytes, so a multi-byte character at the cut may be split.
std::string cutBytes(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

std::string workerBase() {
  std::lock_guard lock(base().mu);
  return base().value;
}

// Empty text means "keep the current base" and succeeds. Other text is checked before the lock is
// taken, and a refused address leaves the old one in force.
Status setWorkerBase(const std::string& text) {
  if (text.empty()) return Status::Ok();
  if (!acceptableBase(text)) return Error::make("面板地址无效: {}", text);
  std::lock_guard lock(base().mu);
  base().value = trimTrailingSlashes(text);
  return Status::Ok();
}

// The token is the HMAC-SHA256 key and the message is the time stamp, a line feed and the path,
// for example "1700000000\n/api/wg-config". The same `ts` string goes into X-ZT-TS, since the
// receiver needs it to rebuild the message; the signature is 64 hex digits.
headerList signHeaders(const std::string& token, const std::string& path, std::int64_t unixNow) {
  const std::string ts = std::to_string(unixNow);
  const std::string msg = ts + "\n" + path;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return {{"X-ZT-VER", clientVersion}, {"X-ZT-TS", ts}, {"X-ZT-SIGN", hex(mac, len)}};
}

// An unreachable service and a 404 fall back to the local configuration and count as success.
// Other transport errors, other statuses and unreadable answers are failures with a message for
// the user.
fetchResult fetchGames(const std::string& token) {
  if (token.empty()) return failed("未设置 Token, 请先在客户端登录");
  const httpReply reply = callService("GET", "/api/wg-config", token, "", configBodyLimit);
  if (reply.err) {
    // badRequest is tested before unreachable, so a request that could not be built is reported
    // and not hidden by the local fallback.
    if (reply.badRequest) return failed("构造请求失败: " + reply.err->message);
    if (reply.unreachable) return localConfig("使用本地配置 (Worker 不可达)");
    return failed("拉取配置失败: " + reply.err->message);
  }
  if (reply.status == 404) return localConfig("使用本地配置 (Worker API 未部署)");
  if (reply.status != 200) return failed(fmt::format("Worker HTTP {}: {}", reply.status, cutBytes(reply.body, 100)));
  auto parsed = wire::parseBody(reply.body);
  if (!parsed) return failed("响应解析失败: " + parsed.error().message);
  fetchResult r;
  bool ok = false;
  std::string error;
  if (auto st = decodeConfigAnswer(parsed.value(), ok, error, r); !st)
    return failed("响应解析失败: " + st.error().message);
  // `r` may already hold a node and games here; returning a fresh failed result drops them.
  if (!ok) return failed("Worker 返回错误: " + (error.empty() ? std::string("未知错误") : error));
  r.ok = true;
  r.message = "配置已更新";
  return r;
}

// A tunnel switched off by the service is not an error here: it comes back as a decoded wgConfig
// with Enabled false, for the caller to test.
Result<wgConfig> registerPeer(const std::string& token, const std::string& publicKey) {
  if (token.empty()) return Error::make("未设置 Token");
  const json body = {{"pubkey", publicKey}};
  const httpReply reply = callService("POST", "/api/wg/register", token, body.dump(), configBodyLimit);
  if (reply.err) return *reply.err;
  if (reply.status != 200) return Error::make("Worker HTTP {}: {}", reply.status, cutBytes(reply.body, 120));
  auto parsed = wire::parseBody(reply.body);
  if (!parsed) return parsed.error();
  const json& v = parsed.value();
  bool ok = false;
  if (auto st = wire::expectObject(v, "answer"); !st) return st.error();
  if (auto st = wire::readBool(v, "ok", ok); !st) return st.error();
  const json* wg = wire::member(v, "wg");
  if (!wg) return Error::make("Worker 未返回隧道参数");
  return wgConfigFromJSON(*wg);
}

Status reportPorts(const std::string& token, const std::vector<portReport>& reports) {
  if (token.empty()) return Error::make("未设置 Token");
  json list = json::array();
  for (const auto& r : reports) list.push_back({{"process", r.process}, {"port", r.port}});
  const json body = {{"reports", list}};
  // Process names come from the operating system and need not be valid UTF-8.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const httpReply reply = callService("POST", "/api/report-ports", token, text, reportBodyLimit);
  if (reply.err) return *reply.err;
  if (reply.status != 200) return Error::make("Worker HTTP {}: {}", reply.status, cutBytes(reply.body, 120));
  auto parsed = wire::parseBody(reply.body);
  if (!parsed) return Error::wrap(parsed.error(), "响应解析失败: {}");
  const json& v = parsed.value();
  bool ok = false;
  std::int64_t accepted = 0;
  std::vector<std::string> promoted;
  std::string error;
  // The braced list runs all five reads, left to right, before the loop tests the first status.
  // The order decides which error is reported, so the object check stands first.
  for (Status st :
       {wire::expectObject(v, "answer"), wire::readBool(v, "ok", ok), wire::readInt(v, "accepted", accepted),
        wire::readStringList(v, "promoted", promoted), wire::readString(v, "error", error)}) {
    if (!st) return Error::wrap(st.error(), "响应解析失败: {}");
  }
  if (!ok) return Error::make("Worker 拒绝: {}", error.empty() ? std::string("未知错误") : error);
  if (!promoted.empty()) logMsg("[LEARN] 端口已转正: {}", bracketList(promoted));
  return Status::Ok();
}

// Members the service leaves out keep the defaults of wgConfig, so an answer without "enabled"
// counts as switched off. The first failing read ends the decode and its error is returned.
Result<wgConfig> wgConfigFromJSON(const json& j) {
  wgConfig c;
  if (auto st = wire::expectObject(j, "field \"wg\""); !st) return st.error();
  for (Status st : {wire::readString(j, "wg_ip", c.WGIP), wire::readString(j, "peer_public_key", c.PeerPublicKey),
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
