#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "service/errors/errors.h"

namespace service {

namespace detail {
// Writes "Result: <what>" (and the held error's text when given) to stderr
// and aborts. Out of line and cold so that the checks cost one compare and a
// not-taken branch on the path that is right.
[[noreturn, gnu::cold]] void WrongResultAccess(const char* what, const ResponseError* held);
}  // namespace detail

// A value or a ResponseError. Accessing the wrong alternative is a bug and
// aborts with a message, in every build type.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  Result(ResponseError err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    Expect(0, "value() on an error");
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    Expect(0, "value() on an error");
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    Expect(0, "value() on an error");
    return std::move(*std::get_if<0>(&v_));
  }
  T* operator->() {
    Expect(0, "operator-> on an error");
    return std::get_if<0>(&v_);
  }
  const T* operator->() const {
    Expect(0, "operator-> on an error");
    return std::get_if<0>(&v_);
  }
  T& operator*() & {
    Expect(0, "operator* on an error");
    return *std::get_if<0>(&v_);
  }
  const T& operator*() const& {
    Expect(0, "operator* on an error");
    return *std::get_if<0>(&v_);
  }

  const ResponseError& error() const& {
    Expect(1, "error() on a value");
    return *std::get_if<1>(&v_);
  }
  ResponseError&& error() && {
    Expect(1, "error() on a value");
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  void Expect(std::size_t index, const char* what) const {
    if (v_.index() != index) [[unlikely]] {
      detail::WrongResultAccess(what, std::get_if<1>(&v_));
    }
  }

  std::variant<T, ResponseError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ResponseError err) : err_(std::move(err)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const ResponseError& error() const& {
    if (!err_) [[unlikely]]
      detail::WrongResultAccess("error() on success", nullptr);
    return *err_;
  }
  ResponseError&& error() && {
    if (!err_) [[unlikely]]
      detail::WrongResultAccess("error() on success", nullptr);
    return std::move(*err_);
  }

 private:
  std::optional<ResponseError> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace service
