#include "service/httpclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zt {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct bodySink {
  std::string* body;
  std::size_t limit;
  bool limitReached = false;
};

// Keeps at most `limit` bytes; reaching the limit ends the transfer so the rest is never read.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  const std::size_t len = size * n;
  const std::size_t room = sink->limit - sink->body->size();
  if (len <= room) {
    sink->body->append(data, len);
    return len;
  }
  sink->body->append(data, room);
  sink->limitReached = true;
  return 0;
}

// A failed lookup, or a connection that could not be opened or broke, means the peer is unreachable.
// A time-out counts only while the connection was still being opened.
bool isUnreachable(CURLcode rc, CURL* h) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0;
    }
    default:
      return false;
  }
}

bool isBadRequest(CURLcode rc) { return rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL; }

struct handleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct listDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

curl_slist* buildHeaders(const httpRequest& req) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for POST bodies.
  return curl_slist_append(list, "Expect:");
}

void setOptions(CURL* h, const httpRequest& req, curl_slist* headers, bodySink* sink, char* errbuf) {
  const auto timeout = req.timeout.value_or(httpDefaultTimeout);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Never through a proxy, whatever http_proxy, HTTPS_PROXY, ALL_PROXY or the system say.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

Error describe(const httpRequest& req, CURLcode rc, const char* errbuf) {
  const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return Error::make("{} \"{}\": {}", req.method, req.url, detail);
}

}  // namespace

httpReply httpClient::send(const httpRequest& req) {
  globalInit();
  httpReply reply;
  std::unique_ptr<CURL, handleDeleter> h(curl_easy_init());
  if (!h) {
    reply.err = Error::make("{} \"{}\": no transfer handle", req.method, req.url);
    reply.badRequest = true;
    return reply;
  }
  std::unique_ptr<curl_slist, listDeleter> headers(buildHeaders(req));
  bodySink sink{&reply.body, req.bodyLimit};
  char errbuf[CURL_ERROR_SIZE] = {};
  setOptions(h.get(), req, headers.get(), &sink, errbuf);
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.limitReached)) {
    reply.err = describe(req, rc, errbuf);
    reply.unreachable = isUnreachable(rc, h.get());
    reply.badRequest = isBadRequest(rc);
    reply.body.clear();
    return reply;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace zt
