#pragma once

// Relative times in the record queries of command flows: a flow may say
// "now d", "nowzero - 7d", "前3天" or "后1月当前" for a time column instead of a
// time. Before the query is sent, such conditions become [start, end) ranges
// of 19-character local time texts, computed in the server's local zone.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/database/time_text.h"

namespace internal::flow {

using service::database::TimePoint;
// The current instant; injectable so that ranges can be tested.
using SystemNow = std::function<std::chrono::system_clock::time_point()>;

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// A unit letter (s m h d w M Q Y) or word (秒 分 时 天 周 月 季度 年).
std::optional<Unit> ParseUnit(std::string_view text);
// The start of the unit holding `t` (weeks start on Monday), local time.
TimePoint StartOf(TimePoint t, Unit unit);
// `t` moved by `n` units in local calendar terms; a month shift that lands
// past the end of the target month stops at its last day.
TimePoint Shift(TimePoint t, Unit unit, int64_t n);

// What a condition text means.
struct RelativeText {
  enum class Kind { kNone, kRange, kAbsolute, kBadAmount } kind = Kind::kNone;
  TimePoint start{};
  TimePoint end{};     // kRange only
  std::string amount;  // kBadAmount: the text that is not a number
};
RelativeText ReadRelative(std::string_view text, TimePoint now);

// Rewrites the conditions on time columns of the filter object `query` in
// place, inside "$and"/"$or" lists too. `is_time_column` says which
// other columns hold times. `flow_id`, when not empty, names the flow in the
// log line of an amount that is not a number.
void RewriteRelativeTimes(nlohmann::json& query,
                          const std::function<bool(const std::string&)>& is_time_column,
                          TimePoint now, const std::string& flow_id = {});

}  // namespace internal::flow
