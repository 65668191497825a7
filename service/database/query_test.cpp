// The query language without a database: time texts, dynamic time ranges,
// QueryOption reading and the SQL text with its bound values.

#include "service/database/query.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/logger/logger.h"

namespace service::database {
namespace {

using nlohmann::json;

// Feeds tables of inputs to the functions that read time texts, expand time phrases, parse query
// options and write SQL, then compares exact results. Time cases build a fixed `now` with Local
// and read results back with FormatLocal19, so expected strings are wall-clock texts that must
// hold in either test zone. The zone is process-wide state: it has to be set before Local is
// called, and the Zones fixture resets it afterwards. SQL cases check the statement and its bound
// values separately, using Texts to print the latter. SCOPED_TRACE names the failing table row.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Tests that change TZ derive from this fixture, because the variable outlives a test. TearDown
// sets UTC0 even after a failed ASSERT, so a later test does not inherit CST-8.
class Zones : public testing::Test {
 protected:
  void TearDown() override { SetZone("UTC0"); }
  static constexpr const char* kZones[] = {"UTC0", "CST-8"};
};

// std::tm counts years from 1900 and months from 0, so Local(2024, 5, 14, ...) stores 124 and 4.
// The fields are local time in the zone active at the call.
TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return FromLocalTm(tm);
}

// Each text is parsed and formatted back in both zones. Getting the same clock digits both times
// shows that neither the zone nor an offset in the text shifts the reading.
TEST_F(Zones, TimeTextsAreReadAsLocalClockTime) {
  struct Case {
    const char* text;
    // Where a text gives only a year, a month or a day, the missing parts are expected as their
    // lowest values: "2024-03" becomes midnight on 1 March.
    const char* want;  // "" when the text must fail
  };
  // Accepted layouts are told apart strictly: a fraction is dropped when it is followed by "Z" or
  // an offset, but the same fraction with no suffix fails. Dates must exist, so 30 February is
  // refused here instead of carrying into March as calendar moves do.
  const Case cases[] = {
      {"2024", "2024-01-01 00:00:00"},
      {"2024-03", "2024-03-01 00:00:00"},
      {"2024-03-05", "2024-03-05 00:00:00"},
      {"2024-03-05 10:20:30", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30+08:00", "2024-03-05 10:20:30"},  // the offset is not applied
      {"2024-03-05T10:20:30-05:00", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30.123456+08:00", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30Z", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30.123Z", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30.1Z", "2024-03-05 10:20:30"},
      {"2024-03-05T10:20:30.Z", ""},       // 21 characters with "Z"
      {"2024-03-05T10:20:30.1", ""},       // 21 characters without "Z"
      {"2024-03-05T10:20:30+08:000", ""},  // 26 characters
      {"2024-03-05T10:20:30.12x+08:00", ""},
      {"2024-03-05 10:20", ""},
      {"2024-02-30", ""},
      {"2023-02-29", ""},
      {"2024-02-29", "2024-02-29 00:00:00"},
      {"8151-03-05T10:20:30+08:00", "8151-03-05 10:20:30"},  // far years stay representable
      {"0001-01-01 00:00:00", "0001-01-01 00:00:00"},
      {"2024-13", ""},
      {"2024-03-05 24:00:00", ""},
      {"24-3-5", ""},
      {"abcd", ""},
      {"", ""},
  };
  for (const char* zone : kZones) {
    SetZone(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      std::optional<TimePoint> t = ParseTimeText(c.text);
      // An empty `want` marks a row that must be refused, so there is no time to format.
      if (*c.want == '\0') {
        EXPECT_FALSE(t.has_value());
      } else {
        // ASSERT and not EXPECT, since the next line dereferences the optional. It leaves the
        // whole test, so later rows are not run after this failure.
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(FormatLocal19(*t), c.want);
      }
    }
  }
}

// Ranges are half-open: the end is the first second that no longer belongs, so a single day ends
// at the next midnight.
TEST_F(Zones, ChineseRangeExpressions) {
  struct Case {
    const char* expr;
    // Year, month, day, hour, minute and second, in the order that Local takes them.
    std::array<int, 6> now;
    const char* start;
    const char* end;
  };
  const std::array<int, 6> tue = {2024, 5, 14, 15, 4, 5};  // a Tuesday in May
  // A Sunday, the edge case for weeks that start on Monday: 19 May still belongs to the week of 13
  // May, the same week as the Tuesday above.
  const std::array<int, 6> sun = {2024, 5, 19, 10, 0, 0};
  // Counted phrases snap to whole units unless they end in "当前", which keeps the time of day:
  // "前3天" starts at midnight on 11 May, "前3天当前" at 15:04:05 that day. "今年" runs twelve months from
  // the first of the current month, while "前1年" is a calendar year from January. A minus sign
  // reverses the direction, so "前-1天" covers today.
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
    SetZone(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.expr);
      // Built inside the loop because Local depends on the zone set just above. One value computed
      // before the loop would show different clock digits in the second zone.
      TimePoint now = Local(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4], c.now[5]);
      auto r = ChineseRange(c.expr, now);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(FormatLocal19(r->first), c.start);
      EXPECT_EQ(FormatLocal19(r->second), c.end);
    }
  }
}

