/*
 * Pins down how request targets, URLs and host:port pairs are taken apart, and how a HEAD request
 * is built from the parts. The checks run from text inwards: percent decoding, splitting a target
 * into segments and query, parsing an http or https URL, then turning that result into request
 * bytes. Refusal is part of the contract at each step, shown as an empty optional or a cleared
 * valid flag. The request builder repeats the character checks itself, because its input struct
 * can be filled without the parser.
 */
#include "clashapi/urlparts.h"

#include <gtest/gtest.h>

#include "clashapi/delay.h"

namespace corvex::clashapi {
namespace {

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* in;
    bool plus;
    // An empty optional means the whole input is refused; no partly decoded text comes back. The
    // plus flag decides whether '+' becomes a blank, so "a+b" has two right answers.
    std::optional<std::string> out;
  } cases[] = {
      {"wg-ep", false, "wg-ep"},  {"a%20b", false, "a b"},     {"%E4%B8%AD", false, "\xE4\xB8\xAD"},
      {"a+b", false, "a+b"},      {"a+b", true, "a b"},        {"%2f", false, "/"},
      {"%", false, std::nullopt}, {"%4", false, std::nullopt}, {"%zz", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(ParseTarget, SplitsDecodedSegmentsAndQuery) {
  Target t = ParseTarget("/proxies/wg%2Fep/delay?timeout=2000&url=http://127.0.0.1:8788/generate_204&timeout=9");
  ASSERT_TRUE(t.valid);
  // Splitting comes before decoding: "wg%2Fep" stays one segment and becomes "wg/ep". Decoding
  // first would give four segments instead of three.
  EXPECT_EQ(t.segments, (std::vector<std::string>{"proxies", "wg/ep", "delay"}));
  EXPECT_EQ(t.query["timeout"], "2000");  // the first of repeated keys counts
  EXPECT_EQ(t.query["url"], "http://127.0.0.1:8788/generate_204");
  EXPECT_EQ(ParseTarget("/proxies?url=http%3A%2F%2Fx%2Fy").query["url"], "http://x/y");
  EXPECT_FALSE(ParseTarget("/proxies/%zz").valid);
  EXPECT_TRUE(ParseTarget("/").segments.empty());
}

TEST(ParseHttpUrl, AcceptsHttpAndHttpsWithHost) {
  auto u = ParseHttpUrl("http://127.0.0.1:8788/generate_204?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->tls);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 8788);
  // The query stays in the path and the fragment is dropped.
  EXPECT_EQ(u->path_query, "/generate_204?x=1");
  EXPECT_EQ(u->host_header, "127.0.0.1:8788");
  auto v6 = ParseHttpUrl("HTTPS://[::1]");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->tls);
  EXPECT_EQ(v6->host, "::1");
  // With no port in the URL the scheme supplies it, and a missing path becomes "/".
  EXPECT_EQ(v6->port, 443);
  EXPECT_EQ(v6->path_query, "/");
  for (const char* bad : {"", "ftp://x/", "http://", "http://:80/", "http://u:p@host/", "http://h:99999/", "x"})
    EXPECT_FALSE(ParseHttpUrl(bad)) << bad;
}

// The URL becomes a request line and a Host header: nothing in it may end a line or a token.
TEST(ParseHttpUrl, RefusesControlCharactersAndBlanks) {
  for (std::string bad : {std::string("http://127.0.0.1/a\r\nX-Injected: 1"), std::string("http://127.0.0.1/a b"),
                          std::string("http://127.0.0.1\n/"), std::string("http://h/\t"), std::string("http://h/\x7f"),
                          std::string("http://h/a\0b", 12), std::string(" http://h/"), std::string("http://h/ ")})
    EXPECT_FALSE(ParseHttpUrl(bad)) << bad;
  EXPECT_TRUE(ParseHttpUrl("http://h/%0D%0A"));  // escaped, it stays two harmless words of the path
}

TEST(HeadRequest, IsBuiltOnlyFromCheckedParts) {
  auto ok = HeadRequest(*ParseHttpUrl("http://127.0.0.1:8788/generate_204"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok,
            "HEAD /generate_204 HTTP/1.1\r\nHost: 127.0.0.1:8788\r\nUser-Agent: corvex-delay\r\n"
            "Accept: */*\r\nConnection: close\r\n\r\n");
  // Put together by hand, past the parser: still refused.
  HttpUrl forged{false, "h", 80, "/\r\nX: y", "h"};
  EXPECT_FALSE(HeadRequest(forged));
  HttpUrl forged_host{false, "h", 80, "/", "h\r\nX: y"};
  EXPECT_FALSE(HeadRequest(forged_host));
  // An empty path is refused too, as it would leave the request line without a target.
  EXPECT_FALSE(HeadRequest(HttpUrl{false, "h", 80, "", "h"}));
}

TEST(SplitHostPort, HandlesNamesV4AndBracketedV6) {
  auto a = SplitHostPort("LocalHost:9090");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "localhost");
  EXPECT_EQ(a->port, 9090);
  auto b = SplitHostPort("[::1]:80");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  // Without brackets, several colons mean a bare IPv6 address, so nothing is split off as a port.
  EXPECT_EQ(SplitHostPort("::1")->host, "::1");
  // Port 0 stands for "none given".
  EXPECT_EQ(SplitHostPort("example.com")->port, 0);
  EXPECT_FALSE(SplitHostPort("[::1"));
  EXPECT_FALSE(SplitHostPort("h:x"));
}

}  // namespace
}  // namespace corvex::clashapi
