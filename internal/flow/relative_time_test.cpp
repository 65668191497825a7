/*
 * Checks the relative time texts first through ReadRelative, then through whole filters rewritten
 * by RewriteRelativeTimes. The clock is a fixed local instant handed in as `now`, so expected
 * ranges can be written out as texts. The zone is process state: a test sets it before building
 * `now`, because both that instant and the formatted results depend on it. Forms that should not
 * depend on the zone run once for each entry of kZones.
 */
#include "internal/flow/relative_time.h"

#include <gtest/gtest.h>

#include "service/database/zone_fixture.h"
#include "service/logger/logger.h"

namespace internal::flow {
namespace {

using nlohmann::json;
using service::database::FormatLocal19;
using service::database::Local;
using service::database::SetZone;

class RelativeTimeTest : public service::database::Zones {};

// Uses EXPECT because a function that returns a value cannot use ASSERT; on a wrong kind the
// failure is recorded and both ends are still formatted.
std::pair<std::string, std::string> RangeOf(const std::string& text, TimePoint now) {
  RelativeText r = ReadRelative(text, now);
  EXPECT_EQ(r.kind, RelativeText::Kind::kRange) << text;
  return {FormatLocal19(r.start), FormatLocal19(r.end)};
}

TEST_F(RelativeTimeTest, TheFormsOfTheTableInEachZone) {
  struct Case {
    const char* text;
    const char* start;
    const char* end;
  };
  // Now: Thursday 2024-03-14 10:30:15 local time.
  const Case cases[] = {
      {"now d", "2024-03-14 00:00:00", "2024-03-15 00:00:00"},
      {"now s", "2024-03-14 10:30:15", "2024-03-14 10:30:16"},
      {"now m", "2024-03-14 10:30:00", "2024-03-14 10:31:00"},
      {"now h", "2024-03-14 10:00:00", "2024-03-14 11:00:00"},
      {"now w", "2024-03-11 00:00:00", "2024-03-18 00:00:00"},  // weeks start on Monday
      {"now M", "2024-03-01 00:00:00", "2024-04-01 00:00:00"},
      {"now Q", "2024-01-01 00:00:00", "2024-04-01 00:00:00"},
      {"now Y", "2024-01-01 00:00:00", "2025-01-01 00:00:00"},
      {"nowzero - 7d", "2024-03-07 00:00:00", "2024-03-14 00:00:00"},
      {"now + 2h", "2024-03-14 10:30:15", "2024-03-14 12:30:15"},
      {"now - 1w", "2024-03-07 10:30:15", "2024-03-14 10:30:15"},
      {"nowzero + 1Q", "2024-01-01 00:00:00", "2024-04-01 00:00:00"},
      {"now  -  30m", "2024-03-14 10:00:15", "2024-03-14 10:30:15"},
      {"前3天", "2024-03-11 00:00:00", "2024-03-14 00:00:00"},
      {"前3天当前", "2024-03-11 10:30:15", "2024-03-14 10:30:15"},
      {"前1周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
      {"前2时", "2024-03-14 08:00:00", "2024-03-14 10:00:00"},
      {"前10秒当前", "2024-03-14 10:30:05", "2024-03-14 10:30:15"},
      {"前1年", "2023-01-01 00:00:00", "2024-01-01 00:00:00"},
      {"后1月", "2024-03-01 00:00:00", "2024-04-01 00:00:00"},
      {"后2季度当前", "2024-03-14 10:30:15", "2024-09-14 10:30:15"},
      {"后30分", "2024-03-14 10:30:00", "2024-03-14 11:00:00"},
      {"后1d", "2024-03-14 00:00:00", "2024-03-15 00:00:00"},
  };
  for (const char* zone : kZones) {
    SetZone(zone);
    // Built after SetZone, so that the same wall clock reading is a different instant in different
    // zones while the expected texts stay the same.
    const TimePoint now = Local(2024, 3, 14, 10, 30, 15);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      auto [start, end] = RangeOf(c.text, now);
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(end, c.end);
    }
  }
}

TEST_F(RelativeTimeTest, MonthShiftStopsAtTheEndOfTheMonth) {
  SetZone("CST-8");
  // One month back from 31 March is February, which has 29 days in 2024, so the day drops from 31
  // to 29 and the time of day stays.
  auto [start, end] = RangeOf("now - 1M", Local(2024, 3, 31, 12, 0, 0));
  EXPECT_EQ(start, "2024-02-29 12:00:00");
  EXPECT_EQ(end, "2024-03-31 12:00:00");
}

TEST_F(RelativeTimeTest, AbsoluteAndOtherTexts) {
  for (const char* zone : kZones) {
    SetZone(zone);
    const TimePoint now = Local(2024, 3, 14, 10, 30, 15);
    RelativeText r = ReadRelative("2024-03-01", now);
    ASSERT_EQ(r.kind, RelativeText::Kind::kAbsolute);
    EXPECT_EQ(FormatLocal19(r.start), "2024-03-01 00:00:00");
    // The trailing Z causes no conversion: 08:00:00 is expected as local time in whichever zone is
    // set.
    r = ReadRelative("2024-03-01T08:00:00Z", now);
    ASSERT_EQ(r.kind, RelativeText::Kind::kAbsolute);
    EXPECT_EQ(FormatLocal19(r.start), "2024-03-01 08:00:00");
    // In turn: a keyword with no unit, an unknown unit, an operator that is neither plus nor
    // minus, a prefix without an amount, an unknown keyword and an empty text.
    for (const char* none : {"hello", "now", "now x", "now * 2d", "前天", "later 3d", ""}) {
      EXPECT_EQ(ReadRelative(none, now).kind, RelativeText::Kind::kNone) << none;
    }
    // Here the form and unit are right and just the amount fails: a letter, a fraction, and a
    // number that fits 64 bits but exceeds the largest accepted shift.
    r = ReadRelative("前x天", now);
    EXPECT_EQ(r.kind, RelativeText::Kind::kBadAmount);
    EXPECT_EQ(r.amount, "x");
    EXPECT_EQ(ReadRelative("now - 1.5d", now).kind, RelativeText::Kind::kBadAmount);
    EXPECT_EQ(ReadRelative("后99999999999天", now).kind, RelativeText::Kind::kBadAmount);
  }
}

TEST_F(RelativeTimeTest, RewritesTimeColumnsOfTheFilter) {
  SetZone("CST-8");
  const TimePoint now = Local(2024, 3, 14, 10, 30, 15);
  // "name" holds the same text as "createTime" and must survive, since it is no time column. "due"
  // is known through the callback alone and appears both at the top and two groups down.
  json filter = json::parse(R"({
    "createTime": "now d",
    "modifyTime": {"$gte": "前3天", "$lt": "now d"},
    "due": "2024-03-01",
    "name": "now d",
    "$and": [{"createTime_default": "后1月"}, {"$or": [{"due": "前1年"}]}],
    "count": {"$gt": 5}
  })");
  RewriteRelativeTimes(
      filter, [](const std::string& c) { return c == "due"; }, now);
  // The "$lt" of "modifyTime" takes the end of "now d", the next midnight, while its "$gte" takes
  // the start of "前3天".
  EXPECT_EQ(filter, json::parse(R"({
    "createTime": {"$gte": "2024-03-14 00:00:00", "$lt": "2024-03-15 00:00:00"},
    "modifyTime": {"$gte": "2024-03-11 00:00:00", "$lt": "2024-03-15 00:00:00"},
    "due": "2024-03-01 00:00:00",
    "name": "now d",
    "$and": [{"createTime_default": {"$gte": "2024-03-01 00:00:00", "$lt": "2024-04-01 00:00:00"}},
             {"$or": [{"due": {"$gte": "2023-01-01 00:00:00", "$lt": "2024-01-01 00:00:00"}}]}],
    "count": {"$gt": 5}
  })"));
}

TEST_F(RelativeTimeTest, AmountThatIsNotANumberIsLoggedAndLeft) {
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kError));
  service::logger::CapturedOutput out;
  json filter = {{"createTime", "前x天"}};
  // An empty callback is allowed: "createTime" is recognised by its name.
  RewriteRelativeTimes(filter, {}, Local(2024, 3, 14, 0, 0, 0));
  EXPECT_EQ(filter["createTime"], "前x天");
  RewriteRelativeTimes(filter, {}, Local(2024, 3, 14, 0, 0, 0), "f9");
  EXPECT_EQ(filter["createTime"], "前x天");
  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The message is quoted in the log line, so the quotes around x appear with backslashes.
  EXPECT_NE(
      lines[0].find(R"(msg="时间周期转数字失败:strconv.Atoi: parsing \"x\": invalid syntax")"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"(流程(f9)时间周期转数字失败:strconv.Atoi: parsing \"x\")"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace internal::flow
