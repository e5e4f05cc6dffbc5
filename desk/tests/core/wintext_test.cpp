#include "wintext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// How CommandLineToArgvW splits the arguments after the program name: blanks and tabs separate outside
// quotes; 2n backslashes before a quote are n and the quote toggles quoting, 2n+1 are n and a literal
// quote; other backslashes are literal; "" inside quotes is a literal quote and ends the quoted part.
std::vector<std::string> split_like_windows(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
          quoted = false;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsQuoting, QuotesOnlyWhatTheParserWouldSplitAndEscapesBackslashesBeforeQuotes) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"trailing\\\\", "trailing\\\\"},
      {"line\nbreak", "line\nbreak"},
      {"以太网 2", "\"以太网 2\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desk::os::quote_arg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(split_like_windows(desk::os::quote_arg(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
  }
}

TEST(WindowsQuoting, CommandLineSplitsBackIntoTheSameArguments) {
  const std::vector<std::string> argv = {"C:\\Windows\\System32\\netsh.exe", "", "a b", "x\\\"y", "end\\ ", "\\\\"};
  EXPECT_EQ(split_like_windows(desk::os::command_line(argv)), argv);
  EXPECT_EQ(desk::os::command_line({}), "");
}

}  // namespace
