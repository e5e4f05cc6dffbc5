/*
 * Answers the service's HTTP requests from its configuration and the device registrations it holds
 * in memory. Service::handle() sends control paths aside, then identifies the caller, looks for an
 * injected fault, records the request and, unless the fault replaces the answer, lets route()
 * choose an endpoint. identify() only gathers facts about the token and signature; route() turns
 * them into refusals. Registrations have their own mutex, held while the relay command runs, so a
 * slow command delays other registrations but not the remaining endpoints.
 */
#include "service.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "relaycmd.h"
#include "releasesign.h"

namespace devsvc {
namespace {

using nlohmann::json;

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

Response jsonAnswer(int status, const json& body) { return Response{status, "application/json", body.dump()}; }
Response refusal(int status, const std::string& error) { return jsonAnswer(status, {{"ok", false}, {"error", error}}); }

// `name` must be given in lower case to match the stored names; a missing header reads as an empty
// string.
std::string header(const Request& req, const std::string& name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? "" : it->second;
}

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Paths that need a valid signature besides the token. A path added here must also be in route()'s
// `known` list, or it ends in 404.
bool isSigned(const std::string& path) {
  return path == "/api/wg-config" || path == "/api/wg/register" || path == "/api/report-ports";
}

std::string fileDigest(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) (out += digits[md[i] >> 4]) += digits[md[i] & 15];
  return out;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// A WireGuard public key: Base64 of exactly 32 bytes.
bool validPublicKey(const std::string& key) {
  // EVP_DecodeBlock counts the padding as a zero byte, so 44 characters give 44 / 4 * 3 = 33 for a
  // 32-byte key, and the buffer needs that extra byte.
  if (key.size() != 44 || key.back() != '=') return false;
  unsigned char out[33];
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 44) == 33;
}

// The `host`-th address of an IPv4 pool "a.b.c.d/n", or "" when it falls outside the pool.
std::string poolAddress(const std::string& pool, std::uint32_t host) {
  const auto slash = pool.find('/');
  in_addr base{};
  if (slash == std::string::npos || inet_pton(AF_INET, pool.substr(0, slash).c_str(), &base) != 1) return "";
  const int bits = std::atoi(pool.c_str() + slash + 1);
  // The last address of the pool is left out as the broadcast address: a /24 allows hosts 0 to
  // 254, a /30 hosts 0 to 2. The limits on `bits` also keep the shift between 2 and 24, and a
  // prefix that is not a number becomes 0 and is refused.
  if (bits < 8 || bits > 30 || host >= (1u << (32 - bits)) - 1) return "";
  in_addr a{htonl(ntohl(base.s_addr) + host)};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

// Tells the relay about a new device; no command configured means nothing to tell.
bool addRelayPeer(std::vector<std::string> argv, const std::string& key, const std::string& ip) {
  if (argv.empty()) return true;
  // The key and address become the last two arguments of this call's own copy of the command; the
  // configured one stays unchanged.
  argv.push_back(key);
  argv.push_back(ip);
  std::string output;
  return runCommand(argv, 20, output);
}

const char* userPageHTML = R"(<!doctype html>
<html lang="zh"><head><meta charset="utf-8"><title>Zintrail 开发服务 · 获取 Token</title></head>
<body>
<h1>获取 Token</h1>
<p>这是本地开发服务 (zt-devservice)。它的用户和 Token 来自启动时的配置文件的 <code>users</code> 列表。</p>
<ol>
<li>在配置文件中为用户添加一项: <code>{"token": "…", "email": "…", "plan_name": "…", "plan_id": 1}</code>。</li>
<li>重启 zt-devservice。</li>
<li>在 Zintrail 客户端的 Token 对话框中粘贴该 Token。</li>
</ol>
<p>演示配置 <code>demo.json</code> 自带演示 Token <code>zt-demo-token</code>, 仅供本机演示使用。</p>
</body></html>
)";

}  // namespace

std::string hmacHex(const std::string& key, const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) (out += digits[mac[i] >> 4]) += digits[mac[i] & 15];
  return out;
}

Service::Service(Config cfg, std::int64_t (*now)()) : cfg_(std::move(cfg)), now_(now ? now : unixNow) {}

