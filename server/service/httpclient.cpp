/*
 * Performs one HTTP exchange with libcurl and reports it as an httpReply. send loads the function
 * table, creates a fresh handle and header list, lets setOptions configure the transfer, and runs
 * it while onBody collects the answer in reply.body. A failed transfer is turned into err plus the
 * unreachable and badRequest flags, by which callers can choose their reaction; otherwise the
 * status is filled in. The request, header list, sink and error buffer must all stay alive until
 * the transfer returns, since libcurl holds pointers into them.
 */
#include "service/httpclient.h"

#include <memory>

#include "service/curlapi.h"

namespace zt {
namespace {

struct bodySink {
  std::string* body;
  std::size_t limit;
  bool limitReached = false;
};

// Keeps at most `limit` bytes; reaching the limit ends the transfer so the rest is never read.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  const std::size_t len = size * n;
  // Cannot wrap: the body never grows past limit. With limit 10 and 8 bytes held, a chunk of 5
  // keeps 2 and returns 0, a short count that makes libcurl stop with CURLE_WRITE_ERROR.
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
bool isUnreachable(const curlApi& curl, CURLcode rc, CURL* h) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      // The connect time stays 0 until a connection is made, so a slow answer from a peer that was
      // reached returns false.
      curl.easyGetinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0;
    }
    default:
      return false;
  }
}

bool isBadRequest(CURLcode rc) { return rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL; }

struct handleDeleter {
  const curlApi* curl;
  void operator()(CURL* h) const { curl->easyCleanup(h); }
};
struct listDeleter {
  const curlApi* curl;
  void operator()(curl_slist* l) const { curl->slistFreeAll(l); }
};

curl_slist* buildHeaders(const curlApi& curl, const httpRequest& req) {
  curl_slist* list = nullptr;
  // libcurl copies the string, so the temporary may go.
  for (const auto& [name, value] : req.headers) list = curl.slistAppend(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for POST bodies.
  return curl.slistAppend(list, "Expect:");
}

void setOptions(const curlApi& curl, CURL* h, const httpRequest& req, curl_slist* headers, bodySink* sink,
                char* errbuf) {
  const auto timeout = req.timeout.value_or(httpDefaultTimeout);
  curl.easySetopt(h, CURLOPT_URL, req.url.c_str());
  curl.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which is unsuitable with several threads.
  curl.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl.easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Never through a proxy, whatever http_proxy, HTTPS_PROXY, ALL_PROXY or the system say.
  curl.easySetopt(h, CURLOPT_PROXY, "");
  curl.easySetopt(h, CURLOPT_NOPROXY, "*");
  curl.easySetopt(h, CURLOPT_HTTPHEADER, headers);
  curl.easySetopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl.easySetopt(h, CURLOPT_WRITEDATA, sink);
  curl.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (req.method == "POST") {
    curl.easySetopt(h, CURLOPT_POST, 1L);
    // Not copied by libcurl: req.body has to outlive the transfer. The size is given apart so that
    // a zero byte does not cut it short.
    curl.easySetopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl.easySetopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

Error describe(const curlApi& curl, const httpRequest& req, CURLcode rc, const char* errbuf) {
  const std::string detail = errbuf[0] ? errbuf : curl.easyStrerror(rc);
  return Error::make("{} \"{}\": {}", req.method, req.url, detail);
}

}  // namespace

httpReply httpClient::send(const httpRequest& req) {
  httpReply reply;
  std::string loadError;
  const curlApi* curl = curlLoad(&loadError);
  if (!curl) {
    reply.err = Error::make("{} \"{}\": {}", req.method, req.url, loadError);
    reply.badRequest = true;
    return reply;
  }
  std::unique_ptr<CURL, handleDeleter> h(curl->easyInit(), handleDeleter{curl});
  if (!h) {
    reply.err = Error::make("{} \"{}\": no transfer handle", req.method, req.url);
    reply.badRequest = true;
    return reply;
  }
  std::unique_ptr<curl_slist, listDeleter> headers(buildHeaders(*curl, req), listDeleter{curl});
  bodySink sink{&reply.body, req.bodyLimit};
  char errbuf[CURL_ERROR_SIZE] = {};
  setOptions(*curl, h.get(), req, headers.get(), &sink, errbuf);
  const CURLcode rc = curl->easyPerform(h.get());
  // Stopping at the body limit is a success: the first bodyLimit bytes are kept and the status is
  // read as usual.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.limitReached)) {
    reply.err = describe(*curl, req, rc, errbuf);
    reply.unreachable = isUnreachable(*curl, rc, h.get());
    reply.badRequest = isBadRequest(rc);
    // A partial body must not pass for an answer.
    reply.body.clear();
    return reply;
  }
  curl->easyGetinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace zt