// The counts are short enough for the integer reader to accept, so they reach the calendar
// arithmetic, where AddTo clamps them. Only the presence of a range is checked, as the clamped
// dates carry no meaning.
TEST(ChineseRange, AbsurdCountsGiveSomeRangeWithoutOverflow) {
  TimePoint now = Local(2024, 5, 14, 15, 0, 0);
  for (const char* text :
       {"前999999999999999999年", "后999999999999999999周当前", "前-99999999999季度"}) {
    SCOPED_TRACE(text);
    auto r = ChineseRange(text, now);
    ASSERT_TRUE(r.has_value());
  }
}

TEST(ChineseRange, TextsThatAreNotRangesStay) {
  TimePoint now = Local(2024, 5, 14, 15, 0, 0);
  // The texts fail at different steps: "当前星期" and "前3天天" have a prefix but no known unit, "前3" has
  // a count and no unit, and "前天前" has no digits, so its count cannot be read. "pump" has no
  // prefix at all.
  for (const char* text : {"", "pump", "当前", "当前星期", "前3", "前3天天", "后3days", "前天前"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ChineseRange(text, now).has_value());
  }
}

// "1.5" has to be picked up as one number for the integer reader to refuse it. The phrase then
// counts as no range, the filter keeps its text, and the log line is the only trace.
TEST(ChineseRange, NonIntegerCountIsLoggedAndLeftUnchanged) {
  logger::SetLevel(static_cast<int>(logger::Level::kError));
  // Created before the rewrite so that the error line it logs lands in Lines().
  logger::CapturedOutput out;
  json filter = {{"time", "前1.5天"}};
  RewriteDynamicTimes(filter, Local(2024, 5, 14, 15, 0, 0));
  EXPECT_EQ(filter, json({{"time", "前1.5天"}}));
  // The text form escapes the quotes of the parser's message.
  ASSERT_EQ(out.Lines().size(), 1u);
  const std::string line = out.Lines()[0];
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(时间周期转数字失败:strconv.Atoi: parsing \"1.5\": invalid syntax)"),
            std::string::npos)
      << line;
}

// With only a unit, the expression covers the current whole unit. With a signed count, a bare
// "now" keeps the clock time, while a first word such as "now/d" snaps to the unit of the last
// word.
TEST_F(Zones, NowExpressions) {
  struct Case {
    const char* expr;
    const char* start;  // "" when the text is not a now expression
    const char* end;
  };
  // For `now` at 15:04:05, "now - 3d" starts on 11 May at 15:04:05 and "now/d - 3d" at midnight
  // that day. The refused rows cover a double space, an unknown unit, a missing count, an operator
  // other than plus or minus, a parenthesis, and a text without "now".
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
      if (*c.start == '\0') {
        EXPECT_FALSE(r.has_value());
        // Rows that must fail stop here, since the checks below dereference the range.
        continue;
      }
      ASSERT_TRUE(r.has_value());
      // NowRange returns formatted text, so its bounds are compared directly, without
      // FormatLocal19.
      EXPECT_EQ(r->first, c.start);
      EXPECT_EQ(r->second, c.end);
    }
  }
}