Response Service::handle(const Request& req) {
  const std::string path = pathOf(req.target);
  // Control paths leave before the fault lookup and the log, so reading the log or setting a fault
  // adds no entry of its own.
  if (path.rfind("/__", 0) == 0) return control(req, path);
  const Caller caller = identify(req, path);
  const std::optional<Fault> fault = takeFault(path);
  // The fault is taken first because the log entry says whether there was one. A replaced answer
  // is logged too, but route() is not run, so a faulted registration allots no address.
  record(req, path, caller, fault.has_value());
  if (fault && fault->replacesAnswer()) return fault->answer();
  Response r = route(req, path, caller);
  if (fault) r.delayMs = fault->delayMs;
  return r;
}

Service::Caller Service::identify(const Request& req, const std::string& path) const {
  Caller c;
  const std::string auth = header(req, "authorization");
  if (auth.rfind("Bearer ", 0) != 0) return c;
  const std::string token = auth.substr(7);
  for (const auto& u : cfg_.users) {
    // The sizes must match before CRYPTO_memcmp, which reads the same number of bytes from both.
    // `c.user` points into cfg_.users, so that list must not change while a request is handled.
    if (u.token.size() == token.size() && CRYPTO_memcmp(u.token.data(), token.data(), token.size()) == 0) c.user = &u;
  }
  // From here on the user is known, and each early return leaves signatureOK false. That is how
  // route() tells 401 (no user) from 403 (bad signature).
  if (!c.user) return c;
  const std::string ts = header(req, "x-zt-ts");
  std::int64_t when = 0;
  try {
    std::size_t used = 0;
    when = std::stoll(ts, &used);
    // stoll stops at the first character that is not a digit, so "170x" would pass as 170 without
    // this test. An empty or non-numeric header throws instead.
    if (used != ts.size()) return c;
  } catch (const std::exception&) {
    return c;
  }
  if (std::llabs(now_() - when) > cfg_.maxSkewSec) return c;
  // The signed text is the timestamp exactly as sent, a newline, and the path without its query,
  // for example "1700000000\n/api/wg-config".
  const std::string want = hmacHex(c.user->token, ts + "\n" + path);
  const std::string got = header(req, "x-zt-sign");
  c.signatureOK = got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  return c;
}

Response Service::route(const Request& req, const std::string& path, const Caller& caller) {
  const bool get = req.method == "GET", post = req.method == "POST";
  // These three answer without a token, so they come before the caller is checked. With another
  // method they fall through to 404, as they are not in `known`.
  if (get && path == "/api/client-version") return clientVersion();
  if (get && cfg_.release && path == cfg_.release->url) return installer();
  if (get && path == "/user.html") return userPage();
  const bool known = path == "/api/wg-config" || path == "/api/wg/register" || path == "/api/report-ports" ||
                     path == "/api/me" || path == "/api/nodes";
  if (!known) return refusal(404, "not found");
  // The order decides the status: an unknown path gives 404 even without a token, and a wrong
  // method gives 405 only once token and signature have passed.
  if (!caller.user) return refusal(401, "unauthorized");
  if (isSigned(path) && !caller.signatureOK) return refusal(403, "bad signature");
  if (get && path == "/api/wg-config") return wgConfig(*caller.user);
  if (post && path == "/api/wg/register") return registerDevice(*caller.user, req.body);
  if (post && path == "/api/report-ports") return reportPorts(req.body);
  if (get && path == "/api/me") return me(*caller.user);
  if (get && path == "/api/nodes") return nodes();
  return refusal(405, "method not allowed");
}

Response Service::wgConfig(const User& u) {
  // A user's configured error goes out with status 200; the client has to look at "ok" in the
  // body.
  if (!u.configError.empty()) return refusal(200, u.configError);
  return jsonAnswer(200, {{"ok", true}, {"node", cfg_.node}, {"games", cfg_.games}});
}

