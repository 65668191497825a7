#pragma once

// The records' JSON forms, described once per record: a table of members,
// each with its key and its rules for writing an empty value and for what
// it accepts (JsonMembers, DRIVER_JSON_BY_MEMBERS). Decoding follows the
// platform's loose reading of documents: an absent or null key leaves the
// field as it is; a present key of the wrong type is an error (DecodeError,
// caught by Decode in decode.h).

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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
    } else if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() &&
               v.get<double>() >= static_cast<double>(std::numeric_limits<T>::min()) &&
               v.get<double>() < static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
      // Documents copied through JSON carry whole numbers as doubles; one
      // beyond the integer's range is refused (converting it is undefined).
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

// How a member is written.
enum class Emit {
  kAlways,     // always; an absent optional as null
  kOmitEmpty,  // left out when empty: "", false, 0, absent, null, {} or []
  kOmitNull,   // left out only when absent or null
};
// What a member accepts when read (absent keys always leave it as it is).
enum class Take {
  kAny,      // null leaves it; otherwise a value of its type
  kObject,   // a JSON member that must hold an object (null leaves it)
  kNotNull,  // null is an error
};

template <class R, class M>
struct Member {
  const char* key;
  M R::*field;
  Emit emit;
  Take take;
};

// One line of a record's description.
template <class R, class M>
constexpr Member<R, M> Field(const char* key, M R::*field, Emit emit = Emit::kAlways,
                             Take take = Take::kAny) {
  return {key, field, emit, take};
}

// Specialised per record: `static constexpr const char* kName` (for errors)
// and `static constexpr auto kList = std::make_tuple(Field(...), ...)`.
template <class R>
struct JsonMembers;

template <class T>
constexpr const char* TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return IsEmptyValue(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    // A present record is never empty; present texts, lists and documents
    // are empty as themselves.
    using Inner = typename T::value_type;
    if constexpr (std::is_same_v<Inner, nlohmann::json> || std::is_same_v<Inner, std::string> ||
                  IsVector<Inner>::value) {
      return Empty(*v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class T>
bool IsNull(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v || IsNull(*v);
  } else {
    return false;
  }
}

template <class T>
concept Described = requires {
  JsonMembers<T>::kList;
};

template <class J, class R>
void WriteMembers(J& j, const R& v);

// The value in the JSON type J: nlohmann::json, or ordered_json where member
// order is part of the document (nested records then need a description in
// the same file).
template <class J, class T>
J ToValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? ToValue<J>(*v) : J(nullptr);
  } else if constexpr (std::is_same_v<J, nlohmann::json>) {
    return J(v);  // records through their to_json, the same in every file
  } else if constexpr (Described<T>) {
    J j;
    WriteMembers(j, v);
    return j;
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<std::string>>) {
    J list = J::array();
    for (const auto& e : v) list.push_back(ToValue<J>(e));
    return list;
  } else {
    return J(v);
  }
}

template <class J, class R, class M>
void WriteMember(J& j, const R& v, const Member<R, M>& m) {
  const M& value = v.*m.field;
  if (m.emit == Emit::kOmitEmpty && Empty(value)) return;
  if (m.emit == Emit::kOmitNull && IsNull(value)) return;
  j[m.key] = ToValue<J>(value);
}

template <class R, class M>
void ReadMember(const nlohmann::json& j, R& v, const Member<R, M>& m) {
  auto it = j.find(m.key);
  if (it == j.end()) return;
  M& out = v.*m.field;
  if (it->is_null()) {
    if (m.take == Take::kNotNull) {
      if constexpr (IsOptional<M>::value) {
        Fail(m.key, TypeName<typename M::value_type>(), *it);
      } else {
        Fail(m.key, TypeName<M>(), *it);
      }
    }
    return;
  }
  if constexpr (std::is_same_v<M, nlohmann::json> ||
                std::is_same_v<M, std::optional<nlohmann::json>>) {
    if (m.take == Take::kObject && !it->is_object()) Fail(m.key, "object", *it);
  }
  ReadValue(*it, out, m.key);
}

// Writes the members in the order of the description.
template <class J, class R>
void WriteMembers(J& j, const R& v) {
  j = J::object();
  std::apply([&](const auto&... m) { (WriteMember(j, v, m), ...); }, JsonMembers<R>::kList);
}

template <class R>
void ReadMembers(const nlohmann::json& j, R& v) {
  RequireObject(j, JsonMembers<R>::kName);
  std::apply([&](const auto&... m) { (ReadMember(j, v, m), ...); }, JsonMembers<R>::kList);
}

}  // namespace detail
}  // namespace internal::entity

// to_json and from_json of a record from its JsonMembers description.
#define DRIVER_JSON_BY_MEMBERS(Type)                 \
  void to_json(nlohmann::json& j, const Type& v) {   \
    ::internal::entity::detail::WriteMembers(j, v);  \
  }                                                  \
  void from_json(const nlohmann::json& j, Type& v) { \
    ::internal::entity::detail::ReadMembers(j, v);   \
  }
