#pragma once

// Helpers for the records' JSON encoders and decoders. Decoding follows the
// platform's loose reading of documents: an absent or null key leaves the
// field as it is; a present key of the wrong type is an error (DecodeError,
// caught by Decode in decode.h).

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace internal::entity {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

[[noreturn]] inline void Fail(std::string_view key, std::string_view want,
                              const nlohmann::json& got) {
  throw DecodeError("json: cannot read " + std::string(got.type_name()) + " into " +
                    std::string(want) + " field \"" + std::string(key) + "\"");
}

inline void RequireObject(const nlohmann::json& j, std::string_view record) {
  if (!j.is_object()) Fail(record, "object", j);
}

template <class T>
void ReadValue(const nlohmann::json& v, T& out, std::string_view key) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) Fail(key, "text", v);
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) Fail(key, "boolean", v);
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer()) {
      out = v.get<T>();
    } else if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>()) {
      // Documents copied through JSON carry whole numbers as doubles.
      out = static_cast<T>(v.get<double>());
    } else {
      Fail(key, "integer", v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) Fail(key, "number", v);
    out = v.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      ReadValue(v, inner, key);
      out = std::move(inner);
    }
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) Fail(key, "array", v);
    T list;
    list.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      ReadValue(e, item, key);
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else {
    from_json(v, out);  // a record type: found by argument-dependent lookup
  }
}

// Reads j[key] into out unless the key is absent or null.
template <class T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  ReadValue(*it, out, key);
}

// Reads an object-valued key (absent or null: nullopt).
inline void ReadObject(const nlohmann::json& j, const char* key,
                       std::optional<nlohmann::json>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) Fail(key, "object", *it);
  out = *it;
}

template <class J>
void PutNonEmpty(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <class J, class T>
void PutPresent(J& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Objects and arrays count as empty without members; null is empty.
inline bool IsEmptyValue(const nlohmann::json& v) {
  return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

}  // namespace detail
}  // namespace internal::entity
