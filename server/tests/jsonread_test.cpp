// The reader that feeds the canonical writer: values, errors and limits as Go's encoding/json has them,
// each read checked through the writer's bytes.
#include "document/jsonread.h"

#include <gtest/gtest.h>

#include <string>

#include "document/jsonw.h"

namespace zt {
namespace {

// Each text is parsed and then written by marshalCanonical, so the expected column is the writer's
// spelling of the value, not a copy of the input.
TEST(JsonReader, GoDecodingSemantics) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The escapes D83C and DFAE combine as 0x10000 + 0x3C * 0x400 + 0x3AE = U+1F3AE, in UTF-8 F0 9F
  // 8E AE. A surrogate without its partner becomes U+FFFD and reading goes on, so the x and the A
  // behind one survive. The raw U+FFFD for a bad byte shows that the reader replaced it: the
  // writer would have spelled it as an escape.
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
  // Messages are compared whole. A byte outside ASCII is quoted as the code point of the same
  // number, so the first byte of the byte order mark, EF, shows as U+00EF (C3 AF). In "01" the
  // zero is already a complete number, which makes the 1 a character after the value.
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
  // nested(2) gives "[[]]": as many closing brackets as opening ones, so depth is the only thing
  // that can be wrong.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = parseJson(nested(kJsonMaxDepth));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  // The limit is inclusive: kJsonMaxDepth open brackets pass, and the next one is the character
  // the error names.
  auto deep = parseJson(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "invalid character '[' exceeded max depth");
  // A million open brackets: refused quickly, no stack exhaustion.
  EXPECT_FALSE(parseJson(std::string(1000000, '[')).ok());
  // The second brace stands where a key must begin, so this text is bad syntax at any depth.
  EXPECT_FALSE(parseJson(std::string(1000000, '{')).ok());
}

TEST(JsonReader, RoundTripIsStable) {
  const std::string text = R"({"a":[1,2.5,"x<y",{"k":null}],"b":{"c":true,"d":-0.000001},"e":"\u2028","f":1e+300})";
  auto v = parseJson(text);
  ASSERT_TRUE(v.ok()) << v.error().message;
  const std::string once = marshalCanonical(v.value());
  // Only the < changes its spelling. The other values are already in canonical form, and the
  // escape in the raw string is six plain characters that the writer produces again.
  EXPECT_EQ(once, R"({"a":[1,2.5,"x\u003cy",{"k":null}],"b":{"c":true,"d":-0.000001},"e":"\u2028","f":1e+300})");
  auto again = parseJson(once);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(marshalCanonical(again.value()), once);
}

}  // namespace
}  // namespace zt
