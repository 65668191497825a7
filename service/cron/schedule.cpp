#include "service/cron/schedule.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <variant>

#include "service/errors/format.h"

namespace service::cron {
namespace {

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kWeekdayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// A schedule with no match needs no longer search than this: every valid
// combination of day, month and weekday recurs within it.
constexpr int kSearchYears = 50;
// Beyond this, local time conversions are no longer reliable.
constexpr int kLastYear = 9999;

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const char* const* names = nullptr;  // names[i] stands for names_base + i
  int name_count = 0;
  int names_base = 0;
  bool question = false;  // "?" allowed (the two day fields)
};

constexpr FieldSpec kSecond{"second", 0, 59};
constexpr FieldSpec kMinute{"minute", 0, 59};
constexpr FieldSpec kHour{"hour", 0, 23};
constexpr FieldSpec kDay{"day-of-month", 1, 31, nullptr, 0, 0, true};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames, 12, 1};
// 7 is accepted for Sunday as well as 0.
constexpr FieldSpec kWeekday{"day-of-week", 0, 7, kWeekdayNames, 7, 0, true};

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<int> Integer(std::string_view text) {
  int value = 0;
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// A number or a name of the field, checked against the field's range; an
// error text otherwise.
std::variant<int, std::string> Value(std::string_view text, const FieldSpec& spec) {
  if (text.empty()) return std::string("missing value");
  std::optional<int> value = Integer(text);
  if (!value) {
    for (int i = 0; i < spec.name_count; ++i) {
      if (EqualsIgnoreCase(text, spec.names[i])) value = spec.names_base + i;
    }
    if (!value) return Sprintf("unknown name or bad number \"%s\"", text);
  }
  if (*value < spec.min || *value > spec.max) {
    return Sprintf("value %d out of range %d-%d", *value, spec.min, spec.max);
  }
  return *value;
}

// Sets the bits of `field` for lists of values, ranges and steps; returns an
// error text or nothing.
template <size_t N>
std::optional<std::string> ParseField(std::string_view field, const FieldSpec& spec,
                                      std::bitset<N>& bits) {
  for (std::string_view item : Split(field, ',')) {
    if (item.empty()) return std::string("empty list item");
    std::vector<std::string_view> range_step = Split(item, '/');
    if (range_step.size() > 2) return Sprintf("more than one step in \"%s\"", item);
    std::string_view range = range_step[0];
    int lo = 0;
    int hi = 0;
    if (range == "*" || range == "?") {
      if (range == "?" && !spec.question) return std::string("\"?\" is only for day fields");
      lo = spec.min;
      hi = spec.max;
    } else {
      std::vector<std::string_view> ends = Split(range, '-');
      if (ends.size() > 2) return Sprintf("bad range \"%s\"", range);
      auto first = Value(ends[0], spec);
      if (auto* err = std::get_if<std::string>(&first)) return *err;
      lo = hi = std::get<int>(first);
      if (ends.size() == 2) {
        auto last = Value(ends[1], spec);
        if (auto* err = std::get_if<std::string>(&last)) return *err;
        hi = std::get<int>(last);
        if (lo > hi) return Sprintf("range \"%s\" starts after it ends", range);
      } else if (range_step.size() == 2) {
        hi = spec.max;  // "start/step" runs to the end of the field
      }
    }
    int step = 1;
    if (range_step.size() == 2) {
      std::optional<int> parsed = Integer(range_step[1]);
      if (!parsed || *parsed == 0) {
        return Sprintf("step \"%s\" is not a positive integer", range_step[1]);
      }
      step = *parsed;
    }
    for (int v = lo; v <= hi; v += step) {
      bits.set(static_cast<size_t>(v));
      if (hi - v < step) break;  // no overflow near INT_MAX
    }
  }
  return std::nullopt;
}

// "*" or "?", any year; otherwise years and year ranges joined by ",".
// Parts that are not integers are ignored.
std::optional<std::string> ParseYears(std::string_view field,
                                      std::vector<std::pair<int, int>>& years) {
  if (field == "*" || field == "?") return std::nullopt;
  for (std::string_view item : Split(field, ',')) {
    std::vector<std::string_view> ends = Split(item, '-');
    if (ends.size() == 1) {
      if (auto y = Integer(ends[0])) years.emplace_back(*y, *y);
    } else if (ends.size() == 2) {
      auto lo = Integer(ends[0]);
      auto hi = Integer(ends[1]);
      if (lo && hi && *lo <= *hi) years.emplace_back(*lo, *hi);
    }
  }
  // A field that keeps no year at all would silently mean "any year".
  if (years.empty()) return std::string("names no year");
  return std::nullopt;
}

// Whole seconds of a duration such as "90m", "1h30m", "1.5h" or "500ms";
// below one second counts as one second.
std::variant<std::chrono::seconds, std::string> Duration(std::string_view text) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"h", 3600.0}, {"ms", 1e-3}, {"m", 60.0}, {"s", 1.0}, {"us", 1e-6}, {"ns", 1e-9}};
  if (text.empty()) return std::string("missing duration");
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
      ++i;
    }
    if (i == start) return Sprintf("bad duration \"%s\"", text);
    std::string number(text.substr(start, i - start));
    char* end = nullptr;
    double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return Sprintf("bad duration \"%s\"", text);
    bool found = false;
    for (const auto& [unit, seconds] : kUnits) {
      if (text.substr(i, unit.size()) == unit) {
        total += value * seconds;
        i += unit.size();
        found = true;
        break;
      }
    }
    if (!found) return Sprintf("bad duration \"%s\": unit must be h, m, s, ms, us or ns", text);
  }
  if (!(total > 0)) return Sprintf("duration \"%s\" is not positive", text);
  // Beyond a century the interval is a mistake, and the sum would overflow.
  if (total > 100.0 * 366 * 86400) return Sprintf("duration \"%s\" is too long", text);
  return std::chrono::seconds(std::max<int64_t>(1, static_cast<int64_t>(std::floor(total))));
}

