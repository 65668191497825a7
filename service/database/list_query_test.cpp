// List queries without a database: the page and count statements of paging,
// projection, sort and grouping in each dialect.

#include "service/database/list_query.h"

#include <chrono>

#include <gtest/gtest.h>

#include "service/database/dialect.h"

namespace service::database {
namespace {

// Each case is compared as exact text, so spacing and column order matter. JSON objects iterate in
// key order, not in the order written: the last case writes "w" before "k" but expects "k" first
// in both SELECT and GROUP BY.
TEST(BuildListQuery, PagingProjectionSortAndGrouping) {
  TableDef t{"rec", {}};
  for (const char* n : {"id", "name", "time"}) {
    Column c;
    c.name = n;
    // The type of "time" is what makes the expected text wrap it in strftime; as a text column it
    // would be selected by its bare name.
    c.type = std::string(n) == "time" ? ColumnType::kTime : ColumnType::kText;
    t.columns.push_back(c);
  }
  struct Case {
    Dialect d;
    const char* query;
    const char* select;
    const char* count;
  };
  // Entries that must vanish are mixed with valid ones: the unknown column "x", the empty key,
  // sort direction 3, the operator "$median" and the format "%j". Each case thus also shows that a
  // dropped entry leaves no stray comma or clause behind.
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
    // Adds the query text to a failure message, as the cases share the same assertions.
    SCOPED_TRACE(c.query);
    Result<QueryOption> q = ParseQueryOption(c.query);
    // ASSERT rather than EXPECT, because the next statement dereferences the result.
    ASSERT_TRUE(q.ok());
    // The real clock cannot change the outcome, as no case carries a filter with times to rewrite.
    // The project "p" shows up in the PostgreSQL and MySQL addresses only; SQLite uses the bare
    // table name.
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
