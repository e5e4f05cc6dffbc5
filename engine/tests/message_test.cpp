// DNS wire format: what the parsers accept, and that the engine's own replies read back.
#include "dns/message.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace corvex {
namespace {

namespace asio = boost::asio;

TEST(DnsMessage, AnswersQueryNeedsIdQuestionAndTheResponseBit) {
  auto query = dns::BuildQuery(0x1234, "Web.Test", dns::kTypeA);
  auto q = *dns::ParseQuestion(query);
  auto good = dns::BuildResponse(q, dns::kRcodeNoError, {asio::ip::make_address("127.0.0.1")}, 60);
  EXPECT_TRUE(dns::AnswersQuery(query, good));
  auto other_id = good;
  // Flips the lowest bit of the id, 0x1234 to 0x1235, and leaves the rest of the reply intact.
  other_id[1] ^= 1;
  EXPECT_FALSE(dns::AnswersQuery(query, other_id));
  auto other_type = q;
  other_type.qtype = dns::kTypeAAAA;
  // Here the id and name match and only the question's type differs.
  EXPECT_FALSE(dns::AnswersQuery(query, dns::BuildResponse(other_type, dns::kRcodeNoError, {}, 60)));
  EXPECT_FALSE(dns::AnswersQuery(query, query));  // a query echoed back is no answer
  // Eleven bytes are one short of a DNS header, so the check must look at the length before it
  // reads fields.
  EXPECT_FALSE(dns::AnswersQuery(query, std::vector<uint8_t>(good.begin(), good.begin() + 11)));
  auto upper = dns::BuildQuery(0x1234, "WEB.TEST", dns::kTypeA);
  EXPECT_TRUE(dns::AnswersQuery(upper, good));  // names compare without case
}

// An ip6.arpa name has 34 labels; a reply names it again through a compression pointer.
TEST(DnsMessage, NamesWithManyLabelsParseDirectAndCompressed) {
  std::string v6ptr;
  for (int i = 0; i < 32; ++i) v6ptr += "f.";
  v6ptr += "ip6.arpa";
  auto query = dns::BuildQuery(7, v6ptr, 12);
  auto q = dns::ParseQuestion(query);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, v6ptr);
  auto a = dns::BuildQuery(7, "a.test", dns::kTypeA);
  auto reply =
      dns::BuildResponse(*dns::ParseQuestion(a), dns::kRcodeNoError, {asio::ip::make_address("127.0.0.1")}, 60);
  ASSERT_TRUE(dns::ParseAnswer(reply));
  std::string deep;
  // Makes 41 labels with the final "test", more than the reverse name above, so a label limit set
  // just high enough for that one would show here.
  for (int i = 0; i < 40; ++i) deep += "l.";
  deep += "test";
  auto deep_reply = dns::BuildResponse(*dns::ParseQuestion(dns::BuildQuery(9, deep, dns::kTypeA)), dns::kRcodeNoError,
                                       {asio::ip::make_address("127.0.0.1")}, 60);
  auto parsed = dns::ParseAnswer(deep_reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->addresses.size(), 1u);
}

TEST(DnsMessage, RefusesOverlongNamesAndPointerLoops) {
  std::string longest(63, 'a');
  // Three labels of 63, three dots and 61 more give 253. On the wire a leading length byte and the
  // closing zero make it 255, the most DNS allows.
  std::string name = longest + "." + longest + "." + longest + "." + std::string(61, 'a');  // 253 characters
  EXPECT_TRUE(dns::ParseQuestion(dns::BuildQuery(1, name, dns::kTypeA)));
  // The last label grows to 62, still a legal label, so it is the total length that gets refused.
  EXPECT_FALSE(dns::ParseQuestion(dns::BuildQuery(1, name + "a", dns::kTypeA)));
  // The header takes bytes 0 to 11, so the name starts at offset 12 with a pointer to offset 12:
  // itself. A parser that follows pointers without a bound would never return.
  std::vector<uint8_t> loop = {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};
  EXPECT_FALSE(dns::ParseQuestion(loop));
  EXPECT_FALSE(dns::ParseAnswer(loop));
}

}  // namespace
}  // namespace corvex
