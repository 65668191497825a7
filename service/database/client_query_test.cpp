// The query language through the client on SQLite, PostgreSQL and MariaDB:
// one table of cases run unchanged on each database and in two zones,
// the row form of what is read, grouping, and hostile names and values.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/database/client_fixture.h"
#include "service/database/list_query.h"
#include "service/database/sql_text.h"

namespace service::database {
namespace {

using nlohmann::json;

// One query with the ids it must return. The defaulted members at the end let most cases give only
// a name, a query and ids.
struct QueryCase {
  const char* name;
  const char* query;
  std::vector<std::string> ids;  // expected, in order when `ordered`
  bool ordered = false;
  // Stays 0 for queries without withCount, which must report no count. With it, the count covers
  // all matches regardless of the limit: 9 for a query that returns two rows.
  int64_t count = 0;
  // The clock: Tuesday 2024-05-14 15:00 unless set.
  std::array<int, 6> clock = {2024, 5, 14, 15, 0, 0};
};

// The time cases follow from the default clock, Tuesday 2024-05-14 15:00. Weeks start on Monday,
// so on Sunday the 19th this week still begins with d4 on the 13th. Three days back means the
// whole days 11 to 13, giving d4, e5 and f6; counted from now it also takes a1 but not b2, which
// is later that day. There f6 lies exactly three days before the clock, so the lower edge is
// included. The current quarter starts with g7 on April 1, and i9, one second earlier, belongs to
// the previous one.
std::vector<QueryCase> QueryCases() {
  std::vector<std::string> all_but_a1(kAll.begin() + 1, kAll.end());
  // In the text cases, ^ and $ anchor a plain substring. With both present only ^ works as an
  // anchor: "^pump$" looks for names starting with "pump$" and finds d4, "pump$x". Percent and
  // underscore must not act as LIKE wildcards, or "100%_" would also find "100 ok" and "p_mp"
  // would find the pumps. Conditions that add nothing, such as an empty regex or $in without a
  // list, return all nine rows.
  return {
      {"everything", "{}", kAll},
      {"skip without limit reads from the first", R"({"skip": 10, "sort": {"id": 1}})", kAll, true},
      {"skip and limit", R"({"skip": 2, "limit": 3, "sort": {"id": 1}})", {"c3", "d4", "e5"}, true},
      {"negative limit reads all", R"({"limit": -1})", kAll},
      {"negative skip ignores the limit", R"({"skip": -1, "limit": 2})", kAll},
      {"withCount counts every match",
       R"({"withCount": true, "limit": 2, "sort": {"id": 1}})",
       {"a1", "b2"},
       true,
       9},
      {"withoutBody only counts", R"({"withoutBody": true, "withCount": true})", {}, false, 9},
      {"withCount with a filter",
       R"({"withCount": true, "filter": {"groupId": "h"}})",
       {"c3", "e5", "h8"},
       false,
       3},
      {"regex prefix", R"({"filter": {"name": {"$regex": "^pump"}}})", {"a1", "b2", "d4", "i9"}},
      {"regex suffix", R"({"filter": {"name": {"$regex": "pump$"}}})", {"c3"}},
      {"regex both anchors keeps the dollar",
       R"({"filter": {"name": {"$regex": "^pump$"}}})",
       {"d4"}},
      {"regex percent and underscore are literal",
       R"({"filter": {"name": {"$regex": "100%_"}}})",
       {"e5"}},
      {"regex underscore alone is literal", R"({"filter": {"name": {"$regex": "p_mp"}}})", {}},
      {"empty regex adds nothing", R"({"filter": {"name": {"$regex": ""}}})", kAll},
      {"not a value", R"({"filter": {"id": {"$not": "a1"}}})", all_but_a1},
      {"not in",
       R"({"filter": {"id": {"$not": {"$in": ["a1", "b2"]}}}})",
       {"c3", "d4", "e5", "f6", "g7", "h8", "i9"}},
      {"not regex",
       R"({"filter": {"name": {"$not": {"$regex": "^pump"}}}})",
       {"c3", "e5", "f6", "g7", "h8"}},
      {"or with another field",
       R"({"filter": {"$or": [{"runMode": "one"}, {"runMode": "cluster"}], "groupId": "g"}})",
       {"a1", "b2", "f6", "g7", "i9"}},
      {"and list", R"({"filter": {"$and": [{"groupId": "h"}, {"runMode": "one"}]}})", {"c3", "h8"}},
      {"or nested in and",
       R"({"filter": {"$and": [{"$or": [{"id": "a1"}, {"id": "c3"}]}, {"groupId": "g"}]}})",
       {"a1"}},
      {"list means in", R"({"filter": {"id": ["a1", "c3", "zz"]}})", {"a1", "c3"}},
      {"in and nin",
       R"({"filter": {"groupId": {"$in": ["h"]}, "id": {"$nin": ["c3"]}}})",
       {"e5", "h8"}},
      {"in with a non-list adds nothing", R"({"filter": {"id": {"$in": "a1"}}})", kAll},
      {"dotted JSON path", R"({"filter": {"device.settings.ip": "10.0.0.1"}})", {"a1", "d4"}},
      {"dotted JSON path number", R"({"filter": {"device.settings.port": 502}})", {"a1"}},
      {"dotted JSON path list",
       R"({"filter": {"device.settings.ip": ["10.0.0.1", "x"]}})",
       {"a1", "d4"}},
      {"bool equality", R"({"filter": {"disable": true}})", {"b2"}},
      {"exists false", R"({"filter": {"disable": {"$exists": false}}})", {"d4"}},
      {"ne null", R"({"filter": {"device": {"$ne": null}, "groupId": "h"}})", {"e5", "h8"}},
      {"comparison on text", R"({"filter": {"id": {"$gt": "g7"}}})", {"h8", "i9"}},
      {"today on a Tuesday", R"({"filter": {"time": "今天"}})", {"a1", "b2"}},
      {"this week on a Tuesday", R"({"filter": {"time": "本周"}})", {"a1", "b2", "c3", "d4"}},
      {"this week on a Sunday",
       R"({"filter": {"time": "本周"}})",
       {"a1", "b2", "c3", "d4"},
       false,
       0,
       {2024, 5, 19, 10, 0, 0}},
      {"last week", R"({"filter": {"time": "上周"}})", {"e5", "f6"}},
      {"three days back", R"({"filter": {"time": "前3天"}})", {"d4", "e5", "f6"}},
      {"three days back from now",
       R"({"filter": {"time": "前3天当前"}})",
       {"a1", "d4", "e5", "f6"}},
      {"current quarter in May",
       R"({"filter": {"time": "当前季度"}})",
       {"a1", "b2", "c3", "d4", "e5", "f6", "g7"}},
      {"one quarter back in May", R"({"filter": {"time": "前1季度"}})", {"h8", "i9"}},
      {"range expression inside an operator",
       R"({"filter": {"time": {"$eq": "今天"}}})",
       {"a1", "b2"}},
      {"time texts in operators",
       R"({"filter": {"time": {"$gte": "2024-05-14", "$lt": "2024-05-15"}}})",
       {"a1", "b2"}},
      {"rewritten inside an or list",
       R"({"filter": {"$or": [{"time": "今天"}, {"id": "h8"}]}})",
       {"a1", "b2", "h8"}},
      {"now with a unit", R"({"filter": {"time": "now d"}})", {"a1", "b2"}},
      {"now minus days", R"({"filter": {"time": "now - 3d"}})", {"a1", "d4", "e5", "f6"}},
      {"unknown sort key is dropped",
       R"({"sort": {"nosuch": 1, "id": -1}, "limit": 2})",
       {"i9", "h8"},
       true},
      {"sort on a time column", R"({"sort": {"time": 1}, "limit": 3})", {"h8", "i9", "g7"}, true},
  };
}

TEST_P(ClientTest, QueryCasesInEveryZone) {
  // The rows are saved once, before any zone change, and the same ids are expected in both zones:
  // stored times keep their wall-clock reading.
  SaveAll(Dataset());
  // In POSIX notation the sign is reversed, so CST-8 is eight hours ahead of UTC.
  for (const char* zone : {"UTC0", "CST-8"}) {
    SetZone(zone);
    for (const QueryCase& c : QueryCases()) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name + " " + c.query);
      // Local has to run after SetZone, since the same clock reading is a different instant in
      // each zone, and before Find, whose client reads now_.
      now_ = Local(c.clock[0], c.clock[1], c.clock[2], c.clock[3], c.clock[4], c.clock[5]);
      // No case expects -1, so a Find that fails and leaves the count alone is noticed.
      int64_t count = -1;
      std::vector<std::string> got = Ids(Find(c.query, &count));
      std::vector<std::string> want = c.ids;
      // Without a sort the databases may return rows in different orders, so both sides are sorted
      // and only the set of ids is compared.
      if (!c.ordered) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(count, c.count);
    }
  }
}

