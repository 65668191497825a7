// A connection's prepared SQLite statements (statement_cache.h).

#include "service/database/statement_cache.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace service::database {
namespace {

// The values are read during the step only and unbound right after it.
const sqlite_api::sqlite3_destructor_type kStatic = nullptr;

}  // namespace

StatementCache::~StatementCache() { Clear(); }

void StatementCache::Clear() {
  for (auto& [sql, st] : statements_) sqlite_api::sqlite3_finalize(st);
  statements_.clear();
}

StatementCache& StatementCache::Of(const Lease& lease) {
  std::unique_ptr<ConnectionState>& state = lease.State();
  if (!state) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(lease.Session().get_backend());
    state = std::make_unique<StatementCache>(backend->conn_);
  }
  return static_cast<StatementCache&>(*state);
}

std::optional<int64_t> StatementCache::Run(const SqlText& sql, std::string* error) {
  sqlite_api::sqlite3_stmt* st = nullptr;
  if (auto it = statements_.find(sql.sql); it != statements_.end()) {
    st = it->second;
  } else {
    // Prepare errors (a missing table) are not cached: the next run tries again.
    if (sqlite_api::sqlite3_prepare_v3(handle_, sql.sql.data(), static_cast<int>(sql.sql.size()),
                                       SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      *error = sqlite_api::sqlite3_errmsg(handle_);
      sqlite_api::sqlite3_finalize(st);
      return std::nullopt;
    }
    if (statements_.size() >= kMaxStatements) Clear();
    statements_.emplace(sql.sql, st);
  }
  int rc = SQLITE_OK;
  for (size_t i = 0; i < sql.args.size() && rc == SQLITE_OK; ++i) {
    const BoundValue& v = sql.args[i];
    const int at = static_cast<int>(i) + 1;
    switch (v.kind) {
      case BoundValue::Kind::kNull:
        rc = sqlite_api::sqlite3_bind_null(st, at);
        break;
      case BoundValue::Kind::kText:
        rc = sqlite_api::sqlite3_bind_text64(st, at, v.text.data(), v.text.size(), kStatic,
                                             SQLITE_UTF8);
        break;
      case BoundValue::Kind::kInt:
        rc = sqlite_api::sqlite3_bind_int64(st, at, v.integer);
        break;
      case BoundValue::Kind::kDouble:
        rc = sqlite_api::sqlite3_bind_double(st, at, v.real);
        break;
    }
  }
  if (rc == SQLITE_OK) {
    // Rows a statement returns are not read, only run through.
    do {
      rc = sqlite_api::sqlite3_step(st);
    } while (rc == SQLITE_ROW);
  }
  if (rc != SQLITE_DONE) *error = sqlite_api::sqlite3_errmsg(handle_);
  sqlite_api::sqlite3_reset(st);
  sqlite_api::sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) return std::nullopt;
  return sqlite_api::sqlite3_changes64(handle_);
}

}  // namespace service::database
