#pragma once
// Errors as values: a small expected-like type. Every operation that can fail
// returns Result<T, E>, and the error carries the program's fixed text.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/support/invariant.hpp"

namespace lumivane {

/// The error side of a Result, spelled `Err{value}` or `err(value)` at the return.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  requires std::is_constructible_v<E, E2> Result(Err<E2> e)
      : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  /// The value; asking a failed result for it is a programming error.
  T& value() & { return std::get<0>(checked()); }
  const T& value() const& { return std::get<0>(checked()); }
  T&& value() && { return std::get<0>(std::move(checked())); }

  /// The error; asking a successful result for it is a programming error.
  E& error() & { return std::get<1>(checked_error()); }
  const E& error() const& { return std::get<1>(checked_error()); }
  E&& error() && { return std::get<1>(std::move(checked_error())); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, E>& checked() {
    if (!ok()) throw InvariantError("result holds an error, not a value");
    return v_;
  }
  const std::variant<T, E>& checked() const {
    if (!ok()) throw InvariantError("result holds an error, not a value");
    return v_;
  }
  std::variant<T, E>& checked_error() {
    if (ok()) throw InvariantError("result holds a value, not an error");
    return v_;
  }
  const std::variant<T, E>& checked_error() const {
    if (ok()) throw InvariantError("result holds a value, not an error");
    return v_;
  }

  std::variant<T, E> v_;
};

/// Success without a value.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using error_type = E;

  Result(Ok) {}
  template <class E2>
  requires std::is_constructible_v<E, E2> Result(Err<E2> e) : error_(E(std::move(e.error))) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  const E& error() const& {
    if (ok()) throw InvariantError("result holds a value, not an error");
    return *error_;
  }
  E&& error() && {
    if (ok()) throw InvariantError("result holds a value, not an error");
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace lumivane