// Time operands compare the bare column, with the meaning of comparing its
// 19-character text: each boundary second on either side of the operand.
TEST_P(ClientTest, TimeOperandsKeepTheTextMeaningAtTheBoundaries) {
  // One row a second before the operand, one on it and one a second after, so an operator that is
  // off by one second picks a wrong row.
  SaveAll({Record("t0", "n0", "g", "one", nullptr, nullptr, "2024-05-14 09:59:59"),
           Record("t1", "n1", "g", "one", nullptr, nullptr, "2024-05-14 10:00:00"),
           Record("t2", "n2", "g", "one", nullptr, nullptr, "2024-05-14 10:00:01")});
  for (const char* zone : {"UTC0", "CST-8"}) {
    SetZone(zone);
    // Built anew after SetZone, so that it means 10:00:00 on the wall clock in either zone.
    const json t = TimeOperand(Local(2024, 5, 14, 10, 0, 0));
    // The last second a 19-character text can hold. A comparison rewritten to use the following
    // second would need the year 10000, so $lte must still match all rows and $gt none.
    const json last = TimeOperand(Local(9999, 12, 31, 23, 59, 59));
    struct Case {
      json filter;
      std::vector<std::string> ids;
    };
    // A bare operand means the same as $eq, and $not with an operand the same as $ne. Two
    // operators on one field must both hold, so $gte and $lte on the same second leave only t1.
    const Case cases[] = {
        {{{"time", {{"$gte", t}}}}, {"t1", "t2"}},
        {{{"time", {{"$gt", t}}}}, {"t2"}},
        {{{"time", {{"$lte", t}}}}, {"t0", "t1"}},
        {{{"time", {{"$lt", t}}}}, {"t0"}},
        {{{"time", {{"$eq", t}}}}, {"t1"}},
        {{{"time", t}}, {"t1"}},
        {{{"time", {{"$ne", t}}}}, {"t0", "t2"}},
        {{{"time", {{"$not", t}}}}, {"t0", "t2"}},
        {{{"time", {{"$gte", t}, {"$lte", t}}}}, {"t1"}},
        {{{"time", {{"$lte", last}}}}, {"t0", "t1", "t2"}},
        {{{"time", {{"$gt", last}}}}, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.filter.dump());
      QueryOption q;
      // The filter is set directly because its operand comes from TimeOperand as a JSON value,
      // while Find takes query text.
      q.filter = c.filter;
      q.sort = {{"id", 1}};
      std::vector<Row> rows;
      Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, q, &rows);
      ASSERT_TRUE(n.ok()) << n.error().Error();
      EXPECT_EQ(Ids(rows), c.ids);
    }
  }
}

