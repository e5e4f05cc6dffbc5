#include "http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace desk {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  QByteArray* body;
  qint64 max;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->max >= 0) {
    qint64 room = sink->max - sink->body->size();
    if (room <= 0) return 0;  // enough read: abort the transfer
    sink->body->append(data, static_cast<qsizetype>(std::min<qint64>(room, static_cast<qint64>(len))));
    return sink->body->size() >= sink->max ? 0 : len;
  }
  sink->body->append(data, static_cast<qsizetype>(len));
  return len;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

long ms(double s) { return s <= 0 ? 1 : static_cast<long>(s * 1000); }

void set_proxy(CURL* c, const QString& proxy) {
  if (proxy.isEmpty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  } else {
    QByteArray p = proxy.toUtf8();
    curl_easy_setopt(c, CURLOPT_PROXY, p.constData());  // copied by libcurl
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");           // the named proxy wins over any environment
  }
}

}  // namespace

HttpResult http_request(const HttpRequest& req) {
  global_init();
  HttpResult res;
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return {false, 0, {}, false, "curl init failed"};
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  QByteArray url = req.url.toUtf8();
  Sink sink{&res.body, req.max_body};
  curl_easy_setopt(c, CURLOPT_URL, url.constData());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms(req.timeout_s));
  if (req.connect_timeout_s > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms(req.connect_timeout_s));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  set_proxy(c, req.proxy);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.constData());
  }
  Slist headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), (name + ": " + value).constData());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && req.max_body >= 0 && res.body.size() >= req.max_body;
  if (rc == CURLE_OK || stopped_on_purpose) {
    res.ok = true;
    res.status = status;
    return res;
  }
  res.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  res.error = res.timed_out ? QString("timed out") : QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return res;
}

double tcp_connect_ms(const QString& host, int port, double timeout_s) {
  global_init();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return -1;
  CURL* c = easy.get();
  QByteArray url = QString("http://%1:%2/").arg(host).arg(port).toUtf8();
  curl_easy_setopt(c, CURLOPT_URL, url.constData());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms(timeout_s));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms(timeout_s));
  set_proxy(c, {});
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return rc == CURLE_OK ? elapsed : -1;
}

void use_direct_connections() {
  qputenv("NO_PROXY", "*");
  qputenv("no_proxy", "*");
}

}  // namespace desk
