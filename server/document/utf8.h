// The UTF-8 check the JSON reader and the writer share: both turn each byte that does not start a valid
// sequence into U+FFFD, as Go does, so they must agree on what valid is.
#pragma once

#include <cstddef>
#include <string_view>

namespace zt {

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the bytes there are not
// one: a stray continuation byte, a cut-off sequence, an overlong form, a surrogate or a code point above
// U+10FFFF.
std::size_t utf8SeqLen(std::string_view s, std::size_t i);

}  // namespace zt
