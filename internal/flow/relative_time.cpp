/*
 * Turns the time texts of a query filter into concrete local times, editing the JSON in place.
 * RewriteRelativeTimes sets up a Rewriter, which walks the filter through its groups and hands the
 * values of time columns to Condition. Condition has ReadRelative interpret a text, then writes
 * back a range, a single time or nothing at all. ReadRelative picks the form of the text and
 * leaves the calendar work to StartOf, which rounds down, and Shift, which moves. The same `now`
 * is passed all the way down, so the conditions of one query agree on the instant.
 */
#include "internal/flow/relative_time.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <vector>

#include "service/logger/logger.h"

namespace internal::flow {

namespace {

using service::database::FormatLocal19;
using service::database::FromLocalTm;
using service::database::ToLocalTm;

constexpr char kLogBadAmount[] = "时间周期转数字失败:%s";
constexpr char kLogFlowBadAmount[] = "流程(%s)时间周期转数字失败:%s";
// The text of a failed number conversion, as the platform's services word it.
constexpr char kAtoiError[] = "strconv.Atoi: parsing \"%s\": invalid syntax";
constexpr std::string_view kBefore = "前";
constexpr std::string_view kAfter = "后";
constexpr std::string_view kCurrent = "当前";
// Bounds a shift so that calendar arithmetic cannot overflow.
constexpr int64_t kMaxAmount = 100000;
// Nesting of "$and"/"$or" groups walked.
constexpr int kMaxDepth = 32;

struct UnitName {
  std::string_view text;
  Unit unit;
};
// Longest first, so "季度" is tried before any shorter word.
constexpr UnitName kUnitNames[] = {
    {"季度", Unit::kQuarter}, {"秒", Unit::kSecond}, {"分", Unit::kMinute}, {"时", Unit::kHour},
    {"天", Unit::kDay},       {"周", Unit::kWeek},   {"月", Unit::kMonth},  {"年", Unit::kYear},
    {"s", Unit::kSecond},     {"m", Unit::kMinute},  {"h", Unit::kHour},    {"d", Unit::kDay},
    {"w", Unit::kWeek},       {"M", Unit::kMonth},   {"Q", Unit::kQuarter}, {"Y", Unit::kYear},
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month0` counts from 0, as tm_mon does, and must lie in 0..11 because it indexes the table:
// DaysIn(2024, 1) is 29.
int DaysIn(int year, int month0) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month0 == 1 && IsLeap(year) ? 29 : kDays[month0];
}

// Splits "<amount><unit>" at a known unit suffix.
bool SplitAmount(std::string_view text, std::string_view* amount, Unit* unit) {
  for (const auto& u : kUnitNames) {
    // The text must be longer than the unit, so a bare unit has no amount to split off: "前天" ends
    // up as kNone, not as a bad amount.
    if (text.size() > u.text.size() && text.ends_with(u.text)) {
      *amount = text.substr(0, text.size() - u.text.size());
      *unit = u.unit;
      return true;
    }
  }
  return false;
}

// The whole text has to be one decimal number in 0..kMaxAmount. "1.5" stops at the point and fails
// the end check, and a minus sign is refused because the direction comes from the form around the
// amount. Zero passes and gives a range whose ends are equal.
std::optional<int64_t> Amount(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxAmount) {
    return std::nullopt;
  }
  return n;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The forms have two or three fields, so a fourth is enough to show that a text is none of them.
  // The views point into `text` and must not outlive it.
  while (i < text.size() && out.size() < 4) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Puts the earlier time first, so callers may pass the anchor and a shift in either direction.
RelativeText Range(TimePoint a, TimePoint b) {
  RelativeText r;
  r.kind = RelativeText::Kind::kRange;
  r.start = std::min(a, b);
  r.end = std::max(a, b);
  return r;
}

RelativeText BadAmount(std::string_view amount) {
  RelativeText r;
  r.kind = RelativeText::Kind::kBadAmount;
  r.amount = std::string(amount);
  return r;
}

// "now - 7d", "nowzero + 1M".
RelativeText Anchored(const std::vector<std::string_view>& f, TimePoint now) {
  std::string_view amount;
  Unit unit{};
  if (!SplitAmount(f[2], &amount, &unit)) return {};
  auto n = Amount(amount);
  if (!n) return BadAmount(amount);
  // The unit of the amount also decides the rounding of "nowzero". At 2024-03-14 10:30:15,
  // "nowzero - 7d" counts from midnight of the 14th, while "nowzero + 1M" counts from the 1st of
  // March.
  const TimePoint anchor = f[0] == "now" ? now : StartOf(now, unit);
  return Range(anchor, Shift(anchor, unit, f[1] == "+" ? *n : -*n));
}

// "前3天", "后2季度当前".
RelativeText Periods(std::string_view rest, bool before, TimePoint now) {
  const bool from_now = rest.ends_with(kCurrent);
  // The marker has to go before the split, since the unit is looked for at the end: "2季度当前"
  // becomes "2季度", then amount "2" and a quarter.
  if (from_now) rest.remove_suffix(kCurrent.size());
  std::string_view amount;
  Unit unit{};
  if (!SplitAmount(rest, &amount, &unit)) return {};
  auto n = Amount(amount);
  if (!n) return BadAmount(amount);
  const TimePoint base = from_now ? now : StartOf(now, unit);
  return Range(base, Shift(base, unit, before ? -*n : *n));
}

}  // namespace

std::optional<Unit> ParseUnit(std::string_view text) {
  for (const auto& u : kUnitNames) {
    // Exact and case-sensitive: "m" is a minute, "M" a month.
    if (u.text == text) return u.unit;
  }
  return std::nullopt;
}

TimePoint StartOf(TimePoint t, Unit unit) {
  std::tm tm = ToLocalTm(t);
  switch (unit) {
    case Unit::kSecond:
      return t;
    case Unit::kMinute:
      tm.tm_sec = 0;
      break;
    case Unit::kHour:
      tm.tm_sec = tm.tm_min = 0;
      break;
    case Unit::kDay:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      break;
    case Unit::kWeek:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      // Sunday is 0 in tm_wday and goes back 6 days, Monday 0. The day may drop below 1, which
      // FromLocalTm has to carry: Friday 2024-03-01 gives 1 - 4 = -3, meaning Monday 26 February.
      tm.tm_mday -= (tm.tm_wday + 6) % 7;  // back to Monday
      break;
    case Unit::kMonth:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      break;
    case Unit::kQuarter:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      // Integer division drops to the first month of the quarter: August is 7, and 7 / 3 * 3 = 6
      // is July.
      tm.tm_mon = tm.tm_mon / 3 * 3;
      break;
    case Unit::kYear:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      break;
  }
  return FromLocalTm(tm);
}

TimePoint Shift(TimePoint t, Unit unit, int64_t n) {
  switch (unit) {
    case Unit::kSecond:
      // Units up to the hour are plain elapsed time; from the day on, the local date fields are
      // moved and the time of day is kept.
      return t + std::chrono::seconds(n);
    case Unit::kMinute:
      return t + std::chrono::minutes(n);
    case Unit::kHour:
      return t + std::chrono::hours(n);
    default:
      break;
  }
  std::tm tm = ToLocalTm(t);
  // The narrowing relies on a small `n`. Amounts from texts stay within kMaxAmount, so even 12 * k
  // is at most 1,200,000.
  const int k = static_cast<int>(n);
  if (unit == Unit::kDay || unit == Unit::kWeek) {
    tm.tm_mday += unit == Unit::kDay ? k : 7 * k;
    return FromLocalTm(tm);
  }
  const int months = unit == Unit::kMonth ? k : unit == Unit::kQuarter ? 3 * k : 12 * k;
  int total = tm.tm_year * 12 + tm.tm_mon + months;
  int year = total / 12;
  int month = total % 12;
  // Division truncates towards zero, so a total of -1 gives year 0 and month -1; the correction
  // makes it December of the year before.
  if (month < 0) {
    month += 12;
    --year;
  }
  tm.tm_year = year;
  tm.tm_mon = month;
  tm.tm_mday = std::min(tm.tm_mday, DaysIn(year + 1900, month));
  return FromLocalTm(tm);
}

RelativeText ReadRelative(std::string_view text, TimePoint now) {
  auto f = Fields(text);
  if (f.size() == 2 && f[0] == "now") {
    if (auto unit = ParseUnit(f[1])) {
      const TimePoint start = StartOf(now, *unit);
      return Range(start, Shift(start, *unit, 1));
    }
    return {};
  }
  if (f.size() == 3 && (f[0] == "now" || f[0] == "nowzero") && (f[1] == "+" || f[1] == "-")) {
    return Anchored(f, now);
  }
  // Unlike the "now" forms, which skip spaces between fields, these must start at the first byte
  // of the text.
  if (text.starts_with(kBefore)) return Periods(text.substr(kBefore.size()), true, now);
  if (text.starts_with(kAfter)) return Periods(text.substr(kAfter.size()), false, now);
  if (auto t = service::database::ParseTimeText(text)) {
    RelativeText r;
    r.kind = RelativeText::Kind::kAbsolute;
    r.start = *t;
    return r;
  }
  return {};
}

namespace {

// Holds references to the caller's arguments, so it must not outlive the RewriteRelativeTimes call
// that makes it.
struct Rewriter {
  const std::function<bool(const std::string&)>& is_time_column;
  TimePoint now;
  const std::string& flow_id;

  static bool IsNamedTimeColumn(const std::string& name) {
    return name == "createTime" || name == "modifyTime" || name == "createTime_default";
  }

  // The meaning of `text`; logs an amount that is not a number.
  RelativeText Read(const std::string& text) const {
    RelativeText r = ReadRelative(text, now);
    if (r.kind == RelativeText::Kind::kBadAmount) {
      const std::string why = service::Sprintf(kAtoiError, r.amount);
      if (flow_id.empty()) {
        service::logger::Errorf(kLogBadAmount, why);
      } else {
        service::logger::Errorf(kLogFlowBadAmount, flow_id, why);
      }
    }
    return r;
  }

  void Condition(nlohmann::json& value) const {
    if (value.is_string()) {
      RelativeText r = Read(value.get<std::string>());
      if (r.kind == RelativeText::Kind::kRange) {
        value = {{"$gte", FormatLocal19(r.start)}, {"$lt", FormatLocal19(r.end)}};
      } else if (r.kind == RelativeText::Kind::kAbsolute) {
        value = FormatLocal19(r.start);
      }
      return;
    }
    // Numbers, nulls and arrays stay as they are; in an object the operands are read one by one,
    // and those that are not strings are skipped too.
    if (!value.is_object()) return;
    for (auto& [op, operand] : value.items()) {
      if (!operand.is_string()) continue;
      RelativeText r = Read(operand.get<std::string>());
      if (r.kind == RelativeText::Kind::kAbsolute) {
        operand = FormatLocal19(r.start);
      } else if (r.kind == RelativeText::Kind::kRange) {
        // An upper bound takes the end of the range, anything else its start.
        const bool upper = op == "$lt" || op == "$lte";
        operand = FormatLocal19(upper ? r.end : r.start);
      }
    }
  }

  void Filter(nlohmann::json& filter, int depth) const {
    // A group nested deeper than the bound keeps its texts unrewritten.
    if (!filter.is_object() || depth > kMaxDepth) return;
    for (auto& [key, value] : filter.items()) {
      if (key == "$and" || key == "$or") {
        if (!value.is_array()) continue;
        for (auto& sub : value) Filter(sub, depth + 1);
      } else if (IsNamedTimeColumn(key) || (is_time_column && is_time_column(key))) {
        Condition(value);
      }
    }
  }
};

}  // namespace

void RewriteRelativeTimes(nlohmann::json& query,
                          const std::function<bool(const std::string&)>& is_time_column,
                          TimePoint now, const std::string& flow_id) {
  Rewriter r{is_time_column, now, flow_id};
  r.Filter(query, 0);
}

}  // namespace internal::flow
