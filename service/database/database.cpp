// The connection pool (database.h): leases of SOCI sessions within the open
// and idle limits, waiting bounded by the caller's context, replacement of
// connections that aged or that the server dropped, and the statement log.

#include "service/database/database.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <soci/soci.h>

#include "service/logger/logger.h"

namespace service::database {

namespace {

constexpr char kDatabaseClosed[] = "database is closed";
constexpr char kContextCanceled[] = "context canceled";
constexpr char kContextDeadlineExceeded[] = "context deadline exceeded";
constexpr char kPingStatement[] = "SELECT 1";
constexpr char kStatementLine[] = "[%s] [rows:%v] %s";
constexpr char kFailedStatementLine[] = "%s [%s] [rows:%v] %s";
constexpr char kSlowStatementLine[] = "SLOW SQL >= 200ms [%s] [rows:%v] %s";

// Library messages span lines; errors and logs want one.
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// True when the connection still answers.
bool Alive(soci::session& session) {
  try {
    int one = 0;
    session << kPingStatement, soci::into(one);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

StatementLogLevel NormalizeLogLevel(int level) {
  if (level >= 1 && level <= 4) return static_cast<StatementLogLevel>(level);
  return StatementLogLevel::kWarn;
}

PoolLimits NormalizeLimits(PoolLimits in) {
  PoolLimits out;
  out.max_open_conns = in.max_open_conns > 0 ? in.max_open_conns : PoolLimits::kMaxOpenCap;
  if (in.max_idle_conns == 0) {
    out.max_idle_conns = PoolLimits::kDefaultMaxIdle;
  } else {
    out.max_idle_conns = std::max(0, in.max_idle_conns);
  }
  out.max_idle_conns = std::min(out.max_idle_conns, out.max_open_conns);
  out.max_lifetime = std::max(std::chrono::seconds(0), in.max_lifetime);
  return out;
}

std::string FormatElapsed(std::chrono::nanoseconds elapsed) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fms", static_cast<double>(elapsed.count()) / 1e6);
  return buf;
}

std::string FormatRows(int64_t rows) { return rows < 0 ? "-" : std::to_string(rows); }

}  // namespace

namespace {
// Connections closed by the idle limit within kChurnWindow that make the pool
// say once that it opens and closes connections at a high rate.
constexpr int kChurnWarn = 200;
constexpr auto kChurnWindow = std::chrono::seconds(10);
constexpr char kLogChurn[] =
    "database connections are opened and closed at a high rate (%d closed by the idle limit in "
    "%d s): App.DB.MaxIdleConns is %d; raise it toward the number of concurrent writers";
}  // namespace

namespace detail {

struct PooledConn {
  std::unique_ptr<soci::session> session;
  // Declared after the session: destroyed first, while the session is open.
  std::unique_ptr<ConnectionState> state;
  Clock::time_point created;
  Clock::time_point returned;
};

using ConnList = std::vector<std::unique_ptr<PooledConn>>;

// Shared by the Database and its leases. Counters and lists are guarded by mu.
// Sessions are opened, checked and closed without holding mu.
struct Pool {
  Pool(Connector c, PoolLimits l) : connector(std::move(c)), limits(NormalizeLimits(l)) {}

  bool Expired(const PooledConn& c, Clock::time_point now) const {
    return limits.max_lifetime.count() > 0 && now - c.created >= limits.max_lifetime;
  }

  // Takes the connections beyond the idle limit and the expired ones out of
  // the idle list into `out`. Requires mu.
  void TrimIdleLocked(Clock::time_point now, ConnList& out) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (Expired(**it, now)) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
        --open;
        ++stats.closed_max_lifetime;
      } else {
        ++it;
      }
    }
    while (static_cast<int>(idle.size()) > limits.max_idle_conns) {
      out.push_back(std::move(idle.front()));  // the least recently used
      idle.erase(idle.begin());
      --open;
    }
  }

  // A waiter woken for a connection may leave instead (deadline, cancel); it
  // then passes the wake-up on. Requires mu.
  bool AvailableLocked() const { return !idle.empty() || open < limits.max_open_conns || closed; }

