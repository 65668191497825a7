#pragma once

// Decoding a record from a JSON value without exceptions leaving the call.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/entity/json_fields.h"
#include "service/errors/result.h"
#include "service/json/json.h"

namespace internal::entity {

// Request documents that do not fit their record fail with status 400 and
// code 100020001 (request parsing); the message is the decoder's text.
inline constexpr int kCodeParseRequest = 100020001;

template <class T>
service::Result<T> Decode(const nlohmann::json& value) {
  try {
    T out{};
    from_json(value, out);
    return out;
  } catch (const std::exception& e) {
    return service::New400Response(kCodeParseRequest, "%s", std::string(e.what()));
  }
}

// Parses JSON text first; a syntax error fails the same way.
template <class T>
service::Result<T> DecodeText(std::string_view text) {
  nlohmann::json doc;
  if (std::string err; !service::ParseJSON(text, &doc, &err)) {
    return service::New400Response(kCodeParseRequest, "%s", err);
  }
  return Decode<T>(doc);
}

}  // namespace internal::entity
