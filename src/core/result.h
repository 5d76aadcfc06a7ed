// The core folder: what every layer uses and that knows nothing of the application.
//
// A value or an error, returned by value from every operation that can fail
// on expected grounds. Modelled on std::expected (C++23), kept small.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace korvane {



// Wraps an error so that `return Unexpected{err};` is unambiguous even when
// T and E could convert into each other.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E = AppError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : data_(std::in_place_index<0>, value) {}
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(const E& error) : data_(std::in_place_index<1>, error) {}
  Result(E&& error) : data_(std::in_place_index<1>, std::move(error)) {}
  template <class G>
  Result(Unexpected<G> u) : data_(std::in_place_index<1>, std::move(u.error)) {}
  // Lets a Result<U> convert where U converts to T.
  template <class U,
            class = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>>>
  Result(Result<U, E>&& other)
      : data_(other.has_value() ? Data(std::in_place_index<0>, T(std::move(*other)))
                                : Data(std::in_place_index<1>, std::move(other.error()))) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(data_); }
  const T& value() const& { assert(has_value()); return std::get<0>(data_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(data_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  using Data = std::variant<T, E>;
  Data data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(const E& error) : error_(error) {}
  Result(E&& error) : error_(std::move(error)) {}
  template <class G>
  Result(Unexpected<G> u) : error_(std::move(u.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace korvane

// Propagates the error of a Result-returning expression, or yields its value.
// Uses a GNU statement expression (g++ and clang both take it).
#define KV_TRY(expr)                                  \
  ({                                                  \
    auto&& kv_try_result_ = (expr);                   \
    if (!kv_try_result_.has_value())                  \
      return ::korvane::Unexpected{std::move(kv_try_result_).error()}; \
    std::move(kv_try_result_).value();                \
  })

// Propagates the error of a Result<void>-returning expression.
#define KV_CHECK(expr)                                \
  do {                                                \
    auto&& kv_check_result_ = (expr);                 \
    if (!kv_check_result_.has_value())                \
      return ::korvane::Unexpected{std::move(kv_check_result_).error()}; \
  } while (0)