// The same phrase sits under time fields and under other names, at the top level and inside lists,
// to show where the rewrite reaches and where it stops.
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
  RewriteDynamicTimes(filter, now);
  // The bounds from a Chinese phrase are wrapped as time operands and not stored as plain strings,
  // so AsTimeOperand is needed to read them back.
  EXPECT_EQ(AsTimeOperand(filter["time"]["$gte"]), "2024-05-14 00:00:00");
  EXPECT_EQ(AsTimeOperand(filter["time"]["$lt"]), "2024-05-15 00:00:00");
  EXPECT_EQ(filter["name"], "今天");
  // A date under an operator is filled up to a full second, here midnight, and becomes a time
  // operand.
  EXPECT_EQ(AsTimeOperand(filter["createTime"]["$gte"]), "2024-05-01 00:00:00");
  // This text does not have the layout of a time, so it is kept. The number under "$ne" is kept
  // because only strings are read.
  EXPECT_EQ(filter["createTime"]["$lt"], "not a time");
  EXPECT_EQ(filter["createTime"]["$ne"], 5);
  // Bounds from a "now" expression are plain strings, unlike the operands above, so the whole
  // object can be compared.
  EXPECT_EQ(filter["updateTime"],
            json({{"$gte", "2024-05-14 00:00:00"}, {"$lt", "2024-05-15 00:00:00"}}));
  EXPECT_EQ(filter["endTime"], json({{"$eq", "now d"}}));  // now forms only directly under a field
  EXPECT_EQ(AsTimeOperand(filter["$or"][0]["startTime"]["$gte"]), "2024-05-13 00:00:00");
  EXPECT_EQ(filter["$or"][1]["other"], "昨天");
  EXPECT_EQ(filter["$and"]["time"], "今天");  // only lists are looked into
}

// Reads each option from one text, then writes the result to JSON and reads it again. The
// "unknown" key must not cause an error.
TEST(ParseQueryOption, ReadsEveryKey) {
  Result<QueryOption> q = ParseQueryOption(R"({
    "limit": 5, "skip": 10, "sort": {"a": 1, "b": -1, "c": 2}, "filter": {"x": 1},
    "withCount": true, "project": {"a": 0, "b": "yes"}, "groupBy": {"g": "$a"},
    "groupFields": {"n": {"$sum": 1}}, "withoutBody": true, "withTags": true,
    "distinct": {"a": 1}, "unknown": "ignored"})");
  ASSERT_TRUE(q.ok()) << q.error().Error();
  EXPECT_EQ(q->limit, 5);
  EXPECT_EQ(q->skip, 10);
  // Sort keys are held as a list of pairs, as their order matters in ORDER BY. The value 2 is kept
  // at this stage; which directions reach the SQL is settled later.
  EXPECT_EQ(q->sort, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", -1}, {"c", 2}}));
  EXPECT_EQ(q->filter, json({{"x", 1}}));
  EXPECT_TRUE(q->with_count);
  // Only the keys select columns: "a" is listed although its value is 0, and "b" although its
  // value is a string.
  EXPECT_EQ(q->project, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q->without_body);
  EXPECT_TRUE(q->with_tags);
  EXPECT_EQ(ToJSON(*q)["groupFields"], json::parse(R"({"n": {"$sum": 1}})"));
  Result<QueryOption> back = QueryOptionFromJSON(ToJSON(*q));
  ASSERT_TRUE(back.ok());
  // Comparing the JSON of both objects covers every key that ToJSON writes, including those
  // without a check of their own above.
  EXPECT_EQ(ToJSON(*back), ToJSON(*q));
}

TEST(ParseQueryOption, BadInputIsA400) {
  std::string deep = R"({"filter": )";
  // Each pass opens an object and a list, so 200 passes give 400 nested levels inside the filter.
  for (int i = 0; i < 200; ++i) deep += R"({"$or": [)";
  const std::string inputs[] = {
      "{",
      "[1]",
      "not json",
      R"({"limit": "5"})",
      R"({"limit": 2.5})",
      R"({"skip": true})",
      R"({"sort": {"a": "asc"}})",
      R"({"filter": [1, 2]})",
      R"({"withCount": 1})",
      R"({"project": ["a"]})",
      deep,
  };
  for (const auto& text : inputs) {
    // Cut to 60 bytes, otherwise the nested input would fill the failure message.
    SCOPED_TRACE(text.substr(0, 60));
    Result<QueryOption> q = ParseQueryOption(text);
    // The error is read below, so a result that is ok has to end the test here.
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().StatusCode, 400);
    EXPECT_EQ(q.error().Code, 100020001);
  }
  // Both a JSON null and an empty object mean that no option was given, which is valid.
  EXPECT_TRUE(ParseQueryOption("null").ok());
  EXPECT_TRUE(ParseQueryOption("{}").ok());
}

