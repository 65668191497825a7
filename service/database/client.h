#pragma once

// The database client's record operations over a TableDef (save, find by id
// or filter, count, update, replace, delete) and the recovery rules of each:
// tables created on first write, missing columns and indexes added when a
// statement meets their absence, one retry. Rows are in the form of row.h.
// The schema operations are in client_schema.cpp, the statements they run
// come from dialect.h and list_query.h.
//
// Thread-safe: every operation runs on its own pooled connection, except that
// on SQLite (and on PostgreSQL with shared inserts) concurrent inserts share
// one (group commit, below).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "service/context/context.h"
#include "service/database/database.h"
#include "service/database/dialect.h"
#include "service/database/list_query.h"
#include "service/database/query_option.h"
#include "service/database/row.h"
#include "service/database/schema.h"
#include "service/database/time_text.h"
#include "service/errors/result.h"

namespace service::metrics {
class Registry;
}  // namespace service::metrics

namespace service::database {

// Codes of database failures.
inline constexpr int kDatabaseErrorCode = 100030001;
inline constexpr int kNotFoundCode = 100030002;

// Generic message of a reported database failure.
inline constexpr char kMsgDatabaseFailed[] = "数据库操作失败";

// A failure of the database as the client reports it: 400, kDatabaseErrorCode,
// with kMsgDatabaseFailed and the request's trace id as its message and text
// (and "trace_id" in its data), never the statement, its values or the
// database's words. Those go to the log instead, in one error line that
// carries the trace id.
ResponseError DatabaseError(const Context& ctx, const Outcome& failed);

// One row of a set written together by SaveAll.
struct Insert {
  const TableDef* table;
  Row row;
};

// How the client writes.
struct ClientOptions {
  // PostgreSQL: concurrent single-row inserts share round trips and commits
  // (Save, below). Off, each insert is its own statement and commit.
  bool shared_inserts = false;
};

// What group commit has done so far (SQLite, and PostgreSQL with shared
// inserts; zero elsewhere).
struct GroupCommitStats {
  int64_t batches = 0;        // transactions committed or attempted
  int64_t rows = 0;           // inserts taken into a batch (a set counts each row)
  int64_t alone = 0;          // inserts that failed in a batch and were retried alone
  int64_t largest_batch = 0;  // most inserts in one batch
  int64_t queued = 0;         // inserts waiting for the next batch now
  bool leading = false;       // a batch is running now
};

class Client {
 public:
  // `now` is read for dynamic time ranges and for the insertion time of
  // default_now columns; the system clock when empty. `metrics`, when set,
  // counts the commits of writes (driver_db_commits_total, their duration
  // and the size of shared commits); one client per registry.
  explicit Client(std::shared_ptr<Database> db, NowFunc now = {},
                  std::shared_ptr<metrics::Registry> metrics = nullptr, ClientOptions options = {});
  ~Client();

  Dialect dialect() const { return db_->Dialect(); }
  Database& database() const { return *db_; }

