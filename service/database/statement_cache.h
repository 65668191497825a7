#pragma once

// Prepared statements of one connection, kept by their text.
//
// SQLite: SQLite
// spends tens of microseconds parsing and planning an insert, more than the
// rest of the client's work on it; a statement run again is only reset and
// bound anew. A statement prepared before the schema changed (a column added,
// the table dropped and made again) is prepared again by SQLite itself on its
// next run, so the cache never runs a stale plan.
//
// PostgreSQL: a statement run through SOCI costs three round trips (prepare,
// execute, deallocate), and the server parses and plans it each time; a
// statement prepared once on the connection and run again by name costs one
// round trip and no planning. The server itself re-plans a prepared
// statement whose table changed (a column added, the table made again).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/database/database.h"
#include "service/database/sql_text.h"

namespace sqlite_api {
struct sqlite3;
struct sqlite3_stmt;
}  // namespace sqlite_api

struct pg_conn;

namespace service::database {

class StatementCache : public ConnectionState {
 public:
  // Statements kept at most; then the cache starts over.
  static constexpr size_t kMaxStatements = 64;

  explicit StatementCache(sqlite_api::sqlite3* handle) : handle_(handle) {}
  ~StatementCache() override;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cache of the lease's SQLite connection, made on first use.
  static StatementCache& Of(const Lease& lease);

  // Runs a statement that reads nothing with its values bound in order; the
  // rows it changed, or nothing with the database's message in `error`. The
  // statement is left reset either way: it holds no lock and no value.
  std::optional<int64_t> Run(const SqlText& sql, std::string* error);

  size_t size() const { return statements_.size(); }

 private:
  void Clear();

  sqlite_api::sqlite3* handle_;
  std::unordered_map<std::string, sqlite_api::sqlite3_stmt*> statements_;
};

// A failed PostgreSQL statement: the server's message and its SQLSTATE.
struct PgFailure {
  std::string message;
  std::string sqlstate;  // empty when the failure did not come from the server
};

class PgStatementCache : public ConnectionState {
 public:
  // Statements kept at most; then the cache starts over (DEALLOCATE ALL).
  static constexpr size_t kMaxStatements = 64;

  explicit PgStatementCache(pg_conn* conn) : conn_(conn) {}
  PgStatementCache(const PgStatementCache&) = delete;
  PgStatementCache& operator=(const PgStatementCache&) = delete;

  // The cache of the lease's PostgreSQL connection, made on first use.
  static PgStatementCache& Of(const Lease& lease);

  // Runs a statement that reads nothing (an insert, update or delete; not
  // DDL, which PostgreSQL does not prepare) with its values bound in order,
  // as texts the way SOCI sends them; the rows it changed, or nothing with
  // the failure in `failed`. A statement that fails to prepare (its table
  // is missing) is not kept, so the next run prepares it again.
  std::optional<int64_t> Run(const SqlText& sql, PgFailure* failed);

  // Runs a statement without keeping it prepared.
  std::optional<int64_t> RunOnce(const SqlText& sql, PgFailure* failed);

  size_t size() const { return statements_.size(); }

 private:
  std::optional<int64_t> Execute(const SqlText& sql, const char* name, PgFailure* failed);

  pg_conn* conn_;
  std::unordered_map<std::string, std::string> statements_;  // text -> prepared name
  uint64_t next_ = 0;
};

// `sql` with the placeholders ":p0", ":p1", ... written as PostgreSQL's "$1",
// "$2", ...; quoted identifiers and string literals are left as they are.
std::string PostgresPositional(std::string_view sql);

}  // namespace service::database
