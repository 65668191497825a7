// Per-dialect text: identifier quoting, table addresses and the index and
// comment statements shared by table creation and migration.

#include "service/database/dialect.h"

#include <string>

#include <gtest/gtest.h>

namespace service::database {
namespace {

// Compares the strings that the dialect functions return with the full expected SQL, so a changed
// space or comma fails a test even when the statement keeps its meaning. No database is opened and
// the tests share no state. Where a test runs a table of cases, the trace names the case that
// failed.
TEST(QuoteIdent, QuotesAndDoublesPerDialect) {
  struct Case {
    Dialect d;
    const char* name;
    const char* want;
  };
  // A name counts as already quoted when its inner quotes are doubled too: "a""b" is kept as it
  // is. In "a" OR 1=1 --" the inner quote stands alone, so the whole text is quoted again and
  // stays one identifier.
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
  // SQLite drops the project, so p1 does not appear. Elsewhere project and table are quoted
  // separately, which keeps the dot between them outside the quotes.
  EXPECT_EQ(TableAddress(Dialect::kSqlite, "p1", "driver_event"), R"("driver_event")");
  EXPECT_EQ(TableAddress(Dialect::kPostgres, R"(p"1)", "driver_event"), R"("p""1"."driver_event")");
  EXPECT_EQ(TableAddress(Dialect::kMySQL, "p`1", "driver_event"), "`p``1`.`driver_event`");
}

// Creation and migration share these statements: the index names follow each
// server's scope (per table on MySQL, per schema or database elsewhere).
TEST(IndexDDL, NamesAndStatementsPerDialect) {
  TableDef t{"rec", {}};
  Column c;
  c.name = "time";
  // The apostrophe shows that the comment is written as a literal with the quote doubled.
  c.comment = "it's";
  struct Case {
    Dialect d;
    bool unique;
    const char* index;
    const char* comment;
  };
  // The column has a comment in each case, yet only PostgreSQL returns a statement for it.
  const Case cases[] = {
      {Dialect::kSqlite, false, R"(CREATE INDEX IF NOT EXISTS "rec_idx" ON "rec" ("time"))", ""},
      {Dialect::kPostgres, true,
       R"(CREATE UNIQUE INDEX IF NOT EXISTS "rec_idx" ON "p"."rec" ("time"))",
       R"(COMMENT ON COLUMN "p"."rec"."time" IS 'it''s')"},
      {Dialect::kMySQL, true, "ALTER TABLE `p`.`rec` ADD UNIQUE INDEX `idx` (`time`)", ""},
  };
  for (const Case& k : cases) {
    const std::string address = TableAddress(k.d, "p", "rec");
    SCOPED_TRACE(address);
    EXPECT_EQ(IndexDDL(k.d, address, t, c, "idx", k.unique), k.index);
    EXPECT_EQ(CommentDDL(k.d, address, c), k.comment);
  }
}

TEST(CreateTableDDL, MySQLHoldsIndexesAndCommentsOthersDoNot) {
  TableDef t{"rec", {}};
  Column id;
  id.name = "id";
  id.primary_key = id.not_null = true;
  id.unique_index = "idx_id";
  id.comment = "key";
  Column time;
  time.name = "time";
  time.type = ColumnType::kTime;
  time.index = "idx_time";
  t.columns = {id, time};
  // The id column sets no type and becomes VARCHAR(255) here but TEXT elsewhere; MySQL cannot
  // index a TEXT column without a prefix length.
  EXPECT_EQ(CreateTableDDL(Dialect::kMySQL, "`p`.`rec`", t),
            "CREATE TABLE IF NOT EXISTS `p`.`rec` (`id` VARCHAR(255) NOT NULL COMMENT 'key',"
            "`time` DATETIME,PRIMARY KEY (`id`),UNIQUE INDEX `idx_id` (`id`),"
            "INDEX `idx_time` (`time`)) DEFAULT CHARSET=utf8mb4");
  EXPECT_EQ(CreateTableDDL(Dialect::kPostgres, R"("p"."rec")", t),
            R"(CREATE TABLE IF NOT EXISTS "p"."rec" ("id" TEXT NOT NULL,"time" TIMESTAMP,)"
            R"(PRIMARY KEY ("id")))");
  // SQLite carries the column comment inside the statement as an SQL comment. The time column has
  // none, so nothing follows its type.
  EXPECT_EQ(CreateTableDDL(Dialect::kSqlite, R"("rec")", t),
            R"(CREATE TABLE IF NOT EXISTS "rec" ("id" TEXT NOT NULL /* key */,"time" DATETIME,)"
            R"(PRIMARY KEY ("id")))");
  EXPECT_TRUE(IndexesInTableDDL(Dialect::kMySQL));
  EXPECT_FALSE(IndexesInTableDDL(Dialect::kPostgres));
  EXPECT_FALSE(IndexesInTableDDL(Dialect::kSqlite));
}

// Matching neither ignores case nor trims: "TRUE" and "True" pass, while "tRUE" and " 1" do not.
TEST(TrueText, SpellingsOfTrue) {
  for (const char* yes : {"1", "t", "true", "TRUE", "True"}) EXPECT_TRUE(TrueText(yes)) << yes;
  for (const char* no : {"0", "f", "false", "", "yes", "tRUE", " 1"}) {
    EXPECT_FALSE(TrueText(no)) << no;
  }
}

}  // namespace
}  // namespace service::database
