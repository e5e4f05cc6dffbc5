/*
 * Reads typed values out of parsed JSON, returning mismatches as errors instead of throwing.
 * parseBody turns parser exceptions into a Result, expectObject checks the container, and the read
 * functions look up their member and write the output after its type has been accepted, so a
 * failed read leaves the output untouched. The pointers member returns lead into the caller's JSON
 * value and must not outlive it.
 */
#include "service/wiredecode.h"

#include <cctype>
#include <limits>

#include "document/jsonread.h"

namespace zt::wire {
namespace {

using nlohmann::json;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Error mismatch(const json& v, std::string_view key, std::string_view want) {
  return Error::make("json: cannot unmarshal {} into field \"{}\" of type {}", jsonKindName(v), key, want);
}

}  // namespace

Result<json> parseBody(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return Error::make("{}", e.what());
  }
}

Status expectObject(const json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return Status::Ok();
  return Error::make("json: cannot unmarshal {} into {} of type object", jsonKindName(v), what);
}

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) {
    found = &*it;
  } else {
    // Keys iterate in sorted order, so with "OK" and "Ok" present, a lookup of "ok" takes "OK".
    for (const auto& [k, v] : obj.items()) {
      if (equalFold(k, key)) {
        found = &v;
        break;
      }
    }
  }
  // An exact match that is null still wins: {"ok": null, "OK": true} counts as absent.
  return (found && !found->is_null()) ? found : nullptr;
}

Status readString(const json& obj, std::string_view key, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return Status::Ok();
  if (!v->is_string()) return mismatch(*v, key, "string");
  out = v->get<std::string>();
  return Status::Ok();
}

Status readBool(const json& obj, std::string_view key, bool& out) {
  const json* v = member(obj, key);
  if (!v) return Status::Ok();
  if (!v->is_boolean()) return mismatch(*v, key, "bool");
  out = v->get<bool>();
  return Status::Ok();
}

Status readInt(const json& obj, std::string_view key, std::int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return Status::Ok();
  // The parser stores non-negative integers as unsigned, so this branch serves negative ones from
  // a body. Above 9223372036854775807 the value falls through to the mismatch, as does 1.0, a
  // floating-point number.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return Status::Ok();
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return Status::Ok();
  }
  return mismatch(*v, key, "int");
}

Status readStringList(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = member(obj, key);
  if (!v) return Status::Ok();
  if (!v->is_array()) return mismatch(*v, key, "[]string");
  std::vector<std::string> items;
  for (const auto& e : *v) {
    // A null element becomes an empty string, keeping the positions of the others.
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return mismatch(e, key, "string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return Status::Ok();
}

}  // namespace zt::wire
