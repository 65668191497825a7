// Dynamic time ranges: the Chinese phrases and "now" expressions at a fixed
// clock in two zones, and which filter entries are rewritten.

#include "service/database/relative_time.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "service/database/sql_text.h"
#include "service/database/zone_fixture.h"
#include "service/logger/logger.h"

namespace service::database {
namespace {

using nlohmann::json;

// Each case runs at the same wall clock in every zone and is compared as local text, so a range
// cut at UTC midnight would fail in a zone away from UTC.
TEST_F(Zones, ChineseRangeExpressions) {
  struct Case {
    const char* expr;
    std::array<int, 6> now;
    const char* start;
    const char* end;
  };
  const std::array<int, 6> tue = {2024, 5, 14, 15, 4, 5};  // a Tuesday in May
  // The last day of a week that starts on Monday: "本周" must still give 13 to 20 May here, not a
  // week beginning on this day.
  const std::array<int, 6> sun = {2024, 5, 19, 10, 0, 0};
  // "前N" stops where the current unit starts, so "前3天" on the 14th gives 11 to 14 May without
  // today; "后N" starts there, so "后2天" gives 14 to 16 May. A trailing "当前" keeps the time of day
  // at both ends. "今年" runs twelve months from the first of the current month, while "前1年" is a
  // calendar year. With the count -1 the earlier bound still comes first.
  const Case cases[] = {
      {"今天", tue, "2024-05-14 00:00:00", "2024-05-15 00:00:00"},
      {"昨天", tue, "2024-05-13 00:00:00", "2024-05-14 00:00:00"},
      {"明天", tue, "2024-05-15 00:00:00", "2024-05-16 00:00:00"},
      {"本周", tue, "2024-05-13 00:00:00", "2024-05-20 00:00:00"},
      {"本周", sun, "2024-05-13 00:00:00", "2024-05-20 00:00:00"},
      {"上周", sun, "2024-05-06 00:00:00", "2024-05-13 00:00:00"},
      {"今年", tue, "2024-05-01 00:00:00", "2025-05-01 00:00:00"},
      {"去年", tue, "2023-05-01 00:00:00", "2024-05-01 00:00:00"},
      {"明年", tue, "2025-05-01 00:00:00", "2026-05-01 00:00:00"},
      {"前3天", tue, "2024-05-11 00:00:00", "2024-05-14 00:00:00"},
      {"前3天当前", tue, "2024-05-11 15:04:05", "2024-05-14 15:04:05"},
      {"后2天", tue, "2024-05-14 00:00:00", "2024-05-16 00:00:00"},
      {"后2天当前", tue, "2024-05-14 15:04:05", "2024-05-16 15:04:05"},
      {"当前季度", tue, "2024-04-01 00:00:00", "2024-07-01 00:00:00"},
      {"前1季度", tue, "2024-01-01 00:00:00", "2024-04-01 00:00:00"},
      {"后1季度", tue, "2024-04-01 00:00:00", "2024-07-01 00:00:00"},
      {"当前周", sun, "2024-05-13 00:00:00", "2024-05-20 00:00:00"},
      {"前2周", tue, "2024-04-29 00:00:00", "2024-05-13 00:00:00"},
      {"当前月", tue, "2024-05-01 00:00:00", "2024-06-01 00:00:00"},
      {"前1年", tue, "2023-01-01 00:00:00", "2024-01-01 00:00:00"},
      {"当前时", tue, "2024-05-14 15:00:00", "2024-05-14 16:00:00"},
      {"前2分", tue, "2024-05-14 15:02:00", "2024-05-14 15:04:00"},
      {"前10秒", tue, "2024-05-14 15:03:55", "2024-05-14 15:04:05"},
      {"后10秒", tue, "2024-05-14 15:04:05", "2024-05-14 15:04:15"},
      {"当前秒", tue, "2024-05-14 15:04:05", "2024-05-14 15:04:06"},
      // Overflowing calendar values carry over: 31 January + 1 month = 2 March (2024).
      {"后1月当前", {2024, 1, 31, 12, 0, 0}, "2024-01-31 12:00:00", "2024-03-02 12:00:00"},
      {"前-1天", tue, "2024-05-14 00:00:00", "2024-05-15 00:00:00"},
  };
  for (const char* zone : kZones) {
    // Must come before Local(), which takes the wall clock in the zone then in force.
    SetZone(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.expr);
      TimePoint now = Local(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4], c.now[5]);
      auto r = ChineseRange(c.expr, now);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(FormatLocal19(r->first), c.start);
      EXPECT_EQ(FormatLocal19(r->second), c.end);
    }
  }
}