  // Inserts the row; returns the rows written.
  //
  // On SQLite every commit costs an fsync, so concurrent inserts are grouped:
  // the first caller runs every insert queued at that moment in one
  // transaction and one commit, and each caller is answered once the commit
  // holding its row is durable. An insert that fails in the batch (a missing
  // table or column, a duplicate key) undoes only itself and is run alone
  // afterwards by its own caller, with the recovery rules; it never fails or
  // undoes the other rows.
  //
  // On PostgreSQL with shared inserts the inserts queued meanwhile go the
  // same way, as one multi-row INSERT per table in autocommit (one round
  // trip, one commit); a statement that fails stores none of its rows and
  // each of them runs alone. Otherwise, and on MySQL, every insert is its
  // own statement and commit.
  Result<int64_t> Save(const Context& ctx, std::string_view project, const TableDef& table,
                       const Row& row);
  // Inserts every row in one transaction: all are stored or none; returns the
  // rows written. On SQLite the set joins the group commit as one unit; its
  // failure undoes only itself (a set that fails after its first row has the
  // shared transaction rolled back and run again without it); it then runs
  // alone with the recovery rules like a failed Save. PostgreSQL and MySQL
  // run it in a transaction of its own. The recovery rules hold for every
  // table of the set; a set of one row is a Save.
  Result<int64_t> SaveAll(const Context& ctx, std::string_view project, std::vector<Insert> rows);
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
  // UpdateByID only while the row's columns named in `expected` hold those
  // values (null: IS NULL): 0 rows affected when another writer came first.
  Result<int64_t> UpdateByIDIf(const Context& ctx, std::string_view project, const TableDef& table,
                               std::string_view id, const Row& expected, const Row& row);
  // Writes every column of `row` to the row with key `id`, inserting it when
  // there is none; returns the rows affected.
  Result<int64_t> ReplaceByID(const Context& ctx, std::string_view project, const TableDef& table,
                              std::string_view id, const Row& row);
  // Deleting a missing row is not an error.
  Status DeleteByID(const Context& ctx, std::string_view project, const TableDef& table,
                    std::string_view id);
  // The rows of every key in `ids`, in one statement and one commit.
  Status DeleteByIDs(const Context& ctx, std::string_view project, const TableDef& table,
                     const std::vector<std::string>& ids);

  GroupCommitStats GroupStats() const;

  // Creates the project's database or schema when missing (not on SQLite).
  Status CreateProject(const Context& ctx, std::string_view project);
  // Creates the table with every column, key, index and comment when missing.
  Status CreateTable(const Context& ctx, std::string_view project, const TableDef& table);
  // Adds the definition's columns and indexes the table lacks.
  Status Migrate(const Context& ctx, std::string_view project, const TableDef& table);
  // The projects whose database or schema holds a table of that name, from a
  // fixed catalogue query. On SQLite, where every project shares the bare
  // table, one empty name when the table exists.
  Result<std::vector<std::string>> ProjectsWithTable(const Context& ctx, const TableDef& table);

 private:
  struct Exec {
    std::vector<Row> rows;
    int64_t affected = 0;
    bool missing = false;  // the database or table does not exist
  };
  enum class Read { kNone, kTyped, kGeneric };
  // What an operation does when the project's database or table is missing.
  enum class OnMissing { kCreate, kEmpty, kNotFound, kGone };

  // An insert, or a set of inserts that stand or fall together, waiting for
  // a group commit; owned by the waiting caller.
  struct Pending {
    const Context* ctx;
    const SqlText* sql;  // `count` statements
    size_t count = 1;
    enum class State { kQueued, kTaken, kDone, kAlone } state = State::kQueued;
    int64_t affected = 0;
    // Each waiter is woken alone (under Group::mu): a shared condition
    // would wake every queued caller after each commit.
    std::condition_variable wake;
  };
  struct Group {
    static constexpr size_t kMaxBatch = 512;  // keeps one transaction short
    mutable std::mutex mu;
    std::deque<Pending*> queue;
    GroupCommitStats stats;
    Lease lease;  // PostgreSQL: handed from batch to batch while inserts wait
  };

