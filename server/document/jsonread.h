// Reader for JSON that comes from outside (the engine template, the dump inputs): strict RFC 8259 syntax
// read with the generic-tree semantics of Go's encoding/json, so that a document read here and written by
// marshalCanonical gives the same bytes as the other implementation it is compared with:
//   - every number becomes a double (2080 and 2080.0 both print as 2080); a number out of double range is
//     an error;
//   - bytes that are not valid UTF-8 inside strings, and lone surrogate escapes, become U+FFFD;
//   - of duplicate keys in one object the last one counts;
//   - no byte-order mark is skipped, nothing but white space may follow the value;
//   - nesting deeper than kJsonMaxDepth is refused. Go allows 10000 levels, but every tree walk here (the
//     writer, nlohmann's copy and compare) recurses, and a thread's stack can be as small as 1 MiB; no
//     engine document comes anywhere near this depth.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "error.h"

namespace zt {

constexpr int kJsonMaxDepth = 512;

// Parses one JSON text into a tree; the error message says what is wrong and where.
Result<nlohmann::json> parseJson(std::string_view text);

// For decoding records: the member of `obj` named `name`, matched as a typed Go decoder matches struct
// fields (an exact match wins, else a case-insensitive one); null when there is none or obj is no object.
const nlohmann::json* findMemberFold(const nlohmann::json& obj, std::string_view name);
// The kind of a value as decoder errors name it: "object", "array", "string", "number", "bool", "null".
const char* jsonKindName(const nlohmann::json& v);

}  // namespace zt
