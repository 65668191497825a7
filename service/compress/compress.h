#pragma once

// gzip and zlib streams in memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/result.h"

namespace service::compress {

// `in` as one gzip member at best compression; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view in);

// Inflates a gzip or zlib stream (told apart by its header). Fails on a
// corrupt or truncated stream, and when the output would pass `limit` bytes.
// The stream is first inflated without keeping the output, to learn its
// size; `reserve`, when given, is then asked for that many bytes, and its
// error is returned as it is.
Result<std::string> Inflate(std::string_view in, size_t limit,
                            const std::function<Status(size_t)>& reserve = nullptr);

}  // namespace service::compress
