// The client's schema work on SQLite, PostgreSQL and MariaDB, read back from
// each server's catalogue: tables created on first write with keys, indexes
// and comments, missing columns and indexes added on first use, and project
// names that need quoting.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/database/client_fixture.h"

namespace service::database {
namespace {

using nlohmann::json;

// Exercises schema creation and migration through ordinary client calls: a save or a find makes
// the client create or extend the table, and raw catalogue queries then show what the server
// really holds. Each test runs once per backend, and GetParam() picks the catalogue to ask or the
// answer to expect. The migration tests first save with a trimmed copy of table_, so the stored
// table lacks columns or indexes that the full definition has.
TEST_P(ClientTest, FirstWriteCreatesTheTableWithKeysIndexesAndComments) {
  SaveAll({Record("a1", "pump-1", "g", "one", nullptr, nullptr, "2024-01-01 00:00:00")});
  const std::string p = project_;
  switch (GetParam()) {
    case Backend::kSqlite: {
      std::string ddl = Exec1("SELECT sql FROM sqlite_master WHERE name = 'qt_record'");
      EXPECT_NE(ddl.find("/* 运行模式(one:单实例) */"), std::string::npos) << ddl;
      EXPECT_NE(ddl.find("PRIMARY KEY (\"id\")"), std::string::npos) << ddl;
      for (const char* idx : {"qt_record_idx_id", "qt_record_idx_name", "qt_record_idx_time"}) {
        // Index names carry the table name here and on PostgreSQL, because both keep them unique
        // across a whole database or schema. MySQL scopes them to one table, so its branch looks
        // for the bare idx_ names.
        EXPECT_EQ(Exec1(std::string("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                    "name = '") +
                        idx + "'"),
                  idx);
      }
      break;
    }
    case Backend::kPostgres:
      EXPECT_EQ(Exec1("SELECT col_description('\"" + p +
                      "\".qt_record'::regclass, 4)"),  // the fourth column, runMode
                "运行模式(one:单实例)");
      // Columns are numbered from 1 in definition order, so reordering the table definition shifts
      // the 4 and the 9 used here. The apostrophe in this text checks that the comment literal is
      // escaped in the DDL.
      EXPECT_EQ(Exec1("SELECT col_description('\"" + p + "\".qt_record'::regclass, 9)"),
                "it's created");
      for (const char* idx : {"qt_record_idx_id", "qt_record_idx_name", "qt_record_idx_time"}) {
        EXPECT_EQ(Exec1("SELECT indexname FROM pg_indexes WHERE schemaname = '" + p +
                        "' AND indexname = '" + idx + "'"),
                  idx);
      }
      EXPECT_EQ(Exec1("SELECT is_nullable FROM information_schema.columns WHERE table_schema = '" +
                      p + "' AND column_name = 'groupId'"),
                "NO");
      break;
    case Backend::kMySQL:
      EXPECT_EQ(Exec1("SELECT default_character_set_name FROM information_schema.schemata WHERE "
                      "schema_name = '" +
                      p + "'"),
                "utf8mb4");
      EXPECT_EQ(
          Exec1("SELECT column_comment FROM information_schema.columns WHERE table_schema = '" + p +
                "' AND column_name = 'createTime'"),
          "it's created");
      // PRIMARY is the name MySQL gives the index of every primary key. The statistics view has
      // one row per indexed column, hence the DISTINCT.
      for (const char* idx : {"PRIMARY", "idx_id", "idx_name", "idx_time"}) {
        EXPECT_EQ(Exec1("SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                        "table_schema = '" +
                        p + "' AND index_name = '" + idx + "'"),
                  idx);
      }
      break;
  }
}

TEST_P(ClientTest, MissingColumnIsAddedOnFirstUse) {
  // An older definition created the table without "table" and "disable".
  TableDef old = table_;
  std::erase_if(old.columns,
                [](const Column& c) { return c.name == "table" || c.name == "disable"; });
  for (auto& c : old.columns) c.index.clear();  // and without the time index
  // This save creates the table from the trimmed definition. It has to come before any use of
  // table_, which would create the table complete and leave nothing to migrate.
  Result<int64_t> saved =
      client_->Save(Context::Background(), project_, old,
                    Record("o1", "old", "g", "one", nullptr, nullptr, "2024-01-01 00:00:00"));
  ASSERT_TRUE(saved.ok()) << saved.error().Error();

  // The current definition reads with a filter on the new column: migrated.
  std::vector<Row> rows = Find(R"({"filter": {"disable": {"$exists": false}}})");
  // The record was stored before the column existed, so the added column holds null for it and
  // "$exists": false matches.
  EXPECT_EQ(Ids(rows), std::vector<std::string>{"o1"});

  Row with_new = Record("o2", "new", "g", "one", nullptr, true, "2024-01-01 00:00:00");
  // "table" is an SQL keyword, so this write and the filter on it below work only if column names
  // are quoted in the ALTER, the INSERT and the SELECT.
  with_new["table"] = "t1";
  saved = client_->Save(Context::Background(), project_, table_, with_new);
  ASSERT_TRUE(saved.ok()) << saved.error().Error();
  rows = Find(R"({"filter": {"table": "t1"}})");
  EXPECT_EQ(Ids(rows), std::vector<std::string>{"o2"});
  // MigrateTable only logs an index it could not make and still reports success, so the catalogue
  // has to be asked.
  EXPECT_FALSE(TimeIndex().empty()) << "the migration adds the missing index";
}

TEST_P(ClientTest, MissingIndexIsAddedOnFirstUseOfAnExistingTable) {
  // An earlier version created the table with every column but no plain index.
  TableDef old = table_;
  // Unique indexes stay in the old definition; only the plain ones are removed.
  for (auto& c : old.columns) c.index.clear();
  Result<int64_t> saved =
      client_->Save(Context::Background(), project_, old,
                    Record("o1", "old", "g", "one", nullptr, nullptr, "2024-01-01 00:00:00"));
  ASSERT_TRUE(saved.ok()) << saved.error().Error();
  // Without this check the last expectation would also hold if the first save had made the index.
  ASSERT_TRUE(TimeIndex().empty());

  // A process started afterwards with the current definition only reads, and
  // no statement fails for want of the index.
  Client later(db_);
  QueryOption q;
  std::vector<Row> rows;
  // An empty query names no column that could be missing, so no database error prompts a
  // migration; the index has to come from the check made on a table's first use.
  Result<int64_t> found = later.FindFilter(Context::Background(), project_, table_, q, &rows);
  ASSERT_TRUE(found.ok()) << found.error().Error();
  EXPECT_EQ(Ids(rows), std::vector<std::string>{"o1"});
  EXPECT_FALSE(TimeIndex().empty()) << "the first use adds the missing index";
}

TEST_P(ClientTest, ProjectIdentifiersAreQuoted) {
  // A project id with quote characters of every dialect names its own database or schema.
  std::string odd = project_ + "\"`x";
  // Registered before the first write, so that the name is already listed if an assertion ends the
  // test early.
  projects_to_drop_.push_back(odd);
  Result<int64_t> saved =
      client_->Save(Context::Background(), odd, table_,
                    Record("q1", "quoted", "g", "one", nullptr, nullptr, "2024-01-01 00:00:00"));
  ASSERT_TRUE(saved.ok()) << saved.error().Error();
  Result<Row> back = client_->FindByID(Context::Background(), odd, table_, "q1");
  ASSERT_TRUE(back.ok()) << back.error().Error();
  EXPECT_EQ((*back)["name"], "quoted");
  if (GetParam() == Backend::kPostgres) {
    // Inside a single-quoted literal the double quote and the backtick are plain characters, so
    // the catalogue must return the name exactly as given, without any doubling left from
    // identifier quoting. SQLite has no branch, as it keeps one table for every project.
    EXPECT_EQ(Exec1("SELECT nspname FROM pg_namespace WHERE nspname = '" + project_ + "\"`x'"),
              odd);
  } else if (GetParam() == Backend::kMySQL) {
    EXPECT_EQ(Exec1("SELECT schema_name FROM information_schema.schemata WHERE schema_name = '" +
                    project_ + "\"`x'"),
              odd);
  }
}

TEST_P(ClientTest, ProjectsHoldingATableAreListed) {
  const Context ctx = Context::Background();
  TableDef never = table_;
  never.name = "qt_never_made";
  auto contains = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  Result<std::vector<std::string>> before = client_->ProjectsWithTable(ctx, table_);
  ASSERT_TRUE(before.ok()) << before.error().Error();
  // Membership is tested rather than equality because the server's catalogue also lists other
  // databases or schemas that may hold a table of this name.
  EXPECT_FALSE(contains(*before, GetParam() == Backend::kSqlite ? "" : project_));

  SaveAll({Record("a1", "pump-1", "g", "one", nullptr, nullptr, "2024-01-01 00:00:00")});
  Result<std::vector<std::string>> after = client_->ProjectsWithTable(ctx, table_);
  ASSERT_TRUE(after.ok()) << after.error().Error();
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(*after, std::vector<std::string>{""});  // one table for every project
  } else {
    EXPECT_TRUE(contains(*after, project_));
  }
  Result<std::vector<std::string>> none = client_->ProjectsWithTable(ctx, never);
  ASSERT_TRUE(none.ok()) << none.error().Error();
  // Both forms of answer are ruled out, the project name of the servers and the empty name of
  // SQLite, so no branch on the backend is needed.
  EXPECT_FALSE(contains(*none, project_));
  EXPECT_FALSE(contains(*none, ""));
}

}  // namespace
}  // namespace service::database