  // Runs one statement; on failure fills `failed` and returns nothing.
  std::optional<Exec> Run(const Context& ctx, const SqlText& sql, Read read, const TableDef* table,
                          Outcome* failed);
  // The same on a session the caller holds.
  std::optional<Exec> RunOn(const Context& ctx, soci::session& session, const SqlText& sql,
                            Read read, const TableDef* table, Outcome* failed);
  // PostgreSQL: runs a statement that reads nothing through the connection's
  // prepared statements.
  std::optional<Exec> RunPrepared(const Context& ctx, const Lease& lease, const SqlText& sql,
                                  Outcome* failed);
  // SQLite: runs a statement that reads nothing through the connection's
  // prepared statements; the rows it changed.
  std::optional<int64_t> RunCached(const Context& ctx, const Lease& lease, const SqlText& sql,
                                   Outcome* failed);
  // Queues the insert for a group commit; true when a commit stored it,
  // false when it must run alone.
  bool GroupInsert(const Context& ctx, const SqlText* sql, size_t count, int64_t* affected);
  // One transaction over `batch`: per insert the rows it wrote once
  // committed, or nothing when it must run alone. Reads only the immutable
  // fields of the pending inserts.
  std::vector<std::optional<int64_t>> RunBatch(const Context& ctx,
                                               const std::vector<Pending*>& batch);
  // PostgreSQL: the batch as one multi-row INSERT per table, each its own
  // commit; per insert 1 once stored, or nothing when it must run alone.
  // Runs on `lease`, acquired when empty; a connection a statement failed
  // on is released.
  std::vector<std::optional<int64_t>> RunShared(const Context& ctx,
                                                const std::vector<Pending*>& batch, Lease* lease);
  static SqlText ManyRows(const std::vector<Pending*>& batch, const std::vector<size_t>& rows);
  SqlText InsertStatement(std::string_view project, const TableDef& table, const Row& row) const;
  // Runs a statement with the recovery rules (create, migrate, retry once);
  // a statement that reads nothing is counted as one commit.
  Result<Exec> Recover(const Context& ctx, std::string_view project, const TableDef& table,
                       const SqlText& sql, Read read, OnMissing on_missing);
  Result<Exec> RecoverUncounted(const Context& ctx, std::string_view project, const TableDef& table,
                                const SqlText& sql, Read read, OnMissing on_missing);
  // Counts a commit that began at `start` (when metrics are on): ok, or
  // failed when the caller is answered with a database failure. A write
  // that met a missing table was not one.
  using Started = std::chrono::steady_clock::time_point;
  Started CommitStart() const;
  void NoteCommit(Started start, bool ok) const;
  void NoteCommit(Started start, const ResponseError* failed) const;
  // Runs a statement that reads nothing; the failure, if any.
  std::optional<Outcome> RunPlain(const Context& ctx, const std::string& sql);
  // The schema operations without reporting: the failure, if any, for the
  // caller to report or to tolerate.
  std::optional<Outcome> MakeProject(const Context& ctx, std::string_view project);
  std::optional<Outcome> MakeTable(const Context& ctx, std::string_view project,
                                   const TableDef& table);
  std::optional<Outcome> MigrateTable(const Context& ctx, std::string_view project,
                                      const TableDef& table);
  Result<Exec> InsertOne(const Context& ctx, std::string_view project, const TableDef& table,
                         const Row& row);
  // The statements of a set in one transaction of their own, with the
  // recovery rules for each table; the rows written.
  Result<int64_t> InsertSetAlone(const Context& ctx, std::string_view project,
                                 const std::vector<Insert>& rows, const std::vector<SqlText>& sqls);
  // Migrates the table once per client when it exists: a table an earlier
  // version made may lack an index, which no statement failure reveals.
  void CheckSchemaOnce(const Context& ctx, std::string_view project, const TableDef& table);
  TimePoint Now() const;
  std::string Address(std::string_view project, const TableDef& table) const;
  const Column* KeyColumn(const TableDef& table) const;

  std::shared_ptr<Database> db_;
  NowFunc now_;
  struct Meters;
  std::unique_ptr<Meters> meters_;  // null: metrics are off
  std::unique_ptr<Group> group_;    // SQLite, PostgreSQL with shared inserts
  // Tables checked by CheckSchemaOnce; at most kMaxChecked are remembered,
  // then the memory starts over.
  struct Checked {
    static constexpr size_t kMaxChecked = 10000;
    // Every operation reads it; it is written once per table.
    mutable std::shared_mutex mu;
    std::unordered_set<std::string> tables;  // table addresses
  };
  std::unique_ptr<Checked> checked_;
};

}  // namespace service::database
