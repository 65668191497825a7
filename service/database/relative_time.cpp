// Dynamic time ranges (relative_time.h): the units of the phrases, calendar
// truncation and moves in local time, the phrase and "now" readers, and the
// rewrite of filter entries.

#include "service/database/relative_time.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <vector>

#include "service/database/query_option.h"
#include "service/database/sql_text.h"
#include "service/errors/result.h"
#include "service/logger/logger.h"

namespace service::database {
namespace {

using nlohmann::json;

// Turns phrases such as "前3天" or "now - 3d" into half-open time ranges and puts them into a filter
// in place. RewriteDynamicTimes finds the entries, RewriteEntry tries ChineseRange and then
// NowRange on a string, and RewriteOperand handles strings under an operator. Both readers reduce
// a phrase to a unit and a signed count, which Aligned or Rolling turn into two instants through
// Truncate and Move. These edit local calendar fields and leave carrying to FromLocalTm, so
// results depend on the process time zone. The caller supplies `now`, so all entries of one filter
// share the same instant.
constexpr char kPeriodNumberError[] = "时间周期转数字失败:%s";
// Inserted into kPeriodNumberError, so both texts form one log message.
constexpr char kAtoiError[] = "strconv.Atoi: parsing \"%s\": invalid syntax";
constexpr char kImpossibleTime[] = "%s: no such time \"%s\"";
// Client texts quoted in errors are cut to this many bytes.
constexpr size_t kQuotedLimit = 64;

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// The whole text has to equal a unit, so an empty text or a doubled unit such as "天天" gives none.
std::optional<Unit> ChineseUnit(std::string_view s) {
  static const std::array<std::pair<const char*, Unit>, 8> kUnits = {{
      {"秒", Unit::kSecond},
      {"分", Unit::kMinute},
      {"时", Unit::kHour},
      {"天", Unit::kDay},
      {"周", Unit::kWeek},
      {"月", Unit::kMonth},
      {"季度", Unit::kQuarter},
      {"年", Unit::kYear},
  }};
  for (const auto& [k, u] : kUnits) {
    if (s == k) return u;
  }
  return std::nullopt;
}

// Case matters: "m" is a minute and "M" a month.
std::optional<Unit> LetterUnit(std::string_view s) {
  if (s.size() != 1) return std::nullopt;
  switch (s[0]) {
    case 's':
      return Unit::kSecond;
    case 'm':
      return Unit::kMinute;
    case 'h':
      return Unit::kHour;
    case 'd':
      return Unit::kDay;
    case 'w':
      return Unit::kWeek;
    case 'M':
      return Unit::kMonth;
    case 'Q':
      return Unit::kQuarter;
    case 'Y':
      return Unit::kYear;
    default:
      return std::nullopt;
  }
}

// Gives the start of the unit that holds `now`, by clearing the smaller local fields. Seconds are
// returned unchanged.
TimePoint Truncate(TimePoint now, Unit u) {
  if (u == Unit::kSecond) return now;
  std::tm tm = ToLocalTm(now);
  tm.tm_sec = 0;
  if (u != Unit::kMinute) tm.tm_min = 0;
  if (u != Unit::kMinute && u != Unit::kHour) tm.tm_hour = 0;
  switch (u) {
    case Unit::kWeek:
      // tm_wday is 0 on Sunday, which must go back six days: Sunday 19 May gives 13. The day may
      // drop below 1, as on Wednesday 1 May 2024, where -1 is carried to 29 April.
      tm.tm_mday -= tm.tm_wday == 0 ? 6 : tm.tm_wday - 1;  // back to Monday
      break;
    case Unit::kMonth:
      tm.tm_mday = 1;
      break;
    case Unit::kQuarter:
      tm.tm_mday = 1;
      // Integer division finds the first month of the quarter: May is 4, and 4 / 3 * 3 is 3, which
      // is April.
      tm.tm_mon = tm.tm_mon / 3 * 3;
      break;
    case Unit::kYear:
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      break;
    default:
      break;
  }
  return FromLocalTm(tm);
}

// Adds n units to one broken-down field; absurd counts are clamped (the
// calendar normalisation then yields some far time, never overflow).
void AddTo(int& field, long long n, long long per_unit) {
  constexpr long long kLimit = 1000000000;
  // A clamped count times 7 can reach 7 billion, too large for int, so the sum is done in long
  // long and clamped again before it is stored.
  long long v = field + std::clamp(n, -kLimit, kLimit) * per_unit;
  field = static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

// Moves by calendar fields and not by elapsed seconds. A day that the target month lacks carries
// over: 31 March 2024 minus one month is 31 February, which becomes 2 March.
TimePoint Move(TimePoint t, Unit u, long long n) {
  std::tm tm = ToLocalTm(t);
  switch (u) {
    case Unit::kSecond:
      AddTo(tm.tm_sec, n, 1);
      break;
    case Unit::kMinute:
      AddTo(tm.tm_min, n, 1);
      break;
    case Unit::kHour:
      AddTo(tm.tm_hour, n, 1);
      break;
    case Unit::kDay:
      AddTo(tm.tm_mday, n, 1);
      break;
    case Unit::kWeek:
      AddTo(tm.tm_mday, n, 7);
      break;
    case Unit::kMonth:
      AddTo(tm.tm_mon, n, 1);
      break;
    case Unit::kQuarter:
      AddTo(tm.tm_mon, n, 3);
      break;
    case Unit::kYear:
      AddTo(tm.tm_year, n, 1);
      break;
  }
  return FromLocalTm(tm);
}

using Range = std::pair<TimePoint, TimePoint>;

// A count of 0 or more starts at the current unit and includes it; a negative count ends where the
// current unit begins and so excludes it. On 14 May, -3 days gives 11 May to 14 May, both at
// midnight. The earlier instant comes first either way.
Range Aligned(TimePoint now, Unit u, long long n) {
  TimePoint cur = Truncate(now, u);
  TimePoint other = Move(cur, u, n);
  return n >= 0 ? Range{cur, other} : Range{other, cur};
}

// Like Aligned, but measured from the exact `now`, so both ends keep its time of day.
Range Rolling(TimePoint now, Unit u, long long n) {
  TimePoint other = Move(now, u, n);
  return n >= 0 ? Range{now, other} : Range{other, now};
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size check has to come first: the subtraction is unsigned and would wrap for a shorter
  // text, making substr throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Whole-text integer in the style of a strict decimal reader.
std::optional<long long> Atoi(std::string_view s) {
  // At most 18 characters, sign included, so the loop below cannot overflow a long long. Longer
  // numbers are refused, not clamped.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// The first number in `s`: optional "-", digits, optional "." and digits.
std::pair<size_t, size_t> FirstNumber(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = i;
    if (s[j] == '-') ++j;
    if (j >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j]))) continue;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // The decimal part is taken along so that "1.5" reaches Atoi whole and is refused, instead of
    // being read as 1. A dot with no digit after it is not part of the number.
    if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
      ++j;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    }
    return {i, j - i};
  }
  return {std::string_view::npos, 0};
}

