// The client's one HTTP exchange against loopback servers: the bound on what an answer may make the client
// hold, and the streaming form that the installer download uses.
#include "http.h"

#include <gtest/gtest.h>

#include "test_http_server.h"

using testing_http::Reply;
using testing_http::Request;
using testing_http::Server;

namespace {

// An answer whose length is only known at its end (no Content-Length): the bytes must be counted.
Reply unannounced(const std::string& body, std::vector<std::string> tail = {}) {
  Reply r;
  // With no length given, the closing of the connection marks the end of the body.
  r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" + body;
  r.tail = std::move(tail);
  return r;
}

// Builds a request for /x with the given limit; the tests use -1 for no limit.
desk::HttpRequest get(const Server& s, qint64 max_body) {
  desk::HttpRequest req;
  req.url = QString::fromStdString(s.base() + "/x");
  req.max_body = max_body;
  return req;
}

TEST(Http, AnswersBeyondTheDefaultLimitFail) {
  const std::string huge(desk::kDefaultMaxBody + 1, 'x');
  // An announced length can be judged from the header, an unannounced one only by counting what
  // arrives. Both ways must end in the same result.
  for (bool announced : {true, false}) {
    Server s([&](const Request&) { return announced ? Reply{200, huge} : unannounced(huge); });
    // max_body is left alone here so that the default limit applies.
    desk::HttpRequest req;
    req.url = QString::fromStdString(s.base() + "/x");
    const desk::HttpResult res = desk::http_request(req);
    EXPECT_FALSE(res.ok) << "announced " << announced;
    EXPECT_TRUE(res.too_large);
    // What was received before the limit is dropped, so a caller cannot mistake a part for the
    // whole.
    EXPECT_TRUE(res.body.isEmpty());
    EXPECT_EQ(res.error, QString("answer larger than %1 bytes").arg(desk::kDefaultMaxBody));
  }
}

TEST(Http, LimitIsInclusiveAndStopAtMaxKeepsTheHead) {
  Server s([](const Request& r) { return r.target == "/x" ? Reply{200, std::string(1000, 'a')} : unannounced("ab"); });
  // A body of 1000 bytes passes a limit of 1000 and fails one of 999.
  const desk::HttpResult exact = desk::http_request(get(s, 1000));
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.body.size(), 1000);
  EXPECT_TRUE(desk::http_request(get(s, 999)).too_large);
  desk::HttpRequest head = get(s, 10);
  // Turns reaching the limit from a failure into a success that keeps just the first bytes, here
  // 10 of 1000.
  head.stop_at_max = true;
  const desk::HttpResult first = desk::http_request(head);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, QByteArray(10, 'a'));
}

TEST(Http, StreamHandsOverPiecesAndStopsAtTheLimit) {
  const std::vector<std::string> tail(8, std::string(65536, 'b'));
  Server s([&](const Request&) { return unannounced(std::string(1000, 'a'), tail); });
  struct Case {
    qint64 max_body;
    bool too_large;
    qint64 handed;
  };
  // Without a limit the handler receives 1000 + 8 * 65536 = 525288 bytes. With a limit of 5000 it
  // may receive at most that many before the exchange fails.
  for (const Case c : {Case{-1, false, 1000 + 8 * 65536}, Case{5000, true, 5000}}) {
    long status = 0;
    qint64 length = 0, handed = 0;
    desk::HttpStreamHandler h;
    // Returning true lets the exchange go on; false from a callback ends it.
    h.on_head = [&](long st, qint64 len) {
      status = st;
      length = len;
      return true;
    };
    h.on_data = [&](const char*, qint64 n) {
      handed += n;
      return true;
    };
    const desk::HttpResult res = desk::http_stream(get(s, c.max_body), h);
    EXPECT_EQ(res.ok, !c.too_large);
    EXPECT_EQ(res.too_large, c.too_large);
    EXPECT_EQ(status, 200);
    // -1 tells the handler that the server gave no length, so a progress display has no total to
    // use.
    EXPECT_EQ(length, -1);
    // How much arrives before the limit is hit depends on how the data is split up, so only the
    // upper bound is fixed. The exact sum is checked when nothing is cut off.
    EXPECT_LE(handed, c.handed);
    if (!c.too_large) {
      EXPECT_EQ(handed, c.handed);
    }
    // The bytes go to the handler alone and are not collected a second time in the result.
    EXPECT_TRUE(res.body.isEmpty());
  }
}

TEST(Http, StreamStopsWhenTheHandlerSaysSo) {
  Server s([](const Request& r) {
    if (r.target == "/missing") return Reply{404, "{}"};
    Reply slow = unannounced("first");
    slow.tail = {"second", "third"};
    // The silence between pieces gives the stop request time to take effect before "second" is
    // sent.
    slow.tail_pause_ms = 3000;
    return slow;
  });
  desk::HttpStreamHandler refuse_head;
  // Rejects the 404 from its status, before any of its body reaches on_data.
  refuse_head.on_head = [](long status, qint64) { return status == 200; };
  refuse_head.on_data = [](const char*, qint64) {
    ADD_FAILURE() << "the body of a refused head";
    return true;
  };
  desk::HttpRequest missing = get(s, -1);
  missing.url = QString::fromStdString(s.base() + "/missing");
  const desk::HttpResult refused = desk::http_stream(missing, refuse_head);
  EXPECT_TRUE(refused.stopped);
  EXPECT_FALSE(refused.ok);

  // A stop asked for while the peer is silent ends the exchange: nothing after it is handed over.
  std::string seen;
  desk::HttpStreamHandler stall;
  stall.on_data = [&](const char* data, qint64 n) {
    seen.append(data, static_cast<size_t>(n));
    return true;
  };
  // Becomes true as soon as the first piece is in. It has to be asked while the connection is
  // silent, since no further data arrives during the pause to trigger a check.
  stall.should_stop = [&] { return !seen.empty(); };
  const desk::HttpResult stopped = desk::http_stream(get(s, -1), stall);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.error, "stopped");
  // Exactly the first piece: a stop noticed only with the next data could have let "second"
  // through.
  EXPECT_EQ(seen, "first");
}

}  // namespace
