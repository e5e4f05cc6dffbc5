#include "clashapi/urlparts.h"

#include <gtest/gtest.h>

namespace corvex::clashapi {
namespace {

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* in;
    bool plus;
    std::optional<std::string> out;
  } cases[] = {
      {"wg-ep", false, "wg-ep"},        {"a%20b", false, "a b"},    {"%E4%B8%AD", false, "\xE4\xB8\xAD"},
      {"a+b", false, "a+b"},            {"a+b", true, "a b"},       {"%2f", false, "/"},
      {"%", false, std::nullopt},       {"%4", false, std::nullopt}, {"%zz", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(ParseTarget, SplitsDecodedSegmentsAndQuery) {
  Target t = ParseTarget("/proxies/wg%2Fep/delay?timeout=2000&url=http://127.0.0.1:8788/generate_204&timeout=9");
  ASSERT_TRUE(t.valid);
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
  EXPECT_EQ(u->path_query, "/generate_204?x=1");
  EXPECT_EQ(u->host_header, "127.0.0.1:8788");
  auto v6 = ParseHttpUrl("HTTPS://[::1]");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->tls);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 443);
  EXPECT_EQ(v6->path_query, "/");
  for (const char* bad : {"", "ftp://x/", "http://", "http://:80/", "http://u:p@host/", "http://h:99999/", "x"})
    EXPECT_FALSE(ParseHttpUrl(bad)) << bad;
}

TEST(SplitHostPort, HandlesNamesV4AndBracketedV6) {
  auto a = SplitHostPort("LocalHost:9090");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "localhost");
  EXPECT_EQ(a->port, 9090);
  auto b = SplitHostPort("[::1]:80");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(SplitHostPort("::1")->host, "::1");
  EXPECT_EQ(SplitHostPort("example.com")->port, 0);
  EXPECT_FALSE(SplitHostPort("[::1"));
  EXPECT_FALSE(SplitHostPort("h:x"));
}

}  // namespace
}  // namespace corvex::clashapi
