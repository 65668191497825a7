#pragma once

// Cron expressions and their next activation times, in the local time of the
// process zone (TZ). The accepted syntax is described in docs/cron.md.

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/result.h"

namespace service::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  // The first activation strictly after `after`, on a whole second; none when
  // the expression never fires again (past years, a date that does not exist).
  std::optional<TimePoint> Next(TimePoint after) const;

 private:
  friend Result<Schedule> Parse(std::string_view expression);

  std::optional<TimePoint> NextByFields(TimePoint after) const;
  bool YearAllowed(int year) const;
  std::optional<int> NextYear(int year) const;

  // Fixed interval (@every); zero when the fields below are used.
  std::chrono::seconds every_{0};
  std::bitset<60> second_;
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> day_;     // 1-31
  std::bitset<13> month_;   // 1-12
  std::bitset<7> weekday_;  // 0 = Sunday
  // "*" or "?": the field does not restrict the day, so the other day field
  // alone decides; when both restrict, either may match.
  bool day_any_ = true;
  bool weekday_any_ = true;
  bool last_day_ = false;
  // Inclusive year ranges; empty: any year.
  std::vector<std::pair<int, int>> years_;
};

// Six fields (second minute hour day-of-month month day-of-week), an optional
// seventh year field, "L" as the whole day-of-month field, or a descriptor
// (@yearly, @annually, @monthly, @weekly, @daily, @midnight, @hourly,
// @every <duration>). An expression that does not parse gives an error text
// naming the expression and the faulty field.
Result<Schedule> Parse(std::string_view expression);

}  // namespace service::cron
