#pragma once

// The database client's record operations over a TableDef: table addressing
// per dialect, tables created on first write, missing columns and indexes
// added when a statement meets their absence, and the recovery rules of each
// operation. Rows are in the form of row.h.
//
// Index names: MySQL keeps index names per table and uses the definition's
// names as they are; PostgreSQL (per schema) and SQLite (per database) need
// unique names, so there an index is named "<table>_<name>".
//
// Thread-safe: every operation runs on its own pooled connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/database/database.h"
#include "service/database/query.h"
#include "service/database/row.h"
#include "service/database/schema.h"
#include "service/database/time_text.h"
#include "service/errors/result.h"

namespace service::database {

// Codes of database failures.
inline constexpr int kDatabaseErrorCode = 100030001;
inline constexpr int kNotFoundCode = 100030002;

class Client {
 public:
  // `now` is read for dynamic time ranges and for the insertion time of
  // default_now columns; the system clock when empty.
  explicit Client(std::shared_ptr<Database> db, NowFunc now = {});

  Dialect dialect() const { return db_->Dialect(); }
  Database& database() const { return *db_; }

  // Inserts the row; returns the rows written.
  Result<int64_t> Save(const Context& ctx, std::string_view project, const TableDef& table,
                       const Row& row);
  // The row whose key equals `id`; an empty object when there is none.
  Result<Row> FindByID(const Context& ctx, std::string_view project, const TableDef& table,
                       std::string_view id);
  // Fills `rows` with the page; returns the count (0 unless withCount or
  // withoutBody asked for it).
  Result<int64_t> FindFilter(const Context& ctx, std::string_view project, const TableDef& table,
                             const QueryOption& q, std::vector<Row>* rows);
  // The number of rows matching the filter (sort, paging, projection ignored).
  Result<int64_t> Count(const Context& ctx, std::string_view project, const TableDef& table,
                        const QueryOption& q);
  // Writes the set fields of `row` (present keys, non-null, texts non-empty)
  // to the row with key `id`; returns the rows affected.
  Result<int64_t> UpdateByID(const Context& ctx, std::string_view project, const TableDef& table,
                             std::string_view id, const Row& row);
  // Writes every column of `row` to the row with key `id`, inserting it when
  // there is none; returns the rows affected.
  Result<int64_t> ReplaceByID(const Context& ctx, std::string_view project, const TableDef& table,
                              std::string_view id, const Row& row);
  // Deleting a missing row is not an error.
  Status DeleteByID(const Context& ctx, std::string_view project, const TableDef& table,
                    std::string_view id);

  // Creates the project's database or schema when missing (not on SQLite).
  Status CreateProject(const Context& ctx, std::string_view project);
  // Creates the table with every column, key, index and comment when missing.
  Status CreateTable(const Context& ctx, std::string_view project, const TableDef& table);
  // Adds the definition's columns and indexes the table lacks.
  Status Migrate(const Context& ctx, std::string_view project, const TableDef& table);

  // How a database failure is classified for recovery.
  enum class Failure { kOther, kDatabaseMissing, kTableMissing, kColumnMissing, kCachedPlan };
  struct Outcome {
    Failure failure = Failure::kOther;
    std::string text;  // the database's message, one line
  };

 private:
  struct Exec {
    std::vector<Row> rows;
    int64_t affected = 0;
    bool missing = false;  // the database or table does not exist
  };
  enum class Read { kNone, kTyped, kGeneric };
  // What an operation does when the project's database or table is missing.
  enum class OnMissing { kCreate, kEmpty, kNotFound, kGone };

  // Runs one statement; on failure fills `failed` and returns nothing.
  std::optional<Exec> Run(const Context& ctx, const SqlText& sql, Read read, const TableDef* table,
                          Outcome* failed);
  // Runs a statement with the recovery rules (create, migrate, retry once).
  Result<Exec> Recover(const Context& ctx, std::string_view project, const TableDef& table,
                       const SqlText& sql, Read read, OnMissing on_missing);
  Status RunPlain(const Context& ctx, const std::string& sql, Outcome* failed = nullptr);
  Result<Exec> Insert(const Context& ctx, std::string_view project, const TableDef& table,
                      const Row& row);
  TimePoint Now() const;
  std::string Address(std::string_view project, const TableDef& table) const;
  std::string IndexName(const TableDef& table, const std::string& name) const;
  std::string ColumnDDL(const Column& c, bool added) const;
  const Column* KeyColumn(const TableDef& table) const;

  std::shared_ptr<Database> db_;
  NowFunc now_;
};

}  // namespace service::database
