// Strict reader of one JSON object: every member read is marked known; Finish() refuses the rest.
// The first error wins and carries the member's full path ("inbounds[1].listen_port: expected integer").
#pragma once

#include <corvex/error.h>
#include <corvex/options.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvex {

using json = nlohmann::json;

// "a.b" joined, or "b" when the parent path is empty; Index gives "a[3]".
std::string JoinPath(const std::string& parent, const std::string& key);
std::string IndexPath(const std::string& parent, size_t i);

class ObjectReader {
 public:
  // `obj` must outlive the reader. A non-object records "<path>: expected object".
  ObjectReader(const json& obj, std::string path);

  void Str(const char* key, std::string* out);
  void Bool(const char* key, bool* out);
  void OptBool(const char* key, std::optional<bool>* out);
  void U16(const char* key, uint16_t* out);
  void U32(const char* key, uint32_t* out);
  // A string or an array of strings ("listable").
  void StrList(const char* key, std::vector<std::string>* out);
  // An object member handed to `fn` with its path; absent members are skipped.
  void Object(const char* key, const std::function<void(const json&, const std::string&)>& fn);
  // An array member: fn(element, element path) for each element.
  void Array(const char* key, const std::function<void(const json&, const std::string&)>& fn);
  // Marks a key as known without reading it.
  void Skip(const char* key) { known_.insert(key); }

  // Records an error at `key` (or at the object itself when key is empty) unless one is recorded.
  void Fail(const std::string& key, const std::string& what);
  void FailPath(const std::string& full_path, const std::string& what);
  bool failed() const { return error_.has_value(); }
  const std::string& path() const { return path_; }
  // Unknown members are refused here; returns the first error.
  Status Finish();

 private:
  const json* Member(const char* key);
  const json& obj_;
  std::string path_;
  std::set<std::string> known_;
  std::optional<Error> error_;
};

}  // namespace corvex