bool ContainsDigit(std::string_view s) {
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// A text laid out as a time that names none (month 13, hour 99) would only
// ever be compared as text and match nothing: it is refused instead. Other
// texts that are no time stay unchanged.
Status CheckPossible(const std::string& field, const std::string& text) {
  if (!ImpossibleTimeText(text)) return Ok();
  std::string shown = text.size() > kQuotedLimit ? text.substr(0, kQuotedLimit) + "..." : text;
  return BadQuery(Sprintf(kImpossibleTime, field, shown));
}

Status RewriteOperand(const std::string& field, json& v, TimePoint now) {
  if (!v.is_string()) return Ok();
  const std::string s = v.get<std::string>();
  // The range goes under the existing operator, so {"$eq": "今天"} becomes an "$eq" that holds
  // "$gte" and "$lt". "now" expressions are not tried at this level.
  if (auto r = ChineseRange(s, now)) {
    v = json{{"$gte", TimeOperand(r->first)}, {"$lt", TimeOperand(r->second)}};
    return Ok();
  }
  if (auto t = ParseTimeText(s)) {
    v = TimeOperand(*t);
    return Ok();
  }
  return CheckPossible(field, s);
}

Status RewriteEntry(const std::string& field, json& value, TimePoint now) {
  if (!IsDynamicTimeField(field)) return Ok();
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    if (auto r = ChineseRange(s, now)) {
      value = json{{"$gte", TimeOperand(r->first)}, {"$lt", TimeOperand(r->second)}};
    } else if (auto n = NowRange(s, now)) {
      // These bounds are already formatted text, so they are stored as plain strings and not as
      // time operands.
      value = json{{"$gte", n->first}, {"$lt", n->second}};
    } else {
      // A full time text directly under a field is only checked and stays a string; conversion to
      // a time operand happens under an operator.
      return CheckPossible(field, s);
    }
  } else if (value.is_object() && !AsTimeOperand(value)) {
    for (auto& [op, operand] : value.items()) {
      (void)op;
      if (auto st = RewriteOperand(field, operand, now); !st.ok()) return st;
    }
  }
  return Ok();
}

}  // namespace

bool IsDynamicTimeField(std::string_view f) {
  static const std::set<std::string_view> kFields = {
      "time",       "createTime",  "updateTime",  "startTime",         "endTime",
      "printTime",  "processTime", "timeoutTime", "confirmTime",       "connectTime",
      "handleTime", "modifyTime",  "exportTime",  "createTime_default"};
  return kFields.count(f) > 0;
}