Response Service::registerDevice(const User& u, const std::string& body) {
  // With exceptions off, malformed JSON yields a discarded value that is not an object, so it ends
  // as an empty key and a 400.
  const json req = json::parse(body, nullptr, false);
  const std::string key =
      req.is_object() && req.contains("pubkey") && req["pubkey"].is_string() ? req["pubkey"].get<std::string>() : "";
  if (!validPublicKey(key)) return refusal(400, "invalid pubkey");
  if (!cfg_.relay) return refusal(503, "no relay configured");
  std::string ip;
  {
    // Held from lookup to insertion, relay command included. Otherwise two requests with the same
    // new key could both run the command, or two devices could be given the same host number.
    std::lock_guard lock(regMu_);
    if (auto it = deviceIPs_.find(key); it != deviceIPs_.end()) {
      ip = it->second;
    } else {
      ip = poolAddress(cfg_.relay->addressPool, nextHost_);
      if (ip.empty()) return refusal(503, "address pool exhausted");
      if (!addRelayPeer(cfg_.relay->command, key, ip)) return refusal(502, "relay add-peer failed");
      // Advances only after the relay has accepted the device, so a failed command leaves the
      // address for the next attempt.
      ++nextHost_;
      deviceIPs_[key] = ip;
    }
  }
  const Relay& r = *cfg_.relay;
  json wg = {
      {"wg_ip", ip},           {"peer_public_key", r.publicKey}, {"endpoint", {{"host", r.host}, {"port", r.port}}},
      {"mtu", r.mtu},          {"keepalive", r.keepalive},       {"allowed_ips", r.allowedIPs},
      {"enabled", u.wgEnabled}};
  return jsonAnswer(200, {{"ok", true}, {"wg", wg}});
}

Response Service::reportPorts(const std::string& body) {
  const json req = json::parse(body, nullptr, false);
  if (!req.is_object() || !req.contains("reports") || !req["reports"].is_array()) return refusal(400, "bad reports");
  json promoted = json::array();
  int accepted = 0;
  for (const auto& r : req["reports"]) {
    // Malformed entries are skipped without failing the report: one good entry and one with a
    // numeric port give "accepted": 1.
    if (!r.is_object() || !r.contains("port") || !r["port"].is_string()) continue;
    ++accepted;
    const std::string port = r["port"].get<std::string>();
    for (const auto& p : cfg_.promotePorts)
      if (p == port) promoted.push_back(port);
  }
  return jsonAnswer(200, {{"ok", true}, {"accepted", accepted}, {"promoted", promoted}});
}

Response Service::me(const User& u) {
  return jsonAnswer(200, {{"email", u.email}, {"plan_name", u.planName}, {"plan_id", u.planId}});
}

Response Service::nodes() {
  // Works on a copy, so a filled-in "last_check" is the time of this request and is not kept in
  // the configuration.
  json list = cfg_.nodes;
  for (auto& n : list)
    if (n.is_object() && !n.contains("last_check")) n["last_check"] = now_();
  return jsonAnswer(200, {{"nodes", list}});
}

Response Service::clientVersion() {
  if (!cfg_.release) return refusal(404, "no release");
  const Release& rel = *cfg_.release;
  std::string bytes;
  json setup = {{"url", rel.url}};
  // The file is read again for each request, so size and digest follow the file on disk. If it
  // cannot be read, both members are absent and the text signed below has size=0 and an empty
  // digest.
  if (!rel.file.empty() && readFile(rel.file, bytes)) {
    setup["sha256"] = fileDigest(bytes);
    setup["size"] = bytes.size();
  }
  if (!rel.signingKey.empty()) {
    std::string error;
    const std::string text = releaseSignedText(rel.version, rel.url, setup.value("size", std::int64_t{0}),
                                               setup.value("sha256", std::string()));
    const std::string sig = signEd25519(rel.signingKey, text, error);
    // With a signing key configured, a failed signature refuses the whole record instead of
    // sending it unsigned.
    if (sig.empty()) return refusal(500, error);
    setup["signature"] = sig;
  }
  return jsonAnswer(200, {{"version", rel.version}, {"notes", rel.notes}, {"windows", {{"setup", setup}}}});
}

Response Service::installer() {
  std::string bytes;
  // cfg_.release must be set here; route() checks that before it compares the path with the
  // release URL.
  if (cfg_.release->file.empty() || !readFile(cfg_.release->file, bytes)) return refusal(404, "installer missing");
  return Response{200, "application/octet-stream", std::move(bytes)};
}

Response Service::userPage() { return Response{200, "text/html; charset=utf-8", userPageHTML}; }

}  // namespace devsvc
