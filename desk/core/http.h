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

struct HttpRequest {
  QByteArray method = "GET";
  QString url;
  HeaderList headers;
  QByteArray body;               // sent for POST
  double timeout_s = 10;         // whole exchange
  QString proxy;                 // empty: direct; else e.g. "http://127.0.0.1:2080"
  qint64 max_body = -1;          // stop reading after this many body bytes (-1: all)
  double connect_timeout_s = 0;  // 0: bounded by timeout_s only
};

struct HttpResult {
  bool ok = false;  // an HTTP answer arrived (any status)
  long status = 0;  // HTTP status when ok
  QByteArray body;
  bool timed_out = false;  // the exchange ran out of time
  QString error;           // transport error text when !ok (e.g. "timed out", "Connection refused")
};

// Performs the exchange; never throws. Redirects are not followed.
HttpResult http_request(const HttpRequest& req);

// Opens and closes a TCP connection; the elapsed milliseconds, or a negative value on failure.
double tcp_connect_ms(const QString& host, int port, double timeout_s);

// Makes every request of this process connect directly (start-up): clears the proxy variables of
// the environment for libraries other than ours. Requests made here are direct regardless.
void use_direct_connections();

}  // namespace desk
