#pragma once

// The time of something a driver reported: its milliseconds since the Unix
// epoch, or the time of arrival when it gave none.

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/entity/time_text.h"

namespace internal::bll {

// Absent, not above 0, or beyond what a time text can name (a hostile value
// must not overflow the microsecond clock): now.
inline entity::Time ReportedTime(const std::optional<int64_t>& ms) {
  // 9999-12-31 23:59:59.999 UTC.
  constexpr int64_t kMaxMillis = 253402300799999;
  if (ms && *ms > 0 && *ms <= kMaxMillis) return entity::Time(std::chrono::milliseconds(*ms));
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace internal::bll