// Checks only that a range comes back, not its bounds, because counts this large lead to no usable
// date. Turning them into months or days must not overflow a signed integer, which is undefined in
// C++.
TEST(ChineseRange, AbsurdCountsGiveSomeRangeWithoutOverflow) {
  TimePoint now = Local(2024, 5, 14, 15, 0, 0);
  for (const char* text :
       {"前999999999999999999年", "后999999999999999999周当前", "前-99999999999季度"}) {
    SCOPED_TRACE(text);
    auto r = ChineseRange(text, now);
    ASSERT_TRUE(r.has_value());
  }
}

// Near misses: a prefix without a unit, an unknown unit, a count without a unit, and text left
// over after a complete phrase. "前3天天" is refused although "前3天" is a range, so the whole text has
// to match.
TEST(ChineseRange, TextsThatAreNotRangesStay) {
  TimePoint now = Local(2024, 5, 14, 15, 0, 0);
  for (const char* text : {"", "pump", "当前", "当前星期", "前3", "前3天天", "后3days", "前天前"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ChineseRange(text, now).has_value());
  }
}

TEST(ChineseRange, NonIntegerCountIsLoggedAndLeftUnchanged) {
  logger::SetLevel(static_cast<int>(logger::Level::kError));
  // Has to exist before the rewrite, so that the line it logs lands here.
  logger::CapturedOutput out;
  json filter = {{"time", "前1.5天"}};
  ASSERT_TRUE(RewriteDynamicTimes(filter, Local(2024, 5, 14, 15, 0, 0)).ok());
  EXPECT_EQ(filter, json({{"time", "前1.5天"}}));
  // The text form escapes the quotes of the parser's message.
  ASSERT_EQ(out.Lines().size(), 1u);
  const std::string line = out.Lines()[0];
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(时间周期转数字失败:strconv.Atoi: parsing \"1.5\": invalid syntax)"),
            std::string::npos)
      << line;
}

TEST_F(Zones, NowExpressions) {
  struct Case {
    const char* expr;
    const char* start;  // "" when the text is not a now expression
    const char* end;
  };
  // A lone unit gives the whole current unit. An offset gives the span between the clock and the
  // shifted clock, earlier end first: "now - 3d" ends at now, "now + 2h" starts there. "/d" cuts
  // the clock first, so "now/d - 3d" goes from 15:04:05 to midnight on the 14th, then back to the
  // 11th. Spacing, unit, count and operator must match exactly.
  const Case cases[] = {
      {"now d", "2024-05-14 00:00:00", "2024-05-15 00:00:00"},
      {"now s", "2024-05-14 15:04:05", "2024-05-14 15:04:06"},
      {"now M", "2024-05-01 00:00:00", "2024-06-01 00:00:00"},
      {"now Q", "2024-04-01 00:00:00", "2024-07-01 00:00:00"},
      {"now - 3d", "2024-05-11 15:04:05", "2024-05-14 15:04:05"},
      {"now + 2h", "2024-05-14 15:04:05", "2024-05-14 17:04:05"},
      {"now/d - 3d", "2024-05-11 00:00:00", "2024-05-14 00:00:00"},
      {"now/w + 1w", "2024-05-13 00:00:00", "2024-05-20 00:00:00"},
      {"now  d", "", ""},
      {"now x", "", ""},
      {"now - d", "", ""},
      {"now * 3d", "", ""},
      {"now() - 3d", "", ""},
      {"today d", "", ""},
  };
  for (const char* zone : kZones) {
    SetZone(zone);
    TimePoint now = Local(2024, 5, 14, 15, 4, 5);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.expr);
      auto r = NowRange(c.expr, now);
      // An empty start marks a text that must be refused; it has no bounds to compare.
      if (*c.start == '\0') {
        EXPECT_FALSE(r.has_value());
        continue;
      }
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first, c.start);
      EXPECT_EQ(r->second, c.end);
    }
  }
}