std::optional<std::pair<TimePoint, TimePoint>> ChineseRange(std::string_view s, TimePoint now) {
  if (s == "今天") return Aligned(now, Unit::kDay, 1);
  if (s == "昨天") return Aligned(now, Unit::kDay, -1);
  if (s == "明天") {
    // Aligned always has the current day's start as one end, so tomorrow needs a move of its own
    // for each end.
    TimePoint t = Move(Truncate(now, Unit::kDay), Unit::kDay, 1);
    return Range{t, Move(t, Unit::kDay, 1)};
  }
  if (s == "本周") return Aligned(now, Unit::kWeek, 1);
  if (s == "上周") return Aligned(now, Unit::kWeek, -1);
  if (s == "今年" || s == "去年" || s == "明年") {
    // The year phrases count from the first of the current month: on 14 May 2024, "今年" is 1 May
    // 2024 to 1 May 2025.
    TimePoint month = Truncate(now, Unit::kMonth);
    long long from = s == "今年" ? 0 : s == "去年" ? -1 : 1;
    return Range{Move(month, Unit::kYear, from), Move(month, Unit::kYear, from + 1)};
  }
  if (StartsWith(s, "当前")) {
    std::optional<Unit> u = ChineseUnit(s.substr(std::string_view("当前").size()));
    if (!u) return std::nullopt;
    return Aligned(now, *u, 1);
  }
  const bool back = StartsWith(s, "前");
  if (!back && !StartsWith(s, "后")) return std::nullopt;
  // "前" and "后" take the same number of bytes in UTF-8, so one length serves both.
  std::string_view rest = s.substr(std::string_view("前").size());
  const bool rolling = EndsWith(rest, "当前");
  // The suffix has to go before the unit is read, or it would become part of the unit text.
  if (rolling) rest.remove_suffix(std::string_view("当前").size());
  auto [pos, len] = FirstNumber(rest);
  std::string_view number =
      pos == std::string_view::npos ? std::string_view() : rest.substr(pos, len);
  std::optional<long long> n = Atoi(number);
  if (!n) {
    // Also reached when the phrase has no number at all, since Atoi refuses an empty text.
    logger::Errorf(kPeriodNumberError, Sprintf(kAtoiError, number));
    return std::nullopt;
  }
  // The unit is whatever surrounds the number, joined together, so "前天3" reads the same as "前3天".
  std::string unit_text(rest.substr(0, pos == std::string_view::npos ? 0 : pos));
  if (pos != std::string_view::npos) unit_text += rest.substr(pos + len);
  std::optional<Unit> u = ChineseUnit(unit_text);
  if (!u) return std::nullopt;
  // The prefix and a sign in the text combine: "前-1天" gives +1, which is today.
  long long signed_n = back ? -*n : *n;
  return rolling ? Rolling(now, *u, signed_n) : Aligned(now, *u, signed_n);
}

std::optional<std::pair<std::string, std::string>> NowRange(std::string_view s, TimePoint now) {
  if (s.find("now") == std::string_view::npos || s.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    size_t sp = s.find(' ', start);
    std::string_view w =
        s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (w.empty()) return std::nullopt;  // not single-space separated
    words.push_back(w);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  Range r;
  if (words.size() == 2) {
    std::optional<Unit> u = LetterUnit(words[1]);
    if (!u) return std::nullopt;
    // The word before the unit need not be exactly "now"; it is the whole text that has to contain
    // "now".
    r = Aligned(now, *u, 1);
  } else if (words.size() == 3) {
    if (words[1] != "+" && words[1] != "-") return std::nullopt;
    // The last character is the unit and the rest the count, so "3d" splits into 3 and "d". At
    // least two characters are needed.
    std::string_view nu = words[2];
    if (nu.size() < 2) return std::nullopt;
    std::optional<Unit> u = LetterUnit(nu.substr(nu.size() - 1));
    std::optional<long long> n = Atoi(nu.substr(0, nu.size() - 1));
    if (!u || !n || !ContainsDigit(nu)) return std::nullopt;
    long long signed_n = words[1] == "-" ? -*n : *n;
    // Only the exact word "now" keeps the time of day. Any other first word, such as "now/d",
    // snaps to the unit of the last word.
    r = words[0] == "now" ? Rolling(now, *u, signed_n) : Aligned(now, *u, signed_n);
  } else {
    return std::nullopt;
  }
  return std::make_pair(FormatLocal19(r.first), FormatLocal19(r.second));
}

// Changes the filter in place and stops at the first refused text, so entries visited earlier stay
// rewritten when an error is returned.
Status RewriteDynamicTimes(json& filter, TimePoint now) {
  if (!filter.is_object()) return Ok();
  for (auto& [field, value] : filter.items()) {
    if ((field == "$and" || field == "$or") && value.is_array()) {
      for (auto& group : value) {
        if (!group.is_object()) continue;
        // Only one level of groups is opened. A "$and" or "$or" inside a group goes to
        // RewriteEntry like a field name and, not being a time field, stays unchanged.
        for (auto& [f, v] : group.items()) {
          if (auto st = RewriteEntry(f, v, now); !st.ok()) return st;
        }
      }
      continue;
    }
    if (auto st = RewriteEntry(field, value, now); !st.ok()) return st;
  }
  return Ok();
}

}  // namespace service::database
