#pragma once

// Prepared SQLite statements of one connection, kept by their text. SQLite
// spends tens of microseconds parsing and planning an insert, more than the
// rest of the client's work on it; a statement run again is only reset and
// bound anew. A statement prepared before the schema changed (a column added,
// the table dropped and made again) is prepared again by SQLite itself on its
// next run, so the cache never runs a stale plan.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "service/database/database.h"
#include "service/database/sql_text.h"

namespace sqlite_api {
struct sqlite3;
struct sqlite3_stmt;
}  // namespace sqlite_api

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

}  // namespace service::database
