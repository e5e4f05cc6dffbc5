// Errors are values in the backend: an Error carries the text shown to the user or logged, and
// optionally the cause it wraps (what Go's %w keeps), so callers can still ask what went wrong below.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zt {

struct Error {
  std::string message;                 // full text, cause included where the format embedded it
  std::shared_ptr<const Error> cause;  // the wrapped error, if any

  // Builds an error whose text is fmt(args...); no cause.
  template <typename... A>
  static Error make(fmt::format_string<A...> f, A&&... a) {
    return Error{fmt::format(f, std::forward<A>(a)...), nullptr};
  }
  // Builds an error whose text embeds `cause`'s message through the last {} of the format, keeping it.
  template <typename... A>
  static Error wrap(const Error& cause, fmt::format_string<A..., const std::string&> f, A&&... a) {
    return Error{fmt::format(f, std::forward<A>(a)..., cause.message), std::make_shared<const Error>(cause)};
  }
  // True when this error or any error it wraps has exactly this message.
  bool is(const std::string& msg) const {
    for (const Error* e = this; e; e = e->cause.get())
      if (e->message == msg) return true;
    return false;
  }
};

// A value or an error. Kept tiny on purpose: ok(), value(), error(), and -> for the value.
template <typename T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}      // NOLINT(google-explicit-constructor): `return value;` builds the result
  Result(Error e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor): `return error;` builds the result
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations that produce nothing.
class Status {
 public:
  Status() = default;
  Status(Error e) : e_(std::move(e)) {}  // NOLINT(google-explicit-constructor): `return error;` builds the status
  static Status Ok() { return {}; }
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

}  // namespace zt