std::tm Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The start of a local date (month and day may overflow, as mktime allows).
std::time_t LocalDayStart(int year, int month0, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

int DaysInMonth(int year, int month1) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month1 == 2 && leap ? 29 : kDays[month1 - 1];
}

// Orders local wall-clock readings.
int64_t WallKey(const std::tm& tm) {
  return ((((static_cast<int64_t>(tm.tm_year) * 13 + tm.tm_mon) * 32 + tm.tm_mday) * 24 +
           tm.tm_hour) *
              60 +
          tm.tm_min) *
             60 +
         tm.tm_sec;
}

}  // namespace

Result<Schedule> Parse(std::string_view expression) {
  auto fail = [&](std::string_view problem) {
    return InternalError(Sprintf("cron expression \"%s\": %s", expression, problem));
  };
  std::vector<std::string_view> fields = Fields(expression);
  if (fields.empty()) return fail("empty expression");

  Schedule s;
  if (fields[0].starts_with('@')) {
    std::string_view name = fields[0];
    if (EqualsIgnoreCase(name, "@every")) {
      if (fields.size() != 2) return fail("@every takes one duration, such as \"@every 1h30m\"");
      auto d = Duration(fields[1]);
      if (auto* err = std::get_if<std::string>(&d)) return fail(*err);
      s.every_ = std::get<std::chrono::seconds>(d);
      return s;
    }
    static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"}};
    for (const auto& [descriptor, expansion] : kDescriptors) {
      if (EqualsIgnoreCase(name, descriptor)) {
        if (fields.size() != 1) return fail(Sprintf("%s takes no fields", descriptor));
        return Parse(expansion);
      }
    }
    return fail(Sprintf("unknown descriptor %s", name));
  }

  if (fields.size() != 6 && fields.size() != 7) {
    return fail(
        Sprintf("has %d %s; want 6 (second minute hour day-of-month month day-of-week) and an "
                "optional year",
                fields.size(), fields.size() == 1 ? "field" : "fields"));
  }
  auto field_error = [&](size_t index, const FieldSpec& spec, const std::string& problem) {
    return fail(Sprintf("%s field \"%s\": %s", spec.name, fields[index], problem));
  };
  if (auto err = ParseField(fields[0], kSecond, s.second_)) return field_error(0, kSecond, *err);
  if (auto err = ParseField(fields[1], kMinute, s.minute_)) return field_error(1, kMinute, *err);
  if (auto err = ParseField(fields[2], kHour, s.hour_)) return field_error(2, kHour, *err);
  if (fields[3] == "L") {
    s.day_.set();
    s.last_day_ = true;
  } else if (auto err = ParseField(fields[3], kDay, s.day_)) {
    return field_error(3, kDay, *err);
  }
  s.day_any_ = fields[3] == "*" || fields[3] == "?" || fields[3] == "L";
  if (auto err = ParseField(fields[4], kMonth, s.month_)) return field_error(4, kMonth, *err);
  std::bitset<8> weekday;
  if (auto err = ParseField(fields[5], kWeekday, weekday)) return field_error(5, kWeekday, *err);
  for (size_t d = 0; d < 7; ++d) s.weekday_[d] = weekday[d];
  if (weekday[7]) s.weekday_.set(0);
  s.weekday_any_ = fields[5] == "*" || fields[5] == "?";
  if (fields.size() == 7) {
    if (auto err = ParseYears(fields[6], s.years_)) {
      return fail(Sprintf("year field \"%s\": %s", fields[6], *err));
    }
  }
  return s;
}

