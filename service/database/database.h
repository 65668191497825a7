#pragma once

// The database client's connection layer: a thread-safe pool of SOCI sessions
// on one database (SQLite, PostgreSQL or MySQL).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <soci/session.h>

#include "service/context/context.h"
#include "service/errors/result.h"

namespace service::database {

enum class Dialect { kSqlite, kPostgres, kMySQL };

// Opens one new connection, ready for use. May throw (soci::soci_error or any
// std::exception); the pool turns that into an error.
using Connector = std::function<std::unique_ptr<soci::session>()>;

// Levels of the statement log.
enum class StatementLogLevel : int { kSilent = 1, kError = 2, kWarn = 3, kInfo = 4 };

struct DatabaseOptions {
  Dialect dialect = Dialect::kSqlite;
  // The server address (host:port) or the database file, for messages.
  std::string address;
  // Log every statement at info level.
  bool debug = false;
  // 1 silent, 2 error, 3 warn, 4 info; anything else means warn.
  int log_level = 3;
  // An idle connection unused this long is checked with "SELECT 1" before it
  // is handed out, so that one the server dropped meanwhile is replaced.
  std::chrono::milliseconds idle_check_after{std::chrono::seconds(30)};
};

// Pool limits. Defaults: no open limit (capped at kMaxOpenCap), 2 idle
// connections kept, no lifetime limit.
struct PoolLimits {
  static constexpr int kMaxOpenCap = 100;
  static constexpr int kDefaultMaxIdle = 2;

  // 0 or less: kMaxOpenCap.
  int max_open_conns = 0;
  // 0: kDefaultMaxIdle; negative: none kept. Never above the open limit.
  int max_idle_conns = 0;
  // 0 or less: connections live without limit.
  std::chrono::seconds max_lifetime{0};
};

struct PoolStats {
  int open = 0;  // idle + in use + being opened
  int idle = 0;
  int in_use = 0;
  int waiting = 0;  // callers waiting for a connection
  int64_t opened_total = 0;
  int64_t closed_max_lifetime = 0;  // closed because they reached the lifetime limit
  int64_t closed_broken = 0;        // discarded as broken
};

class Database;

// What a user of the pool keeps beside one connection (prepared statements):
// made on first use through Lease::State, destroyed before the session closes.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
};

namespace detail {
struct Pool;
struct PooledConn;
}  // namespace detail

// Exclusive use of one pooled session; returns it to the pool when destroyed
// or released. Must not be used from two threads at once. May outlive the
// Database (the connection is then closed on release).
class Lease {
 public:
  Lease();
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  soci::session& Session() const;
  // The connection's own state; empty until a user sets it.
  std::unique_ptr<ConnectionState>& State() const;
  soci::session& operator*() const { return Session(); }
  soci::session* operator->() const { return &Session(); }
  explicit operator bool() const { return conn_ != nullptr; }

  // The connection is unusable: close it instead of reusing it.
  void MarkBroken();
  // A statement failed: on release the connection is checked and discarded
  // when it no longer works.
  void NoteError();
  // Returns the connection now (the lease becomes empty).
  void Release();

 private:
  friend class Database;
  Lease(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::PooledConn> conn);

  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::PooledConn> conn_;
  bool broken_ = false;
  bool errored_ = false;
};

class Database {
 public:
  Database(DatabaseOptions options, Connector connector, PoolLimits limits = {});
  // Closes the pool (leases still out close their connection on release).
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A connection: an idle one when available, else a new one while under the
  // open limit, else waits for one until the context ends.
  Result<Lease> Acquire(const Context& ctx);
  // Runs "SELECT 1" on a pooled connection.
  Status Ping(const Context& ctx);
  // Closes idle connections and refuses new Acquire calls; waiting callers
  // fail. Further calls do nothing.
  Status Close();

  void SetLimits(PoolLimits limits);
  PoolLimits Limits() const;
  PoolStats Stats() const;

  service::database::Dialect Dialect() const { return options_.dialect; }
  const std::string& Address() const { return options_.address; }
  bool Debug() const { return options_.debug; }
  // The effective statement-log level (0 and unknown values mean warn).
  StatementLogLevel LogLevel() const { return log_level_; }

  // Statement log. With Debug or level info every statement is logged at info;
  // at level error and above a failed statement is logged at error; at level
  // warn and above a statement slower than kSlowStatement at warn.
  static constexpr std::chrono::milliseconds kSlowStatement{200};
  void LogStatement(std::string_view sql) const;
  void LogStatement(const Context& ctx, std::string_view sql, std::chrono::nanoseconds elapsed,
                    int64_t rows, const ResponseError* error) const;

 private:
  DatabaseOptions options_;
  StatementLogLevel log_level_;
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace service::database
