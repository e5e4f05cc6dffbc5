// One request and one answer of the API as plain values: what the handler, the guard and the dashboard's
// file server read and write. The sessions convert them from and to the wire, so nothing that decides
// an answer depends on the HTTP library or on a socket.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::clashapi {

enum class Method { kGet, kHead, kPost, kPut, kPatch, kDelete, kOptions, kOther };

// ASCII only, as header names and the tokens compared here are.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Header fields in the order they came or were set; names compare without regard to case.
class ApiHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field called `name`, or nullptr.
  const std::string* Find(std::string_view name) const {
    for (const auto& [n, v] : fields_)
      if (EqualsIgnoringCase(n, name)) return &v;
    return nullptr;
  }
  // Replaces every field called `name` with this one.
  void Set(std::string_view name, std::string value) {
    std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoringCase(f.first, name); });
    fields_.emplace_back(std::string(name), std::move(value));
  }
  // Appends a field and keeps earlier ones of the same name, as they came from the wire.
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct ApiRequest {
  Method method = Method::kGet;
  std::string target;     // as sent: "/proxies/a%20b/delay?timeout=5000&url=..."
  unsigned version = 11;  // HTTP/1.x as 10 or 11
  ApiHeaders headers;
  std::string body;
};

struct ApiResponse {
  unsigned status = 200;
  // Content-Length is set here only when it differs from the body's size (an answer to HEAD); the
  // session frames every other answer by its body.
  ApiHeaders headers;
  std::string body;
};

}  // namespace corvex::clashapi