std::optional<TimePoint> Schedule::Next(TimePoint after) const {
  if (every_.count() > 0) {
    return std::chrono::floor<std::chrono::seconds>(after) + every_;
  }
  return NextByFields(after);
}

bool Schedule::YearAllowed(int year) const {
  if (years_.empty()) return true;
  return std::any_of(years_.begin(), years_.end(),
                     [year](const auto& r) { return r.first <= year && year <= r.second; });
}

std::optional<int> Schedule::NextYear(int year) const {
  std::optional<int> best;
  for (const auto& [lo, hi] : years_) {
    if (hi < year) continue;
    int candidate = std::max(lo, year);
    if (!best || candidate < *best) best = candidate;
  }
  return best;
}

// Walks forward through absolute time, testing the local reading at each
// step and jumping to the start of the next local month, day, hour or minute
// at the first field that does not match. Jumps are computed from the wall
// clock, so a clock change is crossed without skipping a reading that
// exists. A reading the clock skips (spring forward) does not fire that day;
// a reading the clock repeats (fall back) fires once unless the hour field
// allows every hour.
std::optional<TimePoint> Schedule::NextByFields(TimePoint after) const {
  const std::time_t start =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(after));
  const std::tm start_tm = Local(start);
  const bool every_hour = hour_.all();
  int limit = start_tm.tm_year + 1900;
  if (!years_.empty()) {
    std::optional<int> first = NextYear(limit);
    if (!first) return std::nullopt;
    limit = *first;
  }
  limit = std::min(limit + kSearchYears, kLastYear);

  std::time_t c = start + 1;
  for (;;) {
    const std::tm lt = Local(c);
    const int year = lt.tm_year + 1900;
    if (year > limit) return std::nullopt;
    const std::time_t next_hour = c + std::time_t{60 - lt.tm_min} * 60 - lt.tm_sec;
    // Local day starts come from mktime, which may land before `c` around a
    // clock change; the next hour always moves forward.
    auto forward = [&](std::time_t to) { return to > c ? to : next_hour; };

    if (!YearAllowed(year)) {
      std::optional<int> next = NextYear(year);
      if (!next || *next > limit) return std::nullopt;
      c = forward(LocalDayStart(*next, 0, 1));
      continue;
    }
    if (!month_[lt.tm_mon + 1]) {
      c = forward(LocalDayStart(year, lt.tm_mon + 1, 1));
      continue;
    }
    const bool day_ok = day_[lt.tm_mday];
    const bool weekday_ok = weekday_[lt.tm_wday];
    bool day_match = day_any_ || weekday_any_ ? day_ok && weekday_ok : day_ok || weekday_ok;
    if (last_day_ && lt.tm_mday != DaysInMonth(year, lt.tm_mon + 1)) day_match = false;
    if (!day_match) {
      c = forward(LocalDayStart(year, lt.tm_mon, lt.tm_mday + 1));
      continue;
    }
    if (!hour_[lt.tm_hour]) {
      c = next_hour;
      continue;
    }
    if (!minute_[lt.tm_min]) {
      c += 60 - lt.tm_sec;
      continue;
    }
    if (!second_[lt.tm_sec]) {
      c += 1;
      continue;
    }
    if (!every_hour && WallKey(lt) <= WallKey(start_tm)) {
      c += 1;  // a repeated reading after a fall-back already fired
      continue;
    }
    return std::chrono::system_clock::from_time_t(c);
  }
}

}  // namespace service::cron
