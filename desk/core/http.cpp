/*
 * Runs one blocking libcurl exchange per call, and times bare TCP connects. Both request functions
 * go through perform, which sets up a new handle and gives libcurl's callbacks a pointer to a
 * Transfer on its own stack. The callbacks run on the caller's thread inside curl_easy_perform,
 * pass the body on, and note in the Transfer why they ended the exchange. Afterwards perform turns
 * those notes and libcurl's code into an HttpResult. Calls share nothing but libcurl's one-time
 * set-up, so no connection is reused between them.
 */
#include "http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace desk {

namespace {

void global_init() {
  // Calls may come from several threads at once; the flag lets one run the set-up while the others
  // wait for it. It must come before the first curl_easy_init.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange's bookkeeping, shared by the body and progress callbacks.
struct Transfer {
  const HttpRequest* req = nullptr;
  const HttpStreamHandler* handler = nullptr;  // null: the body is collected in `body`
  QByteArray* body = nullptr;
  CURL* curl = nullptr;
  // Counts the bytes passed on, not those cut off at max_body.
  qint64 received = 0;
  bool head_done = false;
  bool stopped = false;    // the handler asked to stop
  bool too_large = false;  // more than max_body arrived
  bool enough = false;     // stop_at_max: the wanted bytes are in
  QString refusal;         // check_peer's answer when it refused the peer
};

// libcurl calls this after connecting and before sending the request.
int on_connected(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& t = *static_cast<Transfer*>(user);
  // The text is kept here because libcurl itself reports only that a callback aborted.
  t.refusal = t.req->check_peer(QString::fromLatin1(peer_ip), peer_port, QString::fromLatin1(local_ip), local_port);
  return t.refusal.isEmpty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

bool deliver_head(Transfer& t) {
  if (t.head_done) return true;
  // Set before the handler is asked, so on_head runs at most once whatever it answers.
  t.head_done = true;
  if (!t.handler || !t.handler->on_head) return true;
  long status = 0;
  curl_off_t len = -1;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  t.stopped = !t.handler->on_head(status, len >= 0 ? static_cast<qint64>(len) : -1);
  return !t.stopped;
}

bool wants_stop(Transfer& t) {
  // Once set, stopped stays set: perform needs it to tell a wanted stop from a transport error.
  if (t.handler && t.handler->should_stop && t.handler->should_stop()) t.stopped = true;
  return t.stopped;
}

bool hand_over(Transfer& t, const char* data, qint64 len) {
  if (!t.handler) {
    t.body->append(data, static_cast<qsizetype>(len));
    return true;
  }
  if (t.handler->on_data && !t.handler->on_data(data, len)) t.stopped = true;
  return !t.stopped;
}

// Returning less than the piece's size makes libcurl end the exchange with a write error.
size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto len = static_cast<qint64>(size * n);
  // The stop question comes first, so an exchange already stopped never reports a head.
  if (wants_stop(t) || !deliver_head(t)) return 0;
  const qint64 max = t.req->max_body;
  qint64 take = len;
  if (max >= 0 && t.received + len > max) {
    if (!t.req->stop_at_max) {
      t.too_large = true;
      return 0;
    }
    // With max 10, 8 bytes received and a piece of 5, take is 2: the handler gets those 2,
    // received becomes 10 and the exchange ends as enough. Without stop_at_max the same piece is
    // refused whole.
    take = max - t.received;
  }
  if (take > 0 && !hand_over(t, data, take)) return 0;
  t.received += take;
  if (max >= 0 && t.req->stop_at_max && t.received >= max) {
    t.enough = true;
    return 0;
  }
  return static_cast<size_t>(len);
}

// Lets a stop take effect while the peer is silent.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return wants_stop(*static_cast<Transfer*>(user)) ? 1 : 0;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// libcurl reads 0 as "no limit of mine" or its default, so zero and negative times become 1 ms;
// 2.5 s gives 2500.
long ms(double s) { return s <= 0 ? 1 : static_cast<long>(s * 1000); }

void set_proxy(CURL* c, const QString& proxy) {
  if (proxy.isEmpty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // The empty proxy string already overrides the environment's proxy; the "*" exempts every host
    // as well.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  } else {
    QByteArray p = proxy.toUtf8();
    curl_easy_setopt(c, CURLOPT_PROXY, p.constData());  // copied by libcurl
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");           // the named proxy wins over any environment
  }
}

HttpResult perform(const HttpRequest& req, const HttpStreamHandler* handler) {
  global_init();
  HttpResult res;
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return {false, 0, {}, false, "curl init failed"};
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  QByteArray url = req.url.toUtf8();
  // Filled by position: the first four fields of Transfer must keep their order.
  Transfer t{&req, handler, &res.body, c};
  curl_easy_setopt(c, CURLOPT_URL, url.constData());
  // Keeps libcurl from using signals for time-outs, since signals act on the whole process and
  // other threads may be running.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.timeout_s >= 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms(req.timeout_s));
  if (req.connect_timeout_s > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms(req.connect_timeout_s));
  if (req.idle_timeout_s > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.idle_timeout_s));
  }
  // An announced length beyond the limit fails before the body is read.
  if (req.max_body >= 0 && !req.stop_at_max)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (handler) {
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 262144L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // libcurl leaves progress callbacks off by default; without this on_tick would not be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  set_proxy(c, req.proxy);
  if (req.check_peer) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer. req.body outlives the exchange because this call blocks
    // until it is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.constData());
    // The explicit size lets the body contain zero bytes; otherwise libcurl would measure it with
    // strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.constData());
  }
  Slist headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), (name + ": " + value).constData());
    if (next) {
      // The head curl hands back is the same list (or the first one): held again through `next`.
      static_cast<void>(headers.release());
      headers.reset(next);
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) deliver_head(t);  // an empty body still has a head
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The callbacks' notes are read before rc, because libcurl reports their aborts with general
  // codes. A stop asked for by the deliver_head call above is caught here too, though rc is
  // CURLE_OK.
  if (!t.refusal.isEmpty()) {
    res.peer_refused = true;
    res.error = t.refusal;
    return res;
  }
  if (t.stopped) {
    res.stopped = true;
    res.error = "stopped";
    return res;
  }
  // The flag covers a body that outgrew the limit while arriving, the code a length announced
  // beforehand. The part already collected is dropped.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    res.too_large = true;
    res.body.clear();
    res.error = QString("answer larger than %1 bytes").arg(req.max_body);
    return res;
  }
  // Reaching max_body under stop_at_max shows up as a write error, yet counts as success. Any HTTP
  // status does too, 404 included.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.enough)) {
    res.ok = true;
    res.status = status;
    return res;
  }
  res.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  res.error = res.timed_out ? QString("timed out") : QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return res;
}

}  // namespace

HttpResult http_request(const HttpRequest& req) { return perform(req, nullptr); }

HttpResult http_stream(const HttpRequest& req, const HttpStreamHandler& handler) { return perform(req, &handler); }

// CONNECT_ONLY ends the exchange once connected, so no HTTP request is sent. The time includes
// looking up the host name, and the connection closes when the handle is freed on return.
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

// Sets the exemption list to every host and leaves the proxy variables themselves in place. Both
// spellings are set because libraries differ in which they read. It changes the process
// environment, so it belongs before other threads start.
void use_direct_connections() {
  qputenv("NO_PROXY", "*");
  qputenv("no_proxy", "*");
}

}  // namespace desk
