#pragma once

// Reading the connection metadata a driver opens its streams with: four
// entries whose values are the hexadecimal text of UTF-8 bytes.

#include <map>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "internal/model/registry.h"
#include "service/errors/result.h"

namespace internal::grpc {

using ClientMetadata = std::multimap<::grpc::string_ref, ::grpc::string_ref>;

// Decodes hexadecimal text of either letter case. The error's message is the
// decoder's text, e.g. "encoding/hex: odd length hex string".
service::Result<std::string> DecodeHex(std::string_view text);

// Checks and decodes the four entries (keys looked up in lower case, the
// first value of a key counts). On failure returns the call's status.
::grpc::Status ParseMetaData(const ClientMetadata& metadata, model::MetaData* out);

// First value of `key` in the metadata, and whether it was present.
bool FirstValue(const ClientMetadata& metadata, std::string_view key, std::string* value);

}  // namespace internal::grpc
