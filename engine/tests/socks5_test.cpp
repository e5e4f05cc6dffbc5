/*
 * Feeds hand-built byte strings to the SOCKS5 parsers and checks three outcomes: a complete
 * message, one that needs more bytes, and a malformed one. The UDP header is also encoded and
 * parsed back with a payload behind it. No socket is opened.
 */
#include "inbound/socks5.h"

#include <gtest/gtest.h>

namespace corvex::socks5 {
namespace {

std::vector<uint8_t> B(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(Socks5, GreetingNeedsAllMethods) {
  EXPECT_EQ(ParseGreeting(B({5, 2, 0})).status, Parse::kNeedMore);
  // The count byte announces two methods, so the greeting is 2 + 2 = 4 bytes long; the trailing 9
  // must stay unconsumed.
  auto g = ParseGreeting(B({5, 2, 2, 0, 9}));
  ASSERT_EQ(g.status, Parse::kOk);
  EXPECT_TRUE(g.value.no_auth_offered);
  EXPECT_EQ(g.consumed, 4u);
  EXPECT_FALSE(ParseGreeting(B({5, 1, 2})).value.no_auth_offered);
  EXPECT_EQ(ParseGreeting(B({4, 1, 0})).status, Parse::kBad);
}

TEST(Socks5, RequestsWithEveryAddressType) {
  auto v4 = ParseRequest(B({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}));
  ASSERT_EQ(v4.status, Parse::kOk);
  EXPECT_EQ(v4.value.destination.ToString(), "127.0.0.1:8080");
  std::vector<uint8_t> v6 = {5, 1, 0, 4};
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.insert(v6.end(), {1, 0, 80});
  auto p6 = ParseRequest(v6);
  ASSERT_EQ(p6.status, Parse::kOk);
  EXPECT_EQ(p6.value.destination.ToString(), "[::1]:80");
  // Length 6 covers "a.test", and the big-endian port is 1 * 256 + 187 = 443.
  auto dom = ParseRequest(B({5, 3, 0, 3, 6, 'a', '.', 't', 'e', 's', 't', 1, 187}));
  ASSERT_EQ(dom.status, Parse::kOk);
  EXPECT_EQ(dom.value.command, kCmdUdpAssociate);
  EXPECT_EQ(dom.value.destination.ToString(), "a.test:443");
  EXPECT_EQ(ParseRequest(B({5, 1, 0, 3, 6, 'a'})).status, Parse::kNeedMore);
  EXPECT_EQ(ParseRequest(B({5, 1, 0, 9, 0, 0})).status, Parse::kBad);
  EXPECT_EQ(ParseRequest(B({5, 1, 0, 3, 0, 0, 80})).status, Parse::kBad);
}

TEST(Socks5, UdpHeaderRoundTrip) {
  Destination d;
  d.host = "dns.test";
  d.port = 53;
  auto h = EncodeUdpHeader(d);
  h.push_back('x');
  auto p = ParseUdpHeader(h);
  ASSERT_EQ(p.status, Parse::kOk);
  EXPECT_EQ(p.value.destination.ToString(), "dns.test:53");
  EXPECT_EQ(h.size() - p.value.header_size, 1u);
  h[2] = 1;  // a fragment
  EXPECT_EQ(ParseUdpHeader(h).status, Parse::kBad);
  // A short datagram is bad rather than incomplete, since no later bytes can extend it.
  EXPECT_EQ(ParseUdpHeader(B({0, 0})).status, Parse::kBad);
}

}  // namespace
}  // namespace corvex::socks5