  void Put(std::unique_ptr<PooledConn> conn, bool broken, bool verify) {
    if (!broken && verify && !Alive(*conn->session)) broken = true;
    ConnList to_close;
    int churned = 0;
    {
      std::lock_guard lock(mu);
      --in_use;
      Clock::time_point now = Clock::now();
      bool expired = Expired(*conn, now);
      if (broken) {
        ++stats.closed_broken;
      } else if (expired) {
        ++stats.closed_max_lifetime;
      }
      // With callers waiting the connection goes to them even above the idle limit.
      bool keep = !closed && !broken && !expired &&
                  (waiting > 0 || static_cast<int>(idle.size()) < limits.max_idle_conns);
      if (keep) {
        conn->returned = now;
        idle.push_back(std::move(conn));
      } else {
        to_close.push_back(std::move(conn));
        --open;
        if (!closed && !broken && !expired) churned = NoteIdleLimitClose(now);
      }
    }
    cv.notify_one();
    if (churned > 0) {
      logger::Warnf(kLogChurn, churned, static_cast<int>(kChurnWindow.count()),
                    limits.max_idle_conns);
    }
  }

  // A healthy connection closed only because the idle limit is full: with
  // many concurrent writers every use opens a connection anew. The count of
  // the window once it reaches kChurnWarn the first time, else 0. Requires mu.
  int NoteIdleLimitClose(Clock::time_point now) {
    if (churn_warned) return 0;
    if (now - churn_window_start > kChurnWindow) {
      churn_window_start = now;
      churn_count = 0;
    }
    if (++churn_count < kChurnWarn) return 0;
    churn_warned = true;
    return churn_count;
  }

  Connector connector;
  mutable std::mutex mu;
  std::condition_variable cv;
  PoolLimits limits;
  ConnList idle;  // most recently returned last
  int open = 0;
  int in_use = 0;
  int waiting = 0;
  bool closed = false;
  PoolStats stats;
  // Closes forced by the idle limit in the current window; warned once.
  Clock::time_point churn_window_start{};
  int churn_count = 0;
  bool churn_warned = false;
};

}  // namespace detail

// ---- Lease ----

Lease::Lease() = default;

Lease::Lease(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::PooledConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      broken_(std::exchange(other.broken_, false)),
      errored_(std::exchange(other.errored_, false)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    broken_ = std::exchange(other.broken_, false);
    errored_ = std::exchange(other.errored_, false);
  }
  return *this;
}

Lease::~Lease() { Release(); }

soci::session& Lease::Session() const {
  assert(conn_ != nullptr && "empty Lease");
  return *conn_->session;
}

std::unique_ptr<ConnectionState>& Lease::State() const {
  assert(conn_ != nullptr && "empty Lease");
  return conn_->state;
}

void Lease::MarkBroken() { broken_ = true; }

void Lease::NoteError() { errored_ = true; }

void Lease::Release() {
  if (conn_ == nullptr) return;
  pool_->Put(std::move(conn_), broken_, errored_);
  pool_.reset();
  broken_ = false;
  errored_ = false;
}

// ---- Database ----

Database::Database(DatabaseOptions options, Connector connector, PoolLimits limits)
    : options_(std::move(options)),
      log_level_(NormalizeLogLevel(options_.log_level)),
      pool_(std::make_shared<detail::Pool>(std::move(connector), limits)) {}

Database::~Database() { (void)Close(); }

