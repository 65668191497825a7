// A connection's prepared SQLite and PostgreSQL statements (statement_cache.h).

#include "service/database/statement_cache.h"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace service::database {
namespace {

// The values are read during the step only and unbound right after it.
const sqlite_api::sqlite3_destructor_type kStatic = nullptr;

// isdigit is undefined for a negative char, which non-ASCII bytes can be, hence the cast.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The server's words on a failed result, or the connection's.
PgFailure Failed(PGconn* conn, const PGresult* r) {
  PgFailure f;
  // r is null when libpq could not make a result; then only the connection has a message. The
  // texts are copied, so the caller may clear the result afterwards.
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state != nullptr) f.sqlstate = state;
  const char* message = r != nullptr ? PQresultErrorMessage(r) : "";
  f.message = *message != '\0' ? message : PQerrorMessage(conn);
  return f;
}

}  // namespace

// The statements must be finalized while their connection is still open; sqlite3_close fails as
// long as one remains.
StatementCache::~StatementCache() { Clear(); }

void StatementCache::Clear() {
  for (auto& [sql, st] : statements_) sqlite_api::sqlite3_finalize(st);
  statements_.clear();
}

// Creates the cache in the connection's state slot on the first call and reuses it later. The
// casts are unchecked, so the lease must be of an SQLite connection and its slot must hold nothing
// but a StatementCache.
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
    // The new statement is not in the map yet, so Clear does not finalize it.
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
  // Read before the reset, which can change the connection's error. A failed bind skips the step
  // and is reported here too.
  if (rc != SQLITE_DONE) *error = sqlite_api::sqlite3_errmsg(handle_);
  // Done after failures as well: a stepped statement refuses new bindings until it is reset.
  // Bindings outlive the reset and would keep pointing at the caller's texts, so they are cleared
  // too.
  sqlite_api::sqlite3_reset(st);
  sqlite_api::sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) return std::nullopt;
  // The count is that of the latest INSERT, UPDATE or DELETE on the connection; other statements
  // do not set it.
  return sqlite_api::sqlite3_changes64(handle_);
}

// Copies the text with each placeholder renumbered and quoted parts left whole: id = :p0 AND note
// = ':p1' becomes id = $1 AND note = ':p1'.
std::string PostgresPositional(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '"' || c == '\'') {
      // Quoted up to the closing quote; a doubled quote stays inside.
      size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      // Without a closing quote the scan ends at the text's size, and min keeps the copy within
      // it.
      end = std::min(end + 1, sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    // ":p<n>", not a "::" cast.
    const bool cast = i > 0 && sql[i - 1] == ':';
    if (c == ':' && !cast && i + 2 < sql.size() && sql[i + 1] == 'p' && IsDigit(sql[i + 2])) {
      size_t end = i + 2;
      size_t n = 0;
      while (end < sql.size() && IsDigit(sql[end]))
        n = n * 10 + static_cast<size_t>(sql[end++] - '0');
      // PostgreSQL counts from $1: ":p12" is read as 12 and written as "$13".
      out += '$';
      out += std::to_string(n + 1);
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

PgStatementCache& PgStatementCache::Of(const Lease& lease) {
  std::unique_ptr<ConnectionState>& state = lease.State();
  if (!state) {
    auto* backend = static_cast<soci::postgresql_session_backend*>(lease.Session().get_backend());
    state = std::make_unique<PgStatementCache>(backend->conn_);
  }
  return static_cast<PgStatementCache&>(*state);
}

std::optional<int64_t> PgStatementCache::Run(const SqlText& sql, PgFailure* failed) {
  auto it = statements_.find(sql.sql);
  if (it == statements_.end()) {
    // The server's statements and the map must be dropped together, or an entry would name a
    // statement that is gone. next_ goes on counting, so names are not reused.
    if (statements_.size() >= kMaxStatements) {
      PQclear(PQexec(conn_, "DEALLOCATE ALL"));
      statements_.clear();
    }
    std::string name = "driver_" + std::to_string(next_++);
    PGresult* r = PQprepare(conn_, name.c_str(), PostgresPositional(sql.sql).c_str(),
                            static_cast<int>(sql.args.size()), nullptr);
    const bool prepared = PQresultStatus(r) == PGRES_COMMAND_OK;
    // The failure must be taken before PQclear, which frees its texts.
    if (!prepared) *failed = Failed(conn_, r);
    PQclear(r);
    if (!prepared) return std::nullopt;
    it = statements_.emplace(sql.sql, std::move(name)).first;
  }
  return Execute(sql, it->second.c_str(), failed);
}

// A null name makes Execute send the text itself, so nothing is added to the cache.
std::optional<int64_t> PgStatementCache::RunOnce(const SqlText& sql, PgFailure* failed) {
  return Execute(sql, nullptr, failed);
}

std::optional<int64_t> PgStatementCache::Execute(const SqlText& sql, const char* name,
                                                 PgFailure* failed) {
  // Texts as SOCI sends them, so the stored values are the same either way.
  std::vector<std::string> numbers(sql.args.size());
  // Starts as all null, which libpq sends as SQL NULL. Number texts live in the vector above,
  // which has its full size from the start, so pointers into it stay valid.
  std::vector<const char*> values(sql.args.size(), nullptr);
  for (size_t i = 0; i < sql.args.size(); ++i) {
    const BoundValue& v = sql.args[i];
    switch (v.kind) {
      case BoundValue::Kind::kNull:
        break;
      case BoundValue::Kind::kText:
        values[i] = v.text.c_str();
        break;
      case BoundValue::Kind::kInt:
        numbers[i] = std::to_string(v.integer);
        values[i] = numbers[i].c_str();
        break;
      case BoundValue::Kind::kDouble: {
        char buf[64];
        // Seventeen significant digits already restore a double exactly; 0.1 goes out as
        // 0.10000000000000000555.
        std::snprintf(buf, sizeof buf, "%.20g", v.real);
        numbers[i] = buf;
        values[i] = numbers[i].c_str();
        break;
      }
    }
  }
  const int n = static_cast<int>(values.size());
  PGresult* r = name != nullptr ? PQexecPrepared(conn_, name, n, values.data(), nullptr, nullptr, 0)
                                : PQexecParams(conn_, PostgresPositional(sql.sql).c_str(), n,
                                               nullptr, values.data(), nullptr, nullptr, 0);
  std::optional<int64_t> affected;
  if (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK) {
    const char* n = PQcmdTuples(r);
    // PQcmdTuples gives an empty text for statements such as CREATE TABLE; that counts as 0, since
    // stoll would throw on it.
    affected = *n != '\0' ? std::stoll(n) : 0;
  } else {
    *failed = Failed(conn_, r);
  }
  PQclear(r);
  return affected;
}

}  // namespace service::database