// The statement of a listing with its bound texts written in, for EXPLAIN.
std::string Inlined(const SqlText& s) {
  std::string sql = s.sql;
  // Goes from the last argument to the first: the placeholder of argument 1 may be the start of
  // that of argument 10, and replacing it first would damage the longer one. The test comes before
  // the decrement, so the unsigned index handles 0 and an empty list.
  for (size_t i = s.args.size(); i-- > 0;) {
    const std::string ph = Placeholder(i);
    const std::string lit = "'" + s.args[i].text + "'";
    // Replaces each occurrence, as one argument may be used more than once. The literal is not
    // escaped, so the text may contain neither a quote nor its own placeholder; the dates used
    // here contain neither.
    for (size_t p; (p = sql.find(ph)) != std::string::npos;) sql.replace(p, ph.size(), lit);
  }
  return sql;
}

// On SQLite the plan text is stable enough to assert: a time range with a
// sort on time searches and walks the time index (no scan, no sort step).
// The plans of the other servers depend on their statistics; see
// docs/benchmarks/database.md.
TEST_P(ClientTest, TimeRangeAndTimeSortUseTheTimeIndex) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "plan recorded in the docs";
  SaveAll(Dataset());
  Result<QueryOption> q = ParseQueryOption(
      R"({"filter": {"time": {"$gte": "2024-05-01", "$lt": "2024-05-15"}},
          "sort": {"time": -1}, "limit": 5, "withCount": true})");
  ASSERT_TRUE(q.ok());
  // Builds the statements directly to get at their SQL text, from the same table, options and
  // clock that the client uses below. The table name is passed already quoted.
  Result<ListQuery> lq = BuildListQuery(Dialect::kSqlite, "\"qt_record\"", table_, *q, now_);
  ASSERT_TRUE(lq.ok()) << lq.error().Error();
  std::vector<Row> rows;
  ASSERT_TRUE(client_->FindFilter(Context::Background(), project_, table_, *q, &rows).ok());
  // The range takes a1, b2, d4, e5 and f6. c3 falls exactly on the excluded upper bound and g7
  // lies in April.
  ASSERT_EQ(rows.size(), 5u);

  auto lease = db_->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  // The count is a statement of its own and must use the index just like the listing.
  for (const SqlText* s : {&lq->select, &lq->count}) {
    std::string plan;
    soci::rowset<soci::row> steps =
        (lease->Session().prepare << "EXPLAIN QUERY PLAN " + Inlined(*s));
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step. The newline marks
    // its end for the SCAN check below.
    for (const soci::row& r : steps) plan += r.get<std::string>(3) + "\n";
    SCOPED_TRACE(s->sql + "\n" + plan);
    // SQLite puts the constrained columns in parentheses after the index name, so the open
    // parenthesis shows that the range narrows the search rather than the index merely being
    // walked. Leaving out the word before INDEX also admits a covering index.
    EXPECT_NE(plan.find("INDEX qt_record_idx_time ("), std::string::npos);
    EXPECT_EQ(plan.find("SCAN qt_record\n"), std::string::npos);
    // SQLite reports a separate sort as a temporary B-tree, which is not needed when rows already
    // come in index order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);
  }
}

