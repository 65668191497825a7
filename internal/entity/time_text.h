#pragma once

// Times of records: instants read from and written as texts in the server's
// local time zone (the process's TZ).

#include <chrono>
#include <string>
#include <string_view>

#include "service/errors/result.h"

namespace internal::entity {

using Time = std::chrono::system_clock::time_point;

// Reads a time text. The layout is chosen from the text's length and its
// "T"/"Z" markers: "YYYY", "YYYY-MM", "YYYY-MM-DD", or date and time of day
// joined by a space or "T", optionally followed by fractional seconds and a
// zone ("Z" or the text's own last six characters). The zone is matched as a
// literal and never applied: the clock time is taken as local time. A text
// that does not fit its layout exactly, or names a time outside the years
// that Time holds (about 1678 to 2261), fails (status 400, no code; callers
// wrap it with their own code).
service::Result<Time> ParseTimeText(std::string_view text);

// RFC 3339 with whole seconds in the local zone: "Z" for a zero offset,
// otherwise "+hh:mm" / "-hh:mm".
std::string FormatTime(Time t);

// "YYYY-MM-DD HH:MM:SS" in the local zone: the form of time columns in
// database rows and of time operands compared as text.
std::string FormatRowTime(Time t);

}  // namespace internal::entity
