// The one IP prefix of route rules, TUN routes and WireGuard allowed IPs: what parses, what a prefix
// contains at its bit boundary, and how a peer's allowed IPs count by their network part.
#include "options/ip_prefix.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "options/netaddr.h"
#include "wireguard/allowed_ips.h"

namespace corvex {
namespace {

namespace ip = boost::asio::ip;

TEST(IpPrefix, ParsesPrefixesAndHostsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* parsed;  // ToString, or nullptr when refused
  };
  for (const Case& c : {Case{"10.0.0.0/8", "10.0.0.0/8"},
                        {"10.1.2.3/8", "10.1.2.3/8"},  // kept as written; Network() cuts it
                        {"10.77.0.6", "10.77.0.6/32"},
                        {"::/0", "::/0"},
                        {"fe80::1", "fe80::1/128"},
                        {"0.0.0.0/0", "0.0.0.0/0"},
                        {"10.0.0.0/33", nullptr},
                        {"::/129", nullptr},
                        {"10.0.0.0/", nullptr},
                        {"10.0.0.0/-1", nullptr},
                        {"10.0.0.0/8x", nullptr},
                        {"10.0.0/8", nullptr},
                        {"", nullptr},
                        {"example.test/8", nullptr}}) {
    auto p = IpPrefix::Parse(c.text);
    if (!c.parsed) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->ToString(), c.parsed);
  }
  EXPECT_EQ(IpPrefix::Parse("10.1.2.3/8")->Network().ToString(), "10.0.0.0/8");
  EXPECT_EQ(IpPrefix::Parse("2001:db8:ffff::/33")->Network().ToString(), "2001:db8:8000::/33");
}

TEST(IpPrefix, ContainsUpToItsLastBit) {
  struct Case {
    const char* prefix;
    const char* address;
    bool inside;
  };
  for (const Case& c : {Case{"172.16.0.0/12", "172.31.255.255", true},
                        {"172.16.0.0/12", "172.32.0.0", false},
                        {"10.1.2.3/8", "10.200.0.1", true},  // the host part as written is not compared
                        {"0.0.0.0/0", "203.0.113.9", true},
                        {"0.0.0.0/0", "::1", false},  // families never mix
                        {"::/0", "10.0.0.1", false},
                        {"fc00::/7", "fdff::1", true},
                        {"fc00::/7", "fe00::1", false},
                        {"10.0.0.0/8", "::ffff:10.9.9.9", true},  // a mapped IPv4 address is its IPv4 address
                        {"::1/128", "::1", true}}) {
    EXPECT_EQ(PrefixContains(*IpPrefix::Parse(c.prefix), ip::make_address(c.address)), c.inside)
        << c.prefix << " " << c.address;
  }
}

TEST(AllowedIps, LongestPrefixWinsAndAPrefixCountsByItsNetwork) {
  wg::AllowedIps table;
  table.Insert(*IpPrefix::Parse("0.0.0.0/0"), 1);
  table.Insert(*IpPrefix::Parse("10.0.0.0/8"), 2);
  table.Insert(*IpPrefix::Parse("10.1.2.3/8"), 3);  // the same network: the later peer takes it over
  auto peer_of = [&](const char* text) {
    auto b = ip::make_address_v4(text).to_bytes();
    return table.Lookup(false, b.data());
  };
  EXPECT_EQ(peer_of("10.9.9.9"), 3);
  EXPECT_EQ(peer_of("192.0.2.1"), 1);
  auto v6 = ip::make_address_v6("2001:db8::1").to_bytes();
  EXPECT_EQ(table.Lookup(true, v6.data()), -1);
}

}  // namespace
}  // namespace corvex
