// The canonical writer and the reader that feeds it: outputs must equal Go's encoding/json for the same
// generic tree, byte for byte.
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
  struct Case {
    const char* in;
    const char* out;
  };
  // Plain digits run from 1e-6 up to 1e20; 1e-7 and 1e21 are the first to switch to an exponent.
  // The digits are the shortest that read back as the same double: 9007199254740993 is 2^53+1,
  // which a double can't hold, so 9007199254740992 comes out. 1e-400 underflows to 0 without an
  // error, while -0 keeps its sign.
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

TEST(JsonWriter, BackendIntegersArePlainAndNonFiniteIsNull) {
  // 18446744073709551615 is 2^64-1. Taken through a double it would print as 18446744073709552000,
  // so integers built in code must stay off the float path that parsed numbers take.
  EXPECT_EQ(marshalCanonical(json{{"mtu", 1280}, {"neg", -5}, {"big", 18446744073709551615ull}}),
            R"({"big":18446744073709551615,"mtu":1280,"neg":-5})");
  // JSON has no spelling for infinity or NaN, so both turn into null and the document stays
  // parseable.
  EXPECT_EQ(marshalCanonical(json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(marshalCanonical(json(std::nan(""))), "null");
}

TEST(JsonWriter, StringsUseGoEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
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
  // The string goes straight into the tree, because parseJson would already have replaced the
  // invalid bytes before the writer saw them.
  for (const auto& c : cases) EXPECT_EQ(marshalCanonical(json(c.in)), c.out) << c.in;
}

TEST(JsonWriter, KeysSortedByBytesAtEveryDepthAndEscaped) {
  // Order follows the raw key bytes, not the escaped text: <k> starts with 0x3C and so precedes Z
  // at 0x5A, although its escaped form starts with a backslash, 0x5C, and would come after. Upper
  // case sorts before lower case, and the two-byte key starting with 0xC3 comes last.
  json doc = {{"tag", "x"},    {"mtu", 1},    {"address", json::array({json{{"b", 1}, {"B", 2}, {"a", 3}}})},
              {"\xC3\xA9", 0}, {"<k>", true}, {"Z", nullptr}};
  EXPECT_EQ(marshalCanonical(doc),
            R"({"\u003ck\u003e":true,"Z":null,"address":[{"B":2,"a":3,"b":1}],"mtu":1,"tag":"x",)"
            "\"\xC3\xA9\":0}");
  EXPECT_EQ(marshalCanonical(json::object()), "{}");
  EXPECT_EQ(marshalCanonical(json::array()), "[]");
}

TEST(JsonReader, GoDecodingSemantics) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},                    // last duplicate wins
      {" \t\r\n[true,false,null] \n", "[true,false,null]"},  // surrounding white space
      {"\"\xFF\"", "\"\xEF\xBF\xBD\""},                      // invalid byte -> raw U+FFFD
      {R"("\ud83c\udfae")", "\"\xF0\x9F\x8E\xAE\""},         // surrogate pair
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},                 // lone high surrogate
      {R"("\udc00\ud800\u0041")",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\""},  // lone low, then lone high
      {R"("\u003c\/")", R"("\u003c/")"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message;
    EXPECT_EQ(marshalCanonical(v.value()), c.out) << c.in;
  }
}

TEST(JsonReader, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in;
    const char* err;
  };
  // Running out of input and meeting a wrong character are reported differently: "1." simply ends,
  // while "1.e5" names the e. A byte order mark is not skipped, and its first byte 0xEF is shown
  // as the character U+00EF. In "01" the 0 is already a complete number, so the 1 counts as
  // trailing text. Unlike 1e-400, the overflowing 1e400 is an error.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"tru!", "invalid character '!' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[1e400,]", "invalid character ']' looking for beginning of value"},  // syntax is reported first
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message, c.err) << c.in;
  }
}

TEST(JsonReader, NestingIsBoundedWithoutRecursion) {
  // Every bracket is closed, so these documents are valid and nothing but the depth limit can
  // refuse them.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = parseJson(nested(kJsonMaxDepth));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  auto deep = parseJson(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "invalid character '[' exceeded max depth");
  // A million open brackets: refused quickly, no stack exhaustion.
  EXPECT_FALSE(parseJson(std::string(1000000, '[')).ok());
  EXPECT_FALSE(parseJson(std::string(1000000, '{')).ok());
}

TEST(JsonReader, RoundTripIsStable) {
  const std::string text = R"({"a":[1,2.5,"x<y",{"k":null}],"b":{"c":true,"d":-0.000001},"e":"\u2028","f":1e+300})";
  auto v = parseJson(text);
  ASSERT_TRUE(v.ok()) << v.error().message;
  const std::string once = marshalCanonical(v.value());
  EXPECT_EQ(once, R"({"a":[1,2.5,"x\u003cy",{"k":null}],"b":{"c":true,"d":-0.000001},"e":"\u2028","f":1e+300})");
  auto again = parseJson(once);
  ASSERT_TRUE(again.ok());
  // Reading the canonical text and writing it again must give the same bytes, or comparing two
  // written documents would report changes that aren't there.
  EXPECT_EQ(marshalCanonical(again.value()), once);
}

}  // namespace
}  // namespace zt
