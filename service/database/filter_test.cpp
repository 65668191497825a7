// Filter conditions without a database: the SQL text, the values bound in
// placeholder order, and the refusals of what cannot be written safely.

#include "service/database/filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/database/zone_fixture.h"

namespace service::database {
namespace {

using nlohmann::json;

// Sends filters through BuildCondition and compares the complete SQL and the bound values with
// what is expected. The values are rendered as text first, with quotes around strings, so that the
// string '502' and the integer 502 differ and a wrong bind type fails. One test covers ordinary
// operators and paths, one covers time operands, and one the refusals. They run without a
// database.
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
        out.push_back(std::to_string(a.real));
        break;
    }
  }
  return out;
}

TEST(BuildCondition, ValuesAreBoundAndPatternsEscaped) {
  struct Case {
    Dialect d;
    const char* filter;
    const char* sql;
    std::vector<std::string> args;
  };
  // The quote in the first filter stays unchanged in its value, since bound text needs no
  // escaping. Operands of an unusable type, such as "$in" with 5, give an empty condition, not an
  // error. The path cases show the operand's form: SQLite takes the whole path as one value,
  // PostgreSQL one value per key, and MySQL compares true as text.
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
    // Stops the test here on failure, because the next lines read the result's value.
    ASSERT_TRUE(s.ok()) << s.error().Error();
    EXPECT_EQ(s->sql, c.sql);
    // Order counts: the element at index n must be the value of :pn.
    EXPECT_EQ(Texts(*s), c.args);
  }
}

TEST(BuildCondition, TimeOperandsCompareTheBareColumn) {
  const json t = TimeOperand(Local(2024, 5, 14, 0, 0, 0));
  // The three expected lists are the start of the second, its successor, and both in placeholder
  // order. An operator that needs a single bound must bind a single value.
  const std::vector<std::string> at = {"'2024-05-14 00:00:00'"};
  const std::vector<std::string> after = {"'2024-05-14 00:00:01'"};
  const std::vector<std::string> both = {"'2024-05-14 00:00:00'", "'2024-05-14 00:00:01'"};
  struct Case {
    Dialect d;
    // Held as JSON rather than text, because the operand comes ready-made from TimeOperand.
    json filter;
    const char* sql;
    std::vector<std::string> args;
  };
  // SQLite compares with the bare placeholder, while PostgreSQL and MySQL cast it to the column's
  // type; in each case the column itself stays free of functions. "$ne" and "$not" must give the
  // same text.
  const Case cases[] = {
      {Dialect::kSqlite, {{"time", {{"$gte", t}}}}, R"("time" >= :p0)", at},
      {Dialect::kSqlite, {{"time", {{"$lt", t}}}}, R"("time" < :p0)", at},
      // The text of a stored time equals `t` within the whole second after it.
      {Dialect::kSqlite, {{"time", {{"$gt", t}}}}, R"("time" >= :p0)", after},
      {Dialect::kSqlite, {{"time", {{"$lte", t}}}}, R"("time" < :p0)", after},
      {Dialect::kSqlite, {{"time", t}}, R"(("time" >= :p0 AND "time" < :p1))", both},
      {Dialect::kSqlite, {{"time", {{"$ne", t}}}}, R"(("time" < :p0 OR "time" >= :p1))", both},
      {Dialect::kSqlite, {{"time", {{"$not", t}}}}, R"(("time" < :p0 OR "time" >= :p1))", both},
      {Dialect::kPostgres, {{"time", {{"$gte", t}}}}, R"("time" >= CAST(:p0 AS timestamp))", at},
      {Dialect::kMySQL, {{"time", {{"$lte", t}}}}, "`time` < CAST(:p0 AS DATETIME)", after},
      // The last second of the calendar has no successor text.
      {Dialect::kSqlite,
       {{"time", {{"$lte", TimeOperand(Local(9999, 12, 31, 23, 59, 59))}}}},
       R"("time" <= :p0)",
       {"'9999-12-31 23:59:59'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    Result<SqlText> s = BuildCondition(c.d, c.filter);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->sql, c.sql);
    EXPECT_EQ(Texts(*s), c.args);
  }
}

TEST(BuildCondition, RefusesWhatCannotBeSafelyWritten) {
  std::string huge = R"({"id": [)";
  // The loop includes the limit itself, so the list holds kMaxBoundValues + 1 ids, the smallest
  // size that is refused.
  for (size_t i = 0; i <= kMaxBoundValues; ++i)
    huge += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  huge += "]}";
  json deep = json::object();
  // Each turn wraps the filter in one more "$and". The innermost object is empty, so without the
  // depth check the result would be an empty condition and no error.
  for (int i = 0; i < kMaxFilterDepth + 5; ++i) deep = json{{"$and", json::array({deep})}};
  // The third filter hides its bad name inside "$or", which shows that an error in a nested group
  // reaches the caller.
  const json inputs[] = {
      json::parse(R"({"na:me": 1})"),
      json::parse(R"({"na'me": 1})"),
      json::parse(R"({"$or": [{"x'": 1}]})"),
      json::parse(huge),
      deep,
  };
  for (const auto& f : inputs) {
    // The trace is cut to 60 characters because the filter with the long list would flood the
    // output.
    SCOPED_TRACE(f.dump().substr(0, 60));
    // One dialect is enough here, since the name check and both limits do not depend on it.
    Result<SqlText> s = BuildCondition(Dialect::kPostgres, f);
    ASSERT_FALSE(s.ok());
    // Bad names, too many values and too much nesting share one status and code, so a caller can
    // tell them apart only by the message.
    EXPECT_EQ(s.error().StatusCode, 400);
    EXPECT_EQ(s.error().Code, 100020001);
  }
}

}  // namespace
}  // namespace service::database