TEST_P(ClientTest, RowsComeBackInTheRowForm) {
  // Must come before SaveAll, because createTime is filled in from the clock when a row is
  // inserted.
  now_ = Local(2024, 6, 1, 8, 30, 0);
  SaveAll(Dataset());
  std::vector<Row> rows = Find(R"({"filter": {"id": {"$in": ["a1", "d4"]}}, "sort": {"id": 1}})");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["time"], "2024-05-14 00:00:00");
  EXPECT_EQ(rows[0]["createTime"], "2024-06-01 08:30:00");  // insertion time from the clock
  EXPECT_EQ(rows[0]["disable"], false);
  // The device comes back as the text that was stored, not as an object, so it has to be parsed
  // first.
  EXPECT_EQ(json::parse(rows[0]["device"].get<std::string>())["settings"]["port"], 502);
  EXPECT_TRUE(rows[0]["table"].is_null());
  EXPECT_TRUE(rows[1]["disable"].is_null());

  std::vector<Row> projected =
      Find(R"({"project": {"id": 1, "time": 1, "nosuch": 1}, "filter": {"id": "a1"}})");
  ASSERT_EQ(projected.size(), 1u);
  // Comparing the whole row shows that the unknown name in the projection is dropped and that no
  // other column comes along.
  EXPECT_EQ(projected[0], json({{"id", "a1"}, {"time", "2024-05-14 00:00:00"}}));
}

// Numbers may come back as text (MySQL decimals) or numbers.
double Num(const json& v) {
  return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
}

