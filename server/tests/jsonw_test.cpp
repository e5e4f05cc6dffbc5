// The canonical writer: outputs must equal Go's encoding/json for the same generic tree, byte for byte.
#include "document/jsonw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "document/jsonread.h"

namespace zt {
namespace {

using nlohmann::json;

// Each text read as a template number and written back, against what Go prints for that float64.
TEST(JsonWriter, TemplateNumbersPrintLikeGoFloat64) {
  // Both columns are text: the input passes through the reader's float64 before it is printed.
  struct Case {
    const char* in;
    const char* out;
  };
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21; outside that range
  // an exponent is used. 9007199254740993 is 2^53 + 1, which no float64 holds, so it becomes 2^53.
  // Long integers keep the shortest digits that identify the float64 and are filled up with zeros.
  // Underflow gives 0, whereas the reader refuses overflow such as 1e400.
  const Case cases[] = {
      {"1.0", "1"},
      {"2080", "2080"},
      {"-0", "-0"},
      {"0.0", "0"},
      {"1e-6", "0.000001"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"1.2345e-10", "1.2345e-10"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"-1e21", "-1e+21"},
      {"123456789e100", "1.23456789e+108"},
      {"0.1", "0.1"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"3.14159", "3.14159"},
      {"100.25", "100.25"},
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"123456789012345678901", "123456789012345680000"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"-2.5E+3", "-2500"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message;
    EXPECT_EQ(marshalCanonical(v.value()), c.out) << c.in;
  }
}

// Integers put into the tree by code keep their integer type. 18446744073709551615 is 2^64 - 1;
// taken through float64 it would print as 18446744073709552000.
TEST(JsonWriter, BackendIntegersArePlainAndNonFiniteIsNull) {
  EXPECT_EQ(marshalCanonical(json{{"mtu", 1280}, {"neg", -5}, {"big", 18446744073709551615ull}}),
            R"({"big":18446744073709551615,"mtu":1280,"neg":-5})");
  // JSON has no spelling for infinity or NaN, so the writer puts null in their place.
  EXPECT_EQ(marshalCanonical(json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(marshalCanonical(json(std::nan(""))), "null");
}

TEST(JsonWriter, StringsUseGoEscapes) {
  struct Case {
    // A std::string, because one input holds a zero byte, at which a const char* would end.
    std::string in;
    const char* out;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: a b right
  // behind \xFF would join the escape. The length 5 keeps the character after the zero byte.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\bff\f", R"("tab\tnl\ncr\rbs\bff\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"back\\slash/", R"("back\\slash/")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"中文 ✓ \xF0\x9F\x8E\xAE", "\"中文 ✓ \xF0\x9F\x8E\xAE\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays raw
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},  // stray byte
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},                                 // truncated sequence: one per byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-8 encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF0\x9F\x8E", R"("\ufffd\ufffd\ufffd")"},            // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(marshalCanonical(json(c.in)), c.out) << c.in;
}

TEST(JsonWriter, KeysSortedByBytesAtEveryDepthAndEscaped) {
  // Order goes by the bytes of the unescaped key: < is 3C and sorts before Z (5A), while its
  // escaped form starts with a backslash (5C) and would sort after it. The key that starts with C3
  // comes last.
  json doc = {{"tag", "x"},    {"mtu", 1},    {"address", json::array({json{{"b", 1}, {"B", 2}, {"a", 3}}})},
              {"\xC3\xA9", 0}, {"<k>", true}, {"Z", nullptr}};
  EXPECT_EQ(marshalCanonical(doc),
            R"({"\u003ck\u003e":true,"Z":null,"address":[{"B":2,"a":3,"b":1}],"mtu":1,"tag":"x",)"
            "\"\xC3\xA9\":0}");
  EXPECT_EQ(marshalCanonical(json::object()), "{}");
  EXPECT_EQ(marshalCanonical(json::array()), "[]");
}

}  // namespace
}  // namespace zt
