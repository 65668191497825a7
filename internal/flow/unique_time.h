#pragma once

// Start timestamps of flows: Unix nanoseconds whose part below one
// millisecond is replaced by a per-process number and a counter, so two
// calls in one millisecond of one process never give the same value.

#include <chrono>
#include <cstdint>
#include <string>

namespace internal::flow {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// `now` with its sub-millisecond digits replaced: digits 5 and 6 from the
// right hold this process's number (0..98), the last four a counter.
Nanos UniqueTime(Nanos now);
Nanos UniqueTime();

// RFC 3339 in local time with up to nine fractional digits (trailing zeros
// dropped) and the zone offset ("Z" at offset zero).
std::string FormatRFC3339Nano(Nanos t);

}  // namespace internal::flow