Result<Lease> Database::Acquire(const Context& ctx) {
  detail::Pool& p = *pool_;
  const std::shared_ptr<CancelState>& cancel = ctx.CancelSource();
  uint64_t subscription = 0;
  bool subscribed = false;
  struct Unsubscribe {
    const std::shared_ptr<CancelState>& cancel;
    const uint64_t& id;
    ~Unsubscribe() {
      if (id != 0) cancel->Unsubscribe(id);
    }
  } unsubscribe{cancel, subscription};

  detail::ConnList to_close;  // declared before the lock: closed after unlocking
  std::unique_lock lock(p.mu);
  auto fail = [&](std::string text) -> Result<Lease> {
    if (p.waiting > 0 && p.AvailableLocked()) p.cv.notify_one();
    return InternalError(std::move(text));
  };

  for (;;) {
    if (p.closed) return fail(kDatabaseClosed);
    if (ctx.Cancelled()) return fail(kContextCanceled);
    if (ctx.Expired()) return fail(kContextDeadlineExceeded);

    Clock::time_point now = Clock::now();
    bool retry = false;
    while (!p.idle.empty()) {
      std::unique_ptr<detail::PooledConn> conn = std::move(p.idle.back());
      p.idle.pop_back();
      if (p.Expired(*conn, now)) {
        to_close.push_back(std::move(conn));
        --p.open;
        ++p.stats.closed_max_lifetime;
        continue;
      }
      ++p.in_use;
      if (now - conn->returned < options_.idle_check_after) return Lease(pool_, std::move(conn));
      lock.unlock();
      to_close.clear();
      if (Alive(*conn->session)) return Lease(pool_, std::move(conn));
      conn.reset();
      lock.lock();
      --p.in_use;
      --p.open;
      ++p.stats.closed_broken;
      retry = true;  // the state may have changed while unlocked
      break;
    }
    if (retry) continue;

    if (p.open < p.limits.max_open_conns) {
      ++p.open;
      ++p.in_use;
      lock.unlock();
      to_close.clear();
      std::string failure;
      try {
        auto conn = std::make_unique<detail::PooledConn>();
        conn->session = p.connector();
        conn->created = conn->returned = Clock::now();
        lock.lock();
        ++p.stats.opened_total;
        lock.unlock();
        return Lease(pool_, std::move(conn));
      } catch (const std::exception& e) {
        failure = OneLine(e.what());
      }
      lock.lock();
      --p.open;
      --p.in_use;
      return fail(failure.empty() ? std::string("cannot open a connection") : failure);
    }

    // Wait for a connection or a free slot. A cancellation wakes the wait.
    if (cancel && !subscribed) {
      subscribed = true;
      lock.unlock();
      subscription = cancel->Subscribe([pool = pool_] {
        { std::lock_guard wake(pool->mu); }
        pool->cv.notify_all();
      });
      lock.lock();
      continue;
    }
    ++p.waiting;
    if (ctx.Deadline()) {
      p.cv.wait_until(lock, *ctx.Deadline());
    } else {
      p.cv.wait(lock);
    }
    --p.waiting;
  }
}

Status Database::Ping(const Context& ctx) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease.ok()) return std::move(lease).error();
  try {
    int one = 0;
    lease->Session() << kPingStatement, soci::into(one);
    return Ok();
  } catch (const std::exception& e) {
    lease->NoteError();
    return InternalError(OneLine(e.what()));
  }
}

Status Database::Close() {
  detail::ConnList idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return Ok();
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->cv.notify_all();
  std::string first_error;
  for (auto& conn : idle) {
    conn->state.reset();
    try {
      conn->session->close();
    } catch (const std::exception& e) {
      if (first_error.empty()) first_error = OneLine(e.what());
    }
  }
  if (!first_error.empty()) return InternalError(first_error);
  return Ok();
}

void Database::SetLimits(PoolLimits limits) {
  detail::ConnList to_close;
  {
    std::lock_guard lock(pool_->mu);
    pool_->limits = NormalizeLimits(limits);
    pool_->TrimIdleLocked(Clock::now(), to_close);
  }
  pool_->cv.notify_all();  // a higher open limit lets waiters open connections
}

PoolLimits Database::Limits() const {
  std::lock_guard lock(pool_->mu);
  return pool_->limits;
}

PoolStats Database::Stats() const {
  std::lock_guard lock(pool_->mu);
  PoolStats s = pool_->stats;
  s.open = pool_->open;
  s.idle = static_cast<int>(pool_->idle.size());
  s.in_use = pool_->in_use;
  s.waiting = pool_->waiting;
  return s;
}

void Database::LogStatement(std::string_view sql) const {
  if (options_.debug || log_level_ == StatementLogLevel::kInfo) {
    logger::Infof("%s", sql);
  }
}

void Database::LogStatement(const Context& ctx, std::string_view sql,
                            std::chrono::nanoseconds elapsed, int64_t rows,
                            const ResponseError* error) const {
  const int level = static_cast<int>(log_level_);
  if (error != nullptr && level >= static_cast<int>(StatementLogLevel::kError)) {
    logger::WithContext(ctx).Errorf(kFailedStatementLine, OneLine(error->Error()),
                                    FormatElapsed(elapsed), FormatRows(rows), sql);
    return;
  }
  if (elapsed >= kSlowStatement && level >= static_cast<int>(StatementLogLevel::kWarn)) {
    logger::WithContext(ctx).Warnf(kSlowStatementLine, FormatElapsed(elapsed), FormatRows(rows),
                                   sql);
    return;
  }
  if (options_.debug || level >= static_cast<int>(StatementLogLevel::kInfo)) {
    logger::WithContext(ctx).Infof(kStatementLine, FormatElapsed(elapsed), FormatRows(rows), sql);
  }
}

}  // namespace service::database