TEST(RewriteDynamicTimes, OnlyTimeFieldsAndTopLevelListsAreRewritten) {
  TimePoint now = Local(2024, 5, 14, 15, 0, 0);
  json filter = json::parse(R"({
    "time": "今天",
    "name": "今天",
    "createTime": {"$gte": "2024-05-01", "$lt": "not a time", "$ne": 5},
    "updateTime": "now d",
    "endTime": {"$eq": "now d"},
    "$or": [{"startTime": "昨天"}, {"other": "昨天"}],
    "$and": {"time": "今天"}
  })");
  ASSERT_TRUE(RewriteDynamicTimes(filter, now).ok());
  // The Chinese phrase leaves binary time operands, read back through AsTimeOperand. If a key were
  // missing, operator[] would add a null and the empty optional would compare unequal, so the test
  // fails without a crash.
  EXPECT_EQ(AsTimeOperand(filter["time"]["$gte"]), "2024-05-14 00:00:00");
  EXPECT_EQ(AsTimeOperand(filter["time"]["$lt"]), "2024-05-15 00:00:00");
  EXPECT_EQ(filter["name"], "今天");
  // A bare date becomes midnight of that day.
  EXPECT_EQ(AsTimeOperand(filter["createTime"]["$gte"]), "2024-05-01 00:00:00");
  EXPECT_EQ(filter["createTime"]["$lt"], "not a time");
  EXPECT_EQ(filter["createTime"]["$ne"], 5);
  // A "now" entry leaves plain strings instead of time operands.
  EXPECT_EQ(filter["updateTime"],
            json({{"$gte", "2024-05-14 00:00:00"}, {"$lt", "2024-05-15 00:00:00"}}));
  EXPECT_EQ(filter["endTime"], json({{"$eq", "now d"}}));  // now forms only directly under a field
  EXPECT_EQ(AsTimeOperand(filter["$or"][0]["startTime"]["$gte"]), "2024-05-13 00:00:00");
  EXPECT_EQ(filter["$or"][1]["other"], "昨天");
  EXPECT_EQ(filter["$and"]["time"], "今天");  // only lists are looked into
}

// A text laid out as a time whose values name no time would only be compared
// as text and match nothing: it is refused with the query-language code.
// Texts that are no time at all stay as they are.
TEST_F(Zones, ImpossibleTimesAreRefused) {
  struct Case {
    const char* filter;
    bool refused;
  };
  // Each refused text is laid out as a time but has a part out of range, such as month 13, hour
  // 24, second 60 or 29 February in 2023, no leap year. The others are a real leap day, texts
  // without the two-digit layout like "2024-1-1", a field that is not a time field, and a list
  // under "$in", which is not looked into.
  const Case cases[] = {
      {R"({"createTime": {"$gte": "2024-13-45 99:99:99"}})", true},
      {R"({"createTime": {"$lt": "2024-02-30"}})", true},
      {R"({"time": {"$gte": "2024-01-01T24:00:00+08:00"}})", true},
      {R"({"time": {"$gte": "2024-01-01 23:59:60"}})", true},
      {R"({"time": {"$gte": "2023-02-29T10:00:00.123Z"}})", true},
      {R"({"time": "2024-00"})", true},
      {R"({"$or": [{"updateTime": {"$lte": "2024-04-31 00:00:00"}}]})", true},
      {R"({"time": {"$gte": "2024-02-29 23:59:59"}})", false},
      {R"({"time": {"$gte": "not a time", "$lt": "2024-1-1"}})", false},
      {R"({"name": "2024-13-45 99:99:99"})", false},
      {R"({"time": {"$in": ["2024-13-45 99:99:99"]}})", false},
  };
  for (const char* zone : kZones) {
    SetZone(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.filter);
      // Parsed anew each round because the rewrite changes the filter in place.
      json filter = json::parse(c.filter);
      Status st = RewriteDynamicTimes(filter, Local(2024, 5, 14, 15, 0, 0));
      if (!c.refused) {
        EXPECT_TRUE(st.ok()) << st.error().Error();
        continue;
      }
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().StatusCode, 400);
      EXPECT_EQ(st.error().Code, 100020001);
      EXPECT_NE(st.error().Message.find("no such time"), std::string::npos) << st.error().Message;
    }
  }
}

}  // namespace
}  // namespace service::database
