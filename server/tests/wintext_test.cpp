#include "platform/wintext.h"

#include <gtest/gtest.h>

namespace {

// What CommandLineToArgvW reads back: blanks and tabs split outside quotes; 2n backslashes before a quote
// stand for n and the quote delimits, 2n+1 for n and a literal quote; other backslashes are literal.
TEST(WindowsQuoting, QuotesOnlyWhatTheParserWouldSplitAndEscapesBackslashesBeforeQuotes) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(")", R"("\"")"},
      {R"(C:\Program Files\WireGuard\)", R"("C:\Program Files\WireGuard\\")"},
      {R"(C:\Windows\system32\route.exe)", R"(C:\Windows\system32\route.exe)"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(trailing\\)", R"(trailing\\)"},
      {"line\nbreak", "line\nbreak"},
      {"以太网 2", R"("以太网 2")"},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::quoteArg(c.arg), c.quoted) << c.arg;
}

}  // namespace
