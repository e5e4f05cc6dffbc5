// One blocking HTTP exchange over libcurl. Always connects directly: no proxy from the environment
// or the system is ever used, unless the request names one on purpose.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>

namespace desk {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// What a peer may make the client hold in memory when a request sets no limit of its own. The largest
// answers the client expects (node and game lists, the engine's connection table) stay far below it.
inline constexpr qint64 kDefaultMaxBody = 8 << 20;

struct HttpRequest {
  QByteArray method = "GET";
  QString url;
  HeaderList headers;
  QByteArray body;                    // sent for POST
  double timeout_s = 10;              // whole exchange; negative: unbounded (streams, with idle_timeout_s)
  QString proxy;                      // empty: direct; else e.g. "http://127.0.0.1:2080"
  qint64 max_body = kDefaultMaxBody;  // a longer answer fails with too_large; -1: no limit
  bool stop_at_max = false;           // instead: reading stops at max_body and the answer counts as whole
  double connect_timeout_s = 0;       // 0: bounded by timeout_s only
  int idle_timeout_s = 0;             // > 0: fails when no byte arrives for this many seconds
  // Asked once the connection stands and before any byte of the request goes out, with the peer's and
  // this process's ends of it; a non-empty answer refuses the peer: the exchange fails with that text
  // (peer_refused) and nothing is sent.
  std::function<QString(const QString& peer_ip, int peer_port, const QString& local_ip, int local_port)> check_peer;
};

struct HttpResult {
  bool ok = false;  // an HTTP answer arrived (any status)
  long status = 0;  // HTTP status when ok
  QByteArray body;
  bool timed_out = false;     // the exchange ran out of time
  QString error;              // transport error text when !ok (e.g. "timed out", "Connection refused")
  bool too_large = false;     // the answer was longer than max_body (announced or received); !ok
  bool stopped = false;       // a stream handler asked to stop; !ok
  bool peer_refused = false;  // check_peer refused the peer; !ok, error holds its text
};

// Performs the exchange; never throws. Redirects are not followed.
HttpResult http_request(const HttpRequest& req);

// Receives a streamed answer instead of a body in memory. Every callback may be empty.
struct HttpStreamHandler {
  // Once, before the first body byte (or at the end for an empty body): the status and the announced
  // Content-Length (-1 when none). False stops the exchange.
  std::function<bool(long status, qint64 content_length)> on_head;
  // Each piece of the body, in order. False stops the exchange.
  std::function<bool(const char* data, qint64 size)> on_data;
  // Asked between pieces and while the peer is silent (at least once a second). True stops the exchange.
  std::function<bool()> should_stop;
};

// The exchange of http_request with the body handed to `handler` as it arrives (the result's body stays
// empty). max_body bounds the bytes handed over: a longer answer fails with too_large before any of its
// excess reaches the handler.
HttpResult http_stream(const HttpRequest& req, const HttpStreamHandler& handler);

// Opens and closes a TCP connection; the elapsed milliseconds, or a negative value on failure.
double tcp_connect_ms(const QString& host, int port, double timeout_s);

// Makes every request of this process connect directly (start-up): clears the proxy variables of
// the environment for libraries other than ours. Requests made here are direct regardless.
void use_direct_connections();

}  // namespace desk
