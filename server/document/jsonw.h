// The canonical JSON writer shared by the engine document, the control API answers and the engine
// fingerprint: compact, object keys in byte order at every depth, Go-style escapes (\u003c \u003e
// \u0026 \u2028 \u2029), invalid UTF-8 replaced by U+FFFD, floating-point numbers in shortest
// round-trip form, integers plain.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zt {

std::string marshalCanonical(const nlohmann::json& doc);

}  // namespace zt
