#pragma once

// The "time" entry of a record listing's filter: its text operands are
// 19-character local times ("YYYY-MM-DD HH:MM:SS") and become time operands
// before the filter reaches SQL, so other shapes are refused instead of
// being compared as text.

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace internal::store {

// Rewrites the text operands of `filter["time"]` when it is an object. A text
// that is not a 19-character time fails (status 400, no code; callers wrap it
// with their own code) and leaves the filter partly rewritten.
service::Status ReadTimeFilter(nlohmann::json& filter);

}  // namespace internal::store
