// The engine's failures are values: an Error is a message; Result<T> is a value or an Error; Status is
// success or an Error. Nothing the engine exposes throws.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvex {

struct Error {
  std::string message;

  template <typename... A>
  static Error Make(fmt::format_string<A...> f, A&&... a) {
    return Error{fmt::format(f, std::forward<A>(a)...)};
  }
  // Prefixes the message with a path segment: "listen_port: expected integer" -> "inbounds[1].listen_port: ...".
  Error At(const std::string& path) const { return Error{path.empty() ? message : path + "." + message}; }
};

// A value or an error: ok(), value(), error(), and -> for the value.
template <typename T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}      // NOLINT(google-explicit-constructor): `return value;` builds the result
  Result(Error e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor): `return error;` builds the result
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T&& take() { return std::move(std::get<0>(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations that produce nothing.
class Status {
 public:
  Status() = default;
  Status(Error e) : e_(std::move(e)) {}  // NOLINT(google-explicit-constructor): `return error;` builds the status
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }
  // The message, or "" on success.
  std::string message() const { return e_ ? e_->message : std::string(); }

 private:
  std::optional<Error> e_;
};

}  // namespace corvex
