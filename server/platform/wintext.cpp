// Windows argument quoting (wintext.h): the rules CommandLineToArgvW reads, in plain code.
#include "platform/wintext.h"

namespace zt {

std::string quoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string q = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: there each stands for half of itself.
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q.push_back(c);
  }
  // Before the closing quote, too.
  q.append(slashes * 2, '\\');
  q.push_back('"');
  return q;
}

}  // namespace zt
