/*
 * Talks to the remote service: fetches the configuration, registers a public key and reports
 * ports, each as one signed exchange whose reply the answer decoders read. The base address comes
 * from a mutex-guarded process-wide value, unless the calling thread has an override in place.
 * setWorkerBase checks a new base itself by comparing parsed URLs; callWorkerBase installs the
 * text it is given, which checkedWorkerBase can check and trim beforehand.
 */
#include "service/worker.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <memory>
#include <mutex>

#include "log.h"
#include "service/answers.h"
#include "service/curlapi.h"
#include "service/httpclient.h"

namespace zt {
namespace {

using nlohmann::json;

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct baseURL {
  std::mutex mu;
  std::string value = trimTrailingSlashes(ZT_SERVICE_URL);
};

baseURL& base() {
  static baseURL b;
  return b;
}

// The base a start call named, for the calls made on its own thread while the call runs.
thread_local const std::string* callBase = nullptr;

std::string lowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isLoopbackHost(std::string host) {
  // An IPv6 literal stands in brackets in a URL, but make_address takes it bare: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  // With an error code, a name that is no address gives false instead of an exception, and nothing
  // is looked up in DNS.
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

struct urlDeleter {
  const curlApi* curl;
  void operator()(CURLU* u) const { curl->urlCleanup(u); }
};

std::string urlPart(const curlApi& curl, CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl.urlGet(u, part, &text, 0) != CURLUE_OK || !text) return "";
  std::string out = text;
  curl.freeText(text);
  return out;
}

// The parts of a base URL that decide where the token goes; empty scheme when the text is no URL.
struct urlOrigin {
  std::string scheme, host, port, path;
  bool operator==(const urlOrigin&) const = default;
};

urlOrigin originOf(const std::string& text) {
  const curlApi* curl = curlLoad();
  if (!curl) return {};
  std::unique_ptr<CURLU, urlDeleter> u(curl->url(), urlDeleter{curl});
  // Schemes libcurl does not support get through the parser here; serviceBaseAllowed then turns
  // them down by their name.
  if (!u || curl->urlSet(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  urlOrigin o;
  o.scheme = lowerAscii(urlPart(*curl, u.get(), CURLUPART_SCHEME));
  o.host = lowerAscii(urlPart(*curl, u.get(), CURLUPART_HOST));
  char* port = nullptr;
  // The scheme's default port is filled in, so an https base without a port and the same one
  // ending in :443 both give "443" and compare equal.
  if (curl->urlGet(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    o.port = port;
    curl->freeText(port);
  }
  o.path = trimTrailingSlashes(urlPart(*curl, u.get(), CURLUPART_PATH));
  // Credentials, a query or a fragment make it another address than the built-in one.
  if (!urlPart(*curl, u.get(), CURLUPART_USER).empty() || !urlPart(*curl, u.get(), CURLUPART_QUERY).empty() ||
      !urlPart(*curl, u.get(), CURLUPART_FRAGMENT).empty())
    o.path += "?";
  return o;
}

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
  httpRequest req;
  req.method = method;
  req.url = workerBase() + path;
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("User-Agent", clientUserAgent);
  // The signature covers the path without the base, so the path signed must be the very one
  // appended to the URL above.
  for (auto& h : signHeaders(token, path)) req.headers.push_back(std::move(h));
  req.body = body;
  req.bodyLimit = limit;
  return httpClient::send(req);
}

std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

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

// The token goes only to the built-in service, or, in a build whose own service is on this machine (the
// test and demo builds), to another service on this machine: a base a caller could choose would hand it
// the user's token and let it dictate the tunnel.
bool serviceBaseAllowed(const std::string& text, const std::string& builtIn) {
  const urlOrigin o = originOf(text);
  const urlOrigin own = originOf(builtIn);
  // An empty host covers text that did not parse as well as a libcurl that could not be opened.
  // Without this test two failed parses would have equal origins.
  if (o.host.empty()) return false;
  // With both on loopback, port and path may differ: a built-in base on localhost port 8080
  // accepts one on port 9000, over http or https.
  if (isLoopbackHost(o.host) && isLoopbackHost(own.host)) return o.scheme == "https" || o.scheme == "http";
  return o.scheme == "https" && o == own;
}

std::string workerBase() {
  // The override belongs to this thread alone and needs no lock; the shared value is copied out
  // while the lock is held.
  if (callBase) return *callBase;
  std::lock_guard lock(base().mu);
  return base().value;
}

Result<std::string> checkedWorkerBase(const std::string& text) {
  if (!serviceBaseAllowed(text, ZT_SERVICE_URL)) return Error::make("面板地址无效: {}", text);
  return trimTrailingSlashes(text);
}

Status setWorkerBase(const std::string& text) {
  if (text.empty()) return Status::Ok();
  auto checked = checkedWorkerBase(text);
  if (!checked) return checked.error();
  std::lock_guard lock(base().mu);
  base().value = checked.value();
  return Status::Ok();
}

// callBase points into this object, so it must be destroyed on the thread that built it, and
// nested ones in reverse order: each destructor puts back the base that was in force before it.
callWorkerBase::callWorkerBase(std::string base) : base_(std::move(base)), outer_(callBase) { callBase = &base_; }

callWorkerBase::~callWorkerBase() { callBase = outer_; }

headerList signHeaders(const std::string& token, const std::string& path, std::int64_t unixNow) {
  const std::string ts = std::to_string(unixNow);
  // The signed message is the time, a line feed and the path, for example
  // "1000\n/api/report-ports", keyed with the token. SHA-256 gives 32 bytes, so the signature
  // header carries 64 hex digits, and the same time text goes out beside it.
  const std::string msg = ts + "\n" + path;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return {{"X-ZT-VER", clientVersion}, {"X-ZT-TS", ts}, {"X-ZT-SIGN", hex(mac, len)}};
}

fetchResult fetchGames(const std::string& token) {
  if (token.empty()) return failed("未设置 Token, 请先在客户端登录");
  const httpReply reply = callService("GET", "/api/wg-config", token, "", configBodyLimit);
  if (reply.err) {
    // A request that could not be built is a failure, while an unreachable service counts as
    // success with the local configuration.
    if (reply.badRequest) return failed("构造请求失败: " + reply.err->message);
    if (reply.unreachable) return localConfig("使用本地配置 (Worker 不可达)");
    return failed("拉取配置失败: " + reply.err->message);
  }
  return decodeConfigReply(reply.status, reply.body);
}

Result<wgConfig> registerPeer(const std::string& token, const std::string& publicKey) {
  if (token.empty()) return Error::make("未设置 Token");
  const json body = {{"pubkey", publicKey}};
  const httpReply reply = callService("POST", "/api/wg/register", token, body.dump(), configBodyLimit);
  if (reply.err) return *reply.err;
  return decodeRegisterReply(reply.status, reply.body);
}

Status reportPorts(const std::string& token, const std::vector<portReport>& reports) {
  if (token.empty()) return Error::make("未设置 Token");
  // Made an array explicitly, so that an empty report list is sent as [] and not as null.
  json list = json::array();
  for (const auto& r : reports) list.push_back({{"process", r.process}, {"port", r.port}});
  const json body = {{"reports", list}};
  // Process names come from the operating system and need not be valid UTF-8.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const httpReply reply = callService("POST", "/api/report-ports", token, text, reportBodyLimit);
  if (reply.err) return *reply.err;
  auto promoted = decodeReportReply(reply.status, reply.body);
  if (!promoted) return promoted.error();
  if (!promoted->empty()) logMsg("[LEARN] 端口已转正: {}", bracketList(promoted.value()));
  return Status::Ok();
}

}  // namespace zt
