// Result<T>: a value or an Error.
//
// A small stand-in for std::expected<T, Error> that every compiler we build
// with accepts (the fuzzing toolchain's clang cannot compile libstdc++'s
// <expected>). It keeps the std::expected spelling for the parts we use:
//   Result<int> parse(...);   return 42;   return fail(errorf("bad {}", x));
//   if (!r) return fail(r.error().wrap("parse"));   use(*r);
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "packages/core/error.h"

namespace calvex {

// Marks an Error as the failing outcome of a Result.
struct Failure {
  Error error;
};
inline Failure fail(Error e) { return Failure{std::move(e)}; }
inline Failure fail(const ErrorKind& k) { return Failure{Error(k)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}                   // NOLINT
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}             // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Failure> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? value() : T(std::forward<U>(d));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::move(f.error)), failed_(true) {}  // NOLINT
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const { assert(failed_); return err_; }
  void value() const { assert(!failed_); }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace calvex

// Propagates a failure: CALVEX_TRY(r) returns r's error from the enclosing
// function when r failed.
#define CALVEX_TRY(expr)                                   \
  do {                                                     \
    auto&& calvex_try_r_ = (expr);                         \
    if (!calvex_try_r_) return ::calvex::fail(calvex_try_r_.error()); \
  } while (0)
