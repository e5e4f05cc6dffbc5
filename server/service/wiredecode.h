// Typed reads of the remote service's JSON answers with the semantics of a typed decoder: member names
// match case-insensitively (an exact match wins), an absent or null member leaves the field as it was,
// unknown members are ignored, and a value of the wrong type is an error naming the member.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace zt::wire {

// Parses an answer body; the error is the parser's own description.
Result<nlohmann::json> parseBody(const std::string& body);
// The value must be an object or null (null decodes to nothing); anything else is an error.
Status expectObject(const nlohmann::json& v, std::string_view what);
// The member `key` of an object, or nullptr when absent or null.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);

Status readString(const nlohmann::json& obj, std::string_view key, std::string& out);
Status readBool(const nlohmann::json& obj, std::string_view key, bool& out);
Status readInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
Status readStringList(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace zt::wire
