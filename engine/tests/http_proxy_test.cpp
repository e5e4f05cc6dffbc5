/*
 * Tests the path an HTTP proxy request takes before any byte is forwarded. Bytes go to
 * ParseRequestHead, which asks for more, refuses, or returns a parsed head and the count of bytes
 * it used. MakePlan then turns a good head into a destination, a rewritten head and the framing of
 * the body, or into an error status. ChunkedBody covers the one framing whose end must be found
 * while the bytes pass through.
 */
#include "inbound/http_proxy.h"

#include <gtest/gtest.h>

namespace corvex::httpproxy {
namespace {

TEST(ParseRequestHead, WaitsForTheBlankLineThenParses) {
  std::string req = "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nUser-Agent: t\r\n\r\nBODY";
  // Tries each proper prefix of the head, from empty up to one byte short of the blank line's end.
  // The last four characters are BODY, which the loop leaves out.
  for (size_t cut = 0; cut < req.size() - 4; ++cut)
    EXPECT_EQ(ParseRequestHead(req.substr(0, cut)).status, Parse::kNeedMore);
  auto p = ParseRequestHead(req);
  ASSERT_EQ(p.status, Parse::kOk);
  // The body is not counted as consumed, so the caller can still forward it from that offset.
  EXPECT_EQ(p.consumed, req.size() - 4);
  EXPECT_EQ(p.head.method, "GET");
  EXPECT_EQ(p.head.Get("user-agent").value_or(""), "t");
}

TEST(ParseRequestHead, RefusesGarbageAndOversizedHeads) {
  EXPECT_EQ(ParseRequestHead("\x16\x03\x01 junk\r\n\r\n").status, Parse::kBad);
  EXPECT_EQ(ParseRequestHead("GET / HTTP/2\r\n\r\n").status, Parse::kBad);
  EXPECT_EQ(ParseRequestHead("GET http://a/ HTTP/1.1\r\nNoColon\r\n\r\n").status, Parse::kBad);
  // This head has no closing blank line, so the size limit has to win over asking for more;
  // otherwise a client could make the buffer grow without end.
  std::string big = "GET http://a/ HTTP/1.1\r\nX: " + std::string(kMaxHead, 'a');
  EXPECT_EQ(ParseRequestHead(big).status, Parse::kTooLarge);
}

TEST(MakePlan, ConnectTargets) {
  struct Case {
    const char* target;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {{"a.test:443", true, "a.test", 443},
               {"[::1]:8443", true, "::1", 8443},
               {"10.0.0.1:80", true, "10.0.0.1", 80},
               {"a.test", false, "", 0},
               {"a.test:0", false, "", 0},
               {"a.test:99999", false, "", 0}};
  // Refused targets still parse as a request head; it is MakePlan that rejects a missing port,
  // port 0 and 99999.
  for (const auto& c : cases) {
    auto p = ParseRequestHead(std::string("CONNECT ") + c.target + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.status, Parse::kOk) << c.target;
    auto plan = MakePlan(p.head);
    EXPECT_EQ(plan.plan.has_value(), c.ok) << c.target;
    if (!plan.plan) continue;
    EXPECT_TRUE(plan.plan->connect);
    EXPECT_EQ(plan.plan->destination.HostText(), c.host);
    EXPECT_EQ(plan.plan->destination.port, c.port);
  }
}

TEST(MakePlan, RewritesAbsoluteFormAndDropsHopByHopHeaders) {
  auto p = ParseRequestHead(
      "POST http://user@a.test:8080/p?q=1 HTTP/1.1\r\nHost: a.test:8080\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic x\r\nConnection: X-Drop\r\nX-Drop: 1\r\nKeep-Alive: 5\r\nContent-Length: 3\r\n\r\n");
  auto plan = MakePlan(p.head);
  ASSERT_TRUE(plan.plan);
  // X-Drop goes because the Connection header names it, not because the name is known. The user
  // part of the URL goes as well.
  EXPECT_EQ(plan.plan->head, "POST /p?q=1 HTTP/1.1\r\nHost: a.test:8080\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(plan.plan->destination.ToString(), "a.test:8080");
  EXPECT_EQ(plan.plan->body, BodyKind::kLength);
  EXPECT_EQ(plan.plan->length, 3u);
  EXPECT_FALSE(plan.plan->close_after);
}

TEST(MakePlan, FramingCloseAndUpgrade) {
  auto plan = [](const std::string& head) { return MakePlan(ParseRequestHead(head).head); };
  auto chunked = plan("PUT http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n");
  ASSERT_TRUE(chunked.plan);
  EXPECT_EQ(chunked.plan->body, BodyKind::kChunked);
  // Chunked framing wins and the length of 9 is removed, so the next hop cannot read the body's
  // end differently.
  EXPECT_EQ(chunked.plan->head.find("Content-Length"), std::string::npos);
  EXPECT_FALSE(plan("POST http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n").plan);
  EXPECT_FALSE(plan("POST http://a/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n").plan);
  auto close = plan("GET http://a/ HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(close.plan);
  EXPECT_TRUE(close.plan->close_after);
  // The HTTP/1.0 request brought no Host header, so one is made from the URL.
  EXPECT_NE(close.plan->head.find("Host: a\r\nConnection: close\r\n"), std::string::npos);
  auto ws = plan("GET http://a/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(ws.plan);
  EXPECT_TRUE(ws.plan->upgrade);
  EXPECT_NE(ws.plan->head.find("Connection: Upgrade\r\nUpgrade: websocket\r\n"), std::string::npos);
  EXPECT_EQ(plan("GET /relative HTTP/1.1\r\n\r\n").status, 400);
  EXPECT_EQ(plan("GET https://a/ HTTP/1.1\r\n\r\n").status, 400);
}

TEST(ChunkedBody, FindsTheEndAcrossAnySplit) {
  const std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET http://a/ HTTP/1.1\r\n\r\n";
  // Cuts at each offset, both ends included. At cut 0 the first call gets nothing; at the full
  // size it finishes alone and the second call is skipped.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    ChunkedBody c;
    std::string all = body + next;
    size_t used = c.Feed(std::string_view(all).substr(0, cut));
    if (!c.done()) used += c.Feed(std::string_view(all).substr(used));
    EXPECT_TRUE(c.done()) << cut;
    // Feed must stop right at the body's end, leaving the following request on the same connection
    // untouched.
    EXPECT_EQ(used, body.size()) << cut;
  }
  ChunkedBody bad;
  bad.Feed("zz\r\n");
  EXPECT_TRUE(bad.bad());
  ChunkedBody huge;
  // Eighteen hex digits make 72 bits, more than a 64-bit size holds; the chunk size must be
  // refused rather than wrap round.
  huge.Feed("ffffffffffffffffff\r\n");
  EXPECT_TRUE(huge.bad());
}

}  // namespace
}  // namespace corvex::httpproxy
