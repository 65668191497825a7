#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "service/errors/errors.h"

namespace service {

// A value or a ResponseError. Accessing the wrong alternative is a bug and aborts.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(ResponseError err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const ResponseError& error() const& { return std::get<1>(v_); }
  ResponseError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ResponseError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ResponseError err) : err_(std::move(err)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const ResponseError& error() const& { return *err_; }
  ResponseError&& error() && { return std::move(*err_); }

 private:
  std::optional<ResponseError> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace service
