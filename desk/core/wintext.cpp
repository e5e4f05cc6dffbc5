// Windows argument quoting (wintext.h): the rules CommandLineToArgvW reads, in plain code.
#include "wintext.h"

namespace desk::os {

std::string quote_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: there each stands for half of itself.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, too.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(' ');
    line += quote_arg(a);
  }
  return line;
}

}  // namespace desk::os
