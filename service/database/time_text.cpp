// Time texts (time_text.h): the layouts read by length, validated field by
// field, and the 19-character local form.

#include "service/database/time_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace service::database {
namespace {

// Reads exactly `n` digits at `pos`. A range past the end of the text counts as a failure, so
// callers may ask without checking the length first, and `out` is written only on success. The
// callers ask for 2 or 4 digits, far from overflowing an int.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // isdigit is undefined for negative values, which bytes above 127 become where char is signed;
    // hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; Possible checks the month before it calls this.
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The fields of a text in the layout its length chooses, before their
// values are checked.
struct Fields {
  // Month and day start at 1 so that a shorter text means the start of its period: "2024" reads as
  // 1 January, midnight.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t micros = 0;
};

// Checks the layout only: "2024-13" is read with month 13, which lets ImpossibleTimeText tell it
// from a text with no layout at all.
std::optional<Fields> ReadFields(std::string_view s) {
  const size_t n = s.size();
  Fields f;
  if (!Digits(s, 0, 4, &f.year)) return std::nullopt;
  if (n == 4) return f;
  if (n == 7) {
    if (s[4] != '-' || !Digits(s, 5, 2, &f.month)) return std::nullopt;
    return f;
  }
  // The length is tested first so that the indexing behind it stays inside the text; lengths 5, 6,
  // 8 and 9 end here.
  if (n < 10 || s[4] != '-' || s[7] != '-' || !Digits(s, 5, 2, &f.month) ||
      !Digits(s, 8, 2, &f.day)) {
    return std::nullopt;
  }
  if (n == 10) return f;
  const bool has_t = s.find('T') != std::string_view::npos;
  const bool has_z = s.find('Z') != std::string_view::npos;
  if (n < 19 || s[10] != (has_t ? 'T' : ' ') || !Digits(s, 11, 2, &f.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &f.minute) || s[16] != ':' || !Digits(s, 17, 2, &f.second)) {
    return std::nullopt;
  }
  // What follows the seconds: fractional digits and the literal suffix
  // taken over from the text itself.
  size_t suffix = has_z ? 1 : 6;
  size_t fraction_from = 0;
  size_t fraction_len = 0;
  // Without "Z", 25 characters are 19 plus a six-character offset, and from 27 on a point and n -
  // 26 digits stand between. With "Z" it is 20, or from 22 on n - 21 digits:
  // "2024-03-05T10:20:30.123Z" has 24 characters, so 3 digits.
  if (!has_z && n == 25) {
  } else if (!has_z && n >= 27) {
    fraction_from = 20;
    fraction_len = n - 26;
  } else if (has_z && n == 20) {
  } else if (has_z && n >= 22) {
    fraction_from = 20;
    fraction_len = n - 21;
  } else {
    suffix = 0;
    if (n != 19) return std::nullopt;
  }
  if (fraction_len > 0) {
    if (s[19] != '.') return std::nullopt;
    for (size_t i = 0; i < fraction_len; ++i) {
      const char c = s[fraction_from + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      if (i < 6) f.micros = f.micros * 10 + (c - '0');
    }
    // Scales a short fraction to microseconds: ".123" gives 123, then 123000.
    for (size_t i = fraction_len; i < 6; ++i) f.micros *= 10;
  }
  if (has_z && suffix == 1 && s[n - 1] != 'Z') return std::nullopt;
  return f;
}

// The order matters: the month is known to be valid before DaysIn uses it.
bool Possible(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysIn(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

}  // namespace

std::optional<TimePoint> ParseTimeText(std::string_view text) {
  auto t = ParseTimeTextMicros(text);
  if (!t) return std::nullopt;
  // Floor and not truncation, because times before 1970 are negative: half a second before the
  // epoch belongs to second -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(*t);
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> ParseTimeTextMicros(
    std::string_view s) {
  std::optional<Fields> f = ReadFields(s);
  if (!f || !Possible(*f)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = f->year - 1900;
  tm.tm_mon = f->month - 1;
  tm.tm_mday = f->day;
  tm.tm_hour = f->hour;
  tm.tm_min = f->minute;
  tm.tm_sec = f->second;
  tm.tm_isdst = -1;
  // std::tm holds whole seconds, so the fraction is added after the conversion.
  return FromLocalTm(tm) + std::chrono::microseconds(f->micros);
}

bool ImpossibleTimeText(std::string_view text) {
  std::optional<Fields> f = ReadFields(text);
  return f && !Possible(*f);
}

std::tm ToLocalTm(TimePoint t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) tm = std::tm{};
  tm.tm_isdst = -1;
  return tm;
}

// Takes a copy because mktime normalizes its argument in place; tm_isdst -1 leaves it to mktime
// whether daylight saving applies.
TimePoint FromLocalTm(std::tm tm) {
  tm.tm_isdst = -1;
  return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

std::string FormatLocal19(TimePoint t) {
  std::tm tm = ToLocalTm(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::string> NextSecond19(std::string_view text) {
  int y, mo, d, h, mi, sec;
  char tail;
  if (text.size() != 19) return std::nullopt;
  // sscanf needs a terminating null, which a string_view does not promise.
  const std::string s(text);
  // Exactly 6 means that the numbers were read and nothing followed, as a further character would
  // fill `tail` and give 7.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6) {
    return std::nullopt;
  }
  // Calendar arithmetic, not zone arithmetic: the texts compare as civil
  // times, so a DST gap or overlap must not move the successor.
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // `sec + 1` may be 60; the sum carries it on, so "2024-12-31 23:59:59" becomes "2025-01-01
  // 00:00:00".
  const sys_seconds next = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec + 1);
  const sys_days day_of = floor<days>(next);
  const year_month_day nd(day_of);
  // Year 10000 would need a 20th character and break the order of the texts.
  if (nd.year() > year{9999}) return std::nullopt;
  const hh_mm_ss<seconds> tod(next - day_of);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(nd.year()),
                static_cast<unsigned>(nd.month()), static_cast<unsigned>(nd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return std::string(buf);
}

}  // namespace service::database