TEST_P(ClientTest, GroupingWithAggregatesAndDateParts) {
  SaveAll(Dataset());
  // A $sum of 1 counts rows: a1, b2, d4, f6, g7 and i9 make 6 for g, and c3, e5 and h8 make 3 for
  // h.
  std::vector<Row> by_group = Find(
      R"({"groupBy": {"g": "$groupId"}, "groupFields": {"n": {"$sum": 1}}, "sort": {"g": 1}})");
  ASSERT_EQ(by_group.size(), 2u);
  EXPECT_EQ(by_group[0]["g"], "g");
  EXPECT_EQ(Num(by_group[0]["n"]), 6);
  EXPECT_EQ(by_group[1]["g"], "h");
  EXPECT_EQ(Num(by_group[1]["n"]), 3);

  int64_t count = -1;
  std::vector<Row> by_month = Find(
      R"({"groupBy": {"month": {"$dateToString": {"format": "%Y-%m", "date": "$time"}}},
          "groupFields": {"n": {"$count": "id"}}, "withCount": true})",
      &count);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& r : by_month) got.emplace_back(r["month"].get<std::string>(), Num(r["n"]));
  std::vector<std::pair<std::string, double>> want = {
      {"2024-01", 1}, {"2024-03", 1}, {"2024-04", 1}, {"2024-05", 6}};
  EXPECT_EQ(got, want);  // sorted by the date alias when the query has no sort
  // With grouping the count is the number of groups, here four months, not the nine rows behind
  // them.
  EXPECT_EQ(count, 4);

  std::vector<Row> by_day = Find(
      R"({"groupBy": {"d": {"$dayOfMonth": "time"}}, "groupFields": {"n": {"$count": "id"}},
          "filter": {"groupId": "h"}})");
  std::vector<std::string> days;
  for (const auto& r : by_day) days.push_back(r["d"].get<std::string>());
  // From h8, e5 and c3. Day parts are two-digit texts, so 1 comes back as "01" and text order
  // agrees with day order.
  EXPECT_EQ(days, (std::vector<std::string>{"01", "12", "15"}));
}

TEST_P(ClientTest, HostileNamesAndValuesStayData) {
  SaveAll(Dataset());
  struct Hostile {
    const char* query;
    bool refused;  // a 400 instead of an empty answer
  };
  // The names and values try to break out of each place they can reach: a text literal, a JSON
  // path, a quoted identifier in either quoting style, a sort key, and a group alias that looks
  // like a placeholder.
  const Hostile cases[] = {
      {R"({"filter": {"name": "x' OR '1'='1"}})", false},
      {R"({"filter": {"device.settings.ip') OR 1=1 --": "x"}})", false},
      {R"({"filter": {"na'me": "x"}})", true},
      {R"({"filter": {"device.a\"b": "x"}})", false},
      {R"({"filter": {"name\" OR 1=1 --": "x"}})", false},
      {R"({"filter": {"name` OR 1=1 --": "x"}})", false},
      {R"({"filter": {"name": {"$regex": "%' OR 1=1 --"}}})", false},
      {R"({"sort": {"id; DROP TABLE qt_record": 1}})", false},
      {R"({"groupBy": {"a:p0": "$id"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Result<QueryOption> q = ParseQueryOption(c.query);
    // Parsing accepts all of these, so a refusal has to come from FindFilter.
    ASSERT_TRUE(q.ok());
    std::vector<Row> rows;
    Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, *q, &rows);
    if (c.refused) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().StatusCode, 400);
      EXPECT_EQ(n.error().Code, 100020001);
    } else if (n.ok()) {
      // Either no match or all rows (a dropped sort key): never a widened filter.
      EXPECT_TRUE(rows.empty() || rows.size() == kAll.size());
    } else {
      // The same query may end here on one database and with an empty result on another, since
      // they differ in how they treat a quoted name that matches no column.
      EXPECT_EQ(n.error().Code, 100030001);  // a quoted name that is no column
    }
  }
  // Runs after all the cases to show that the table still exists with its nine rows, in particular
  // after the sort key that contains DROP TABLE.
  Result<int64_t> total = client_->Count(Context::Background(), project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 9);
}

}  // namespace
}  // namespace service::database
