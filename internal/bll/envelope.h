#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace internal::bll {

// The reply envelope a driver puts in every stream reply.
struct GrpcResult {
  int code = 0;           // 200 on success; absent or null reads as 0
  bool has_code = false;  // "code" was present and not null
  std::string error;
  // Absent reads as null; numbers become doubles, as callers expect of
  // loosely typed documents.
  nlohmann::json result;
};

// Decodes an envelope. Keys match without regard to letter case (an exact
// match wins). The error's message is the decoder's text.
service::Result<GrpcResult> DecodeGrpcResult(std::string_view body);

}  // namespace internal::bll
