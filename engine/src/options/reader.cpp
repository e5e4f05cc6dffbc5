/*
 * Reads the members of one JSON object strictly and with error paths. Each read records the
 * member's name and writes the output only for a present value; the first error is kept and later
 * ones are ignored. Callers can therefore read on without testing each step and call Finish once
 * at the end. Finish also refuses the members that no read has named.
 */
#include "options/reader.h"

#include <cmath>
#include <limits>

namespace corvex {

// The top level has an empty path, so "log" stays "log", while "log" and "level" give "log.level".
std::string JoinPath(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string IndexPath(const std::string& parent, size_t i) { return parent + "[" + std::to_string(i) + "]"; }

ObjectReader::ObjectReader(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {
  // An empty key reports the object's own path. Later reads then find every member absent.
  if (!obj_.is_object()) Fail("", "expected object");
}

void ObjectReader::FailPath(const std::string& full_path, const std::string& what) {
  // Only the first error is stored. An empty path passes on a nested reader's message, which has
  // its path already.
  if (!error_) error_ = Error{full_path.empty() ? what : full_path + ": " + what};
}

void ObjectReader::Fail(const std::string& key, const std::string& what) {
  FailPath(key.empty() ? path_ : JoinPath(path_, key), what);
}

const json* ObjectReader::Member(const char* key) {
  // Recorded before the lookup, so an absent or null member is known too. Null is treated like
  // absent, and the default stays.
  known_.insert(key);
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::Str(const char* key, std::string* out) {
  if (const json* v = Member(key)) {
    if (v->is_string())
      *out = v->get<std::string>();
    else
      Fail(key, "expected string");
  }
}

void ObjectReader::Bool(const char* key, bool* out) {
  if (const json* v = Member(key)) {
    if (v->is_boolean())
      *out = v->get<bool>();
    else
      Fail(key, "expected boolean");
  }
}

void ObjectReader::OptBool(const char* key, std::optional<bool>* out) {
  bool b = false;
  if (obj_.is_object() && obj_.contains(key) && !obj_[key].is_null()) {
    Bool(key, &b);
    *out = b;
  } else {
    // Bool records the name in the other branch; here it must be done by hand, or an explicit null
    // would be refused as unknown. The output stays unset, which keeps "not given" apart from
    // false.
    known_.insert(key);
  }
}

namespace {
// Integers may arrive as doubles when a writer keeps every number as a double; integral ones count.
std::optional<uint64_t> AsUnsigned(const json& v) {
  // Tested first because is_number_integer is true for unsigned values as well, and large ones
  // would not fit int64_t.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    return i < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(i));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 80.0 gives 80, while 80.5 and -1.0 are refused. The bound keeps the cast within range.
    if (d >= 0 && d <= 4294967295.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}
}  // namespace

void ObjectReader::U16(const char* key, uint16_t* out) {
  if (const json* v = Member(key)) {
    auto u = AsUnsigned(*v);
    // A negative number has no unsigned form and ends here: -1 gives "expected integer", 70000
    // gives "out of range". Both leave the output as it was.
    if (!v->is_number() || !u) return Fail(key, "expected integer");
    if (*u > 65535) return Fail(key, "out of range (0-65535)");
    *out = static_cast<uint16_t>(*u);
  }
}

void ObjectReader::U32(const char* key, uint32_t* out) {
  if (const json* v = Member(key)) {
    auto u = AsUnsigned(*v);
    if (!v->is_number() || !u) return Fail(key, "expected integer");
    if (*u > std::numeric_limits<uint32_t>::max()) return Fail(key, "out of range");
    *out = static_cast<uint32_t>(*u);
  }
}

void ObjectReader::StrList(const char* key, std::vector<std::string>* out) {
  const json* v = Member(key);
  if (!v) return;
  // A lone string counts as a list of one. Values are added to what the list already holds.
  if (v->is_string()) {
    out->push_back(v->get<std::string>());
    return;
  }
  if (!v->is_array()) return Fail(key, "expected string or array of strings");
  for (size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_string()) return FailPath(IndexPath(JoinPath(path_, key), i), "expected string");
    out->push_back((*v)[i].get<std::string>());
  }
}

void ObjectReader::Object(const char* key, const std::function<void(const json&, const std::string&)>& fn) {
  if (const json* v = Member(key)) {
    if (!v->is_object()) return Fail(key, "expected object");
    fn(*v, JoinPath(path_, key));
  }
}

void ObjectReader::Array(const char* key, const std::function<void(const json&, const std::string&)>& fn) {
  const json* v = Member(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, "expected array");
  std::string base = JoinPath(path_, key);
  // The loop watches this reader's error only, so a callback with its own reader must pass
  // failures on to stop it.
  for (size_t i = 0; i < v->size() && !failed(); ++i) fn((*v)[i], IndexPath(base, i));
}

Status ObjectReader::Finish() {
  // Unknown members are looked for only when nothing else failed, so a wrong value is reported
  // first.
  if (!error_ && obj_.is_object()) {
    for (auto it = obj_.begin(); it != obj_.end(); ++it)
      if (!known_.count(it.key())) {
        Fail(it.key(), "unknown field");
        break;
      }
  }
  if (error_) return *error_;
  return {};
}

}  // namespace corvex