TEST(QuoteIdent, QuotesAndDoublesPerDialect) {
  struct Case {
    Dialect d;
    const char* name;
    const char* want;
  };
  // A name that is already correctly quoted is not quoted twice, and for MySQL its double quotes
  // are replaced by backticks. `"a" OR 1=1 --"` also begins and ends with a quote, but its inner
  // quote is not doubled, so the whole text counts as a raw name and every quote in it is doubled.
  // On MySQL only backticks need doubling, hence a"b keeps its single quote.
  const Case cases[] = {
      {Dialect::kSqlite, "groupId", R"("groupId")"},
      {Dialect::kPostgres, R"(a"b)", R"("a""b")"},
      {Dialect::kPostgres, R"("quoted")", R"("quoted")"},
      {Dialect::kPostgres, R"("a""b")", R"("a""b")"},
      {Dialect::kSqlite, R"("a" OR 1=1 --")", R"("""a"" OR 1=1 --""")"},
      {Dialect::kMySQL, "a`b", "`a``b`"},
      {Dialect::kMySQL, R"("name")", "`name`"},
      {Dialect::kMySQL, R"(a"b)", R"(`a"b`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteIdent(c.d, c.name), c.want);
  }
  // On SQLite the second argument is left out of the address. The other dialects write it as a
  // prefix, quoted separately from the table name so that the dot stays a separator.
  EXPECT_EQ(TableAddress(Dialect::kSqlite, "p1", "driver_event"), R"("driver_event")");
  EXPECT_EQ(TableAddress(Dialect::kPostgres, R"(p"1)", "driver_event"), R"("p""1"."driver_event")");
  EXPECT_EQ(TableAddress(Dialect::kMySQL, "p`1", "driver_event"), "`p``1`.`driver_event`");
}

// Prints bound values in binding order, so that entry 0 belongs to :p0. Text is wrapped in single
// quotes, which keeps the text '12' distinct from the integer 12.
std::vector<std::string> Texts(const SqlText& s) {
  std::vector<std::string> out;
  for (const auto& a : s.args) {
    switch (a.kind) {
      case BoundValue::Kind::kNull:
        out.push_back("NULL");
        break;
      case BoundValue::Kind::kText:
        out.push_back("'" + a.text + "'");
        break;
      case BoundValue::Kind::kInt:
        out.push_back(std::to_string(a.integer));
        break;
      case BoundValue::Kind::kDouble:
        // std::to_string prints six decimals, so 1.5 becomes "1.500000". The expected rows call
        // the same function to match.
        out.push_back(std::to_string(a.real));
        break;
    }
  }
  return out;
}

// Client values must appear only in the bound list, with placeholders in the SQL. Object keys come
// out of json::parse in sorted order, so conditions follow that order and not the order in the
// text.
TEST(BuildCondition, ValuesAreBoundAndPatternsEscaped) {
  struct Case {
    Dialect d;
    const char* filter;
    const char* sql;
    // Values in placeholder order. On PostgreSQL the JSON path segments are bound too, and again
    // for each alternative, so two ports under a two-part path need six values.
    std::vector<std::string> args;
  };
  // "$regex" becomes LIKE: a plain pattern matches anywhere, "^" anchors the start, and a final
  // "$" is an ordinary character. "%", "_" and "!" are escaped with "!", so 50%_! is bound as
  // %50!%!_!!%. An empty list matches nothing, and its negation matches everything. Operands of an
  // unusable shape add no condition, and an unknown operator compares for equality.
  const Case cases[] = {
      {Dialect::kSqlite, R"({"name": "x' OR '1'='1"})", R"("name" = :p0)", {"'x' OR '1'='1'"}},
      {Dialect::kSqlite,
       R"({"name": {"$regex": "50%_!"}})",
       R"("name" LIKE :p0 ESCAPE '!')",
       {"'%50!%!_!!%'"}},
      {Dialect::kSqlite,
       R"({"name": {"$regex": "^pump$"}})",
       R"("name" LIKE :p0 ESCAPE '!')",
       {"'pump$%'"}},
      {Dialect::kSqlite,
       R"({"name": {"$regex": 12}})",
       R"("name" LIKE :p0 ESCAPE '!')",
       {"'%12%'"}},
      {Dialect::kSqlite, R"({"n": {"$regex": [1]}, "m": {"$in": 5}, "k": {"$exists": 1}})", "", {}},
      {Dialect::kSqlite,
       R"({"a": null, "b": {"$ne": null}})",
       R"("a" IS NULL AND "b" IS NOT NULL)",
       {}},
      {Dialect::kSqlite, R"({"a": [], "b": {"$nin": []}})", "1=0 AND 1=1", {}},
      {Dialect::kSqlite,
       R"({"a": {"$not": {"$in": [1], "$regex": "^x", "$gt": 3}}})",
       R"("a" NOT IN (:p0) AND "a" NOT LIKE :p1 ESCAPE '!')",
       {"1", "'x%'"}},
      {Dialect::kSqlite, R"({"a": {"$whatever": true}})", R"("a" = :p0)", {"1"}},
      {Dialect::kSqlite,
       R"({"$or": [{"a": 1, "b": 2}, {"c": 3}], "d": 4})",
       R"((("a" = :p0 AND "b" = :p1) OR ("c" = :p2)) AND "d" = :p3)",
       {"1", "2", "3", "4"}},
      {Dialect::kSqlite,
       R"({"$or": {"a": 1, "b": 2}})",
       R"(("a" = :p0 AND "b" = :p1))",
       {"1", "2"}},
      {Dialect::kSqlite,
       R"({"device.settings.ip": "1.2.3.4"})",
       R"(json_extract("device",:p0) = :p1)",
       {R"('$."settings"."ip"')", "'1.2.3.4'"}},
      {Dialect::kPostgres,
       R"({"device.settings.port": [502, 503]})",
       R"((json_extract_path_text(CAST("device" AS json),:p0,:p1) = :p2 OR )"
       R"(json_extract_path_text(CAST("device" AS json),:p3,:p4) = :p5))",
       {"'settings'", "'port'", "'502'", "'settings'", "'port'", "'503'"}},
      {Dialect::kMySQL,
       R"({"device.a\"b": true})",
       R"(JSON_UNQUOTE(JSON_EXTRACT(`device`,:p0)) = :p1)",
       {R"('$."a\"b"')", "'true'"}},
      {Dialect::kMySQL, R"({"a`b": {"$gte": 1.5}})", "`a``b` >= :p0", {std::to_string(1.5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Result<SqlText> s = BuildCondition(c.d, json::parse(c.filter));
    ASSERT_TRUE(s.ok()) << s.error().Error();
    EXPECT_EQ(s->sql, c.sql);
    EXPECT_EQ(Texts(*s), c.args);
  }
}

// The column is formatted to the same 19-character text as the operand. With the largest unit
// first and fixed widths, text order equals time order, so >= works on strings in all three
// dialects.
TEST(BuildCondition, TimeOperandsCompareInTextForm) {
  json filter = {{"time", {{"$gte", TimeOperand(Local(2024, 5, 14, 0, 0, 0))}}}};
  struct Case {
    Dialect d;
    const char* sql;
  };
  const Case cases[] = {
      {Dialect::kSqlite, R"(strftime('%Y-%m-%d %H:%M:%S',"time") >= :p0)"},
      {Dialect::kPostgres, R"(to_char("time",'YYYY-MM-DD HH24:MI:SS') >= :p0)"},
      {Dialect::kMySQL, "DATE_FORMAT(`time`,'%Y-%m-%d %H:%i:%s') >= :p0"},
  };
  for (const Case& c : cases) {
    Result<SqlText> s = BuildCondition(c.d, filter);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->sql, c.sql);
    EXPECT_EQ(Texts(*s), std::vector<std::string>{"'2024-05-14 00:00:00'"});
  }
}

TEST(BuildCondition, RefusesWhatCannotBeSafelyWritten) {
  std::string huge = R"({"id": [)";
  // The loop includes the limit itself, so the list holds kMaxBoundValues + 1 ids, the smallest
  // number that must be refused.
  for (size_t i = 0; i <= kMaxBoundValues; ++i)
    huge += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  huge += "]}";
  json deep = json::object();
  // Each pass wraps the previous filter in another "$and" list, which ends five passes beyond
  // kMaxFilterDepth.
  for (int i = 0; i < kMaxFilterDepth + 5; ++i) deep = json{{"$and", json::array({deep})}};
  // Names holding a colon or a single quote are refused, also inside a "$or" group, before any SQL
  // is returned.
  const json inputs[] = {
      json::parse(R"({"na:me": 1})"),
      json::parse(R"({"na'me": 1})"),
      json::parse(R"({"$or": [{"x'": 1}]})"),
      json::parse(huge),
      deep,
  };
  for (const auto& f : inputs) {
    SCOPED_TRACE(f.dump().substr(0, 60));
    Result<SqlText> s = BuildCondition(Dialect::kPostgres, f);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().StatusCode, 400);
    EXPECT_EQ(s.error().Code, 100020001);
  }
}

TEST(BuildListQuery, PagingProjectionSortAndGrouping) {
  TableDef t{"rec", {}};
  for (const char* n : {"id", "name", "time"}) {
    Column c;
    c.name = n;
    // Only "time" gets the time type, so it is the one column that the expected SELECT formats as
    // text.
    c.type = std::string(n) == "time" ? ColumnType::kTime : ColumnType::kText;
    t.columns.push_back(c);
  }
  struct Case {
    Dialect d;
    const char* query;
    const char* select;
    // The count leaves out paging and sorting. With grouping it wraps the grouped SELECT, because
    // the total wanted is the number of groups and not of rows.
    const char* count;
  };
  // A skip without a limit has no effect, yet a limit of 0 is written out as LIMIT 0. Unknown
  // columns, sort directions such as 3, and unsupported aggregates or date formats are dropped
  // without an error. A grouping by a time part is sorted by that part ascending, unless the query
  // gives its own usable sort.
  const Case cases[] = {
      {Dialect::kSqlite, R"({"skip": 10})",
       R"(SELECT "id","name",strftime('%Y-%m-%d %H:%M:%S',"time") AS "time" FROM "rec")",
       R"(SELECT count(*) FROM "rec")"},
      {Dialect::kSqlite, R"({"skip": 10, "limit": 5, "project": {"id": 1, "x": 1, "": 1}})",
       R"(SELECT "id" FROM "rec" LIMIT 5 OFFSET 10)", R"(SELECT count(*) FROM "rec")"},
      {Dialect::kSqlite, R"({"limit": 0, "sort": {"name": -1, "zz": 1, "id": 3}})",
       R"(SELECT "id","name",strftime('%Y-%m-%d %H:%M:%S',"time") AS "time" FROM "rec" ORDER BY "name" DESC LIMIT 0)",
       R"(SELECT count(*) FROM "rec")"},
      {Dialect::kPostgres,
       R"({"groupBy": {"h": {"$hour": "$time"}, "n": "$name"}, "groupFields": {"c": {"$count": "$id"}, "s": {"$sum": 1}, "z": {"$median": "id"}}})",
       R"(SELECT count("id") AS "c",sum(1) AS "s",to_char("time",'HH24') AS "h","name" AS "n" FROM "p"."rec" GROUP BY "h","name" ORDER BY "h" ASC)",
       R"(SELECT count(*) FROM (SELECT count("id") AS "c",sum(1) AS "s",to_char("time",'HH24') AS "h","name" AS "n" FROM "p"."rec" GROUP BY "h","name") AS q)"},
      {Dialect::kMySQL,
       R"({"groupBy": {"d": {"$dateToString": {"format": "%Y-%m-%dT%H:00:00", "date": "time"}}, "x": {"$dateToString": {"format": "%j", "date": "time"}}}, "groupFields": {"m": {"$max": {"$avg": "name", "$nope": "id", "$min": 2}}}, "sort": {"m": -1}})",
       "SELECT max(`name`) AS `m`,max(2) AS `m`,DATE_FORMAT(`time`,'%Y-%m-%d %H:00:00') AS `d` "
       "FROM `p`.`rec` "
       "GROUP BY `d` ORDER BY `m` DESC",
       "SELECT count(*) FROM (SELECT max(`name`) AS `m`,max(2) AS `m`,DATE_FORMAT(`time`,'%Y-%m-%d "
       "%H:00:00') AS "
       "`d` FROM `p`.`rec` GROUP BY `d`) AS q"},
      {Dialect::kSqlite, R"({"groupBy": {"w": {"$week": "time"}, "k": ""}, "project": {"id": 1}})",
       R"(SELECT "id","k",strftime('%W',"time") AS "w" FROM "rec" GROUP BY "k","w" ORDER BY "w" ASC)",
       R"(SELECT count(*) FROM (SELECT "id","k",strftime('%W',"time") AS "w" FROM "rec" GROUP BY "k","w") AS q)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Result<QueryOption> q = ParseQueryOption(c.query);
    ASSERT_TRUE(q.ok());
    // The current time can be passed here because no row has a filter, so nothing in the expected
    // SQL depends on it.
    Result<ListQuery> l =
        BuildListQuery(c.d, TableAddress(c.d, "p", "rec"), t, *q,
                       std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    ASSERT_TRUE(l.ok()) << l.error().Error();
    EXPECT_EQ(l->select.sql, c.select);
    EXPECT_EQ(l->count.sql, c.count);
  }
}

}  // namespace
}  // namespace service::database
