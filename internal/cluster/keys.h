#pragma once

// Ids in the cluster's etcd keys: written as lower-case hex, so that no id a
// driver or a setting gives can reach into another key; read back with the
// driver metadata's decoder.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/grpc/metadata.h"

namespace internal::cluster {

inline std::string LowerHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

inline std::optional<std::string> FromHex(std::string_view s) {
  auto decoded = grpc::DecodeHex(s);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

}  // namespace internal::cluster
