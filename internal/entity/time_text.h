#pragma once

// Times of records: instants read from and written as texts in the server's
// local time zone (the process's TZ).

#include <chrono>
#include <string>
#include <string_view>

#include "service/errors/result.h"

namespace internal::entity {

// Microseconds keep every four-digit year in range (nanoseconds in 64 bits
// would only reach the years 1678 to 2261).
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Reads a time text. The layout is chosen from the text's length and its
// "T"/"Z" markers: "YYYY", "YYYY-MM", "YYYY-MM-DD", or date and time of day
// joined by a space or "T", optionally followed by fractional seconds and a
// zone ("Z" or the text's own last six characters). The zone is matched as a
// literal and never applied: the clock time is taken as local time. A text
// that does not fit its layout exactly fails (status 400, no code; callers
// wrap it with their own code).
service::Result<Time> ParseTimeText(std::string_view text);

// RFC 3339 with whole seconds in the local zone: "Z" for a zero offset,
// otherwise "+hh:mm" / "-hh:mm".
std::string FormatTime(Time t);

// "YYYY-MM-DD HH:MM:SS" in the local zone: the form of time columns in
// database rows and of time operands compared as text.
std::string FormatRowTime(Time t);

}  // namespace internal::entity
