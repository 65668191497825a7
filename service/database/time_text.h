#pragma once

// Local-time texts: the one rule by which time texts are read, and the
// 19-character form in which times are stored and compared.

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace service::database {

// Whole seconds: every year a time text can name stays representable.
using TimePoint = std::chrono::sys_seconds;
// Source of "now"; injectable so that time ranges can be tested.
using NowFunc = std::function<TimePoint()>;

// Reads a time text in the server's local zone. The layout follows the text's
// length: "YYYY", "YYYY-MM", "YYYY-MM-DD", or a date and time of day joined by
// a blank or "T", optionally followed by fractional seconds and a zone suffix
// ("Z" or a six-character offset). The zone suffix is not applied: the clock
// time is always taken as local time. Returns nothing when the text does not
// fit its layout.
std::optional<TimePoint> ParseTimeText(std::string_view text);
// The same reading with the fractional seconds kept to the microsecond
// (digits past the sixth are read and dropped).
std::optional<std::chrono::sys_time<std::chrono::microseconds>> ParseTimeTextMicros(
    std::string_view text);
// Whether the text has the layout of a time text but names no time: a month
// 13, a 30 February, an hour 24, a second 60 ("2024-13-45 99:99:99").
bool ImpossibleTimeText(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" in the server's local zone.
std::string FormatLocal19(TimePoint t);
// The 19-character text one second after `text` on the calendar, without a
// zone: the smallest text that orders after every fraction of `text`'s
// second. Nothing when `text` is not in that form or is the last second of
// year 9999.
std::optional<std::string> NextSecond19(std::string_view text);

// Broken-down local time of `t` (tm_isdst -1, ready for mktime).
std::tm ToLocalTm(TimePoint t);
// mktime of a possibly overflowing broken-down local time (31 February
// becomes 2 or 3 March).
TimePoint FromLocalTm(std::tm tm);

}  // namespace service::database
