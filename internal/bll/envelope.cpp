/*
 * Turns the body of a driver's reply into a GrpcResult, or into an error that carries the
 * decoder's text. The whole body is parsed first, then code, error and result are looked up in
 * that order, and the first one of the wrong type ends the decoding. A caller therefore gets a
 * complete envelope or an error, not a half-filled one.
 */
#include "internal/bll/envelope.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "service/json/json.h"

namespace internal::bll {

namespace {

service::ResponseError DecodeError(std::string text) {
  text = service::BoundText(std::move(text));
  service::ResponseError e;
  e.Message = text;
  e.ERR = service::MakeCause(std::move(text));
  return e;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The last match in iteration order wins when no key is exact: of "CODE" and "Code", the sorted
// object yields "Code". The pointer leads into `obj` and is valid only while that lives.
nlohmann::json* Member(nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// Converts in place at every depth. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
void NumbersToDouble(nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) NumbersToDouble(item);
  }
}

std::string TypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

}  // namespace

service::Result<GrpcResult> DecodeGrpcResult(std::string_view body) {
  nlohmann::json doc;
  if (std::string err; !service::ParseJSON(body, &doc, &err)) return DecodeError(std::move(err));
  if (!doc.is_object()) {
    return DecodeError("reply envelope: cannot decode " + TypeName(doc) + " into an object");
  }
  GrpcResult out;
  if (const auto* code = Member(doc, "code"); code && !code->is_null()) {
    bool fits = false;
    if (code->is_number_integer()) {
      const auto n = code->get<int64_t>();
      fits = n >= INT_MIN && n <= INT_MAX;
    } else if (code->is_number_unsigned()) {
      fits = code->get<uint64_t>() <= static_cast<uint64_t>(INT_MAX);
    }
    // "200" and 200.5 are not integers and 99999999999 exceeds INT_MAX, so all three end here.
    if (!fits) {
      return DecodeError("reply envelope: cannot decode " + TypeName(*code) + " " + code->dump() +
                         " into field code of type int");
    }
    out.code = code->get<int>();
    out.has_code = true;
  }
  if (const auto* error = Member(doc, "error"); error && !error->is_null()) {
    if (!error->is_string()) {
      return DecodeError("reply envelope: cannot decode " + TypeName(*error) +
                         " into field error of type string");
    }
    out.error = error->get<std::string>();
  }
  if (auto* result = Member(doc, "result")) {
    // The document is local and not read again, so even a large result is moved, not copied.
    out.result = std::move(*result);
    NumbersToDouble(out.result);
  }
  return out;
}

}  // namespace internal::bll
