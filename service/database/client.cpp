// The client's record operations (client.h): running one statement on a
// pooled connection with its values bound, the recovery rules applied when
// a database, table or column is missing, and the statements of save, find,
// count, update, replace and delete.

#include "service/database/client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <utility>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "service/database/row_values.h"
#include "service/database/statement_cache.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace service::database {
namespace {

using nlohmann::json;

constexpr char kResourceNotFound[] = "资源不存在";
constexpr char kZeroTime[] = "0001-01-01 00:00:00";
constexpr char kMsgWithTrace[] = "%s, trace_id: %s";
// A reported failure: the generic message, the database's text, the statement.
constexpr char kLogReported[] = "%s: %s; SQL: %s";
// A failure the client recovers from or tolerates (a table made on first
// use, a creation race lost to a concurrent writer): not an error.
constexpr char kLogRecovered[] = "%s; SQL: %s";

// A missing database or table read as "not found"; what was missing is only
// worth a debug line.
ResponseError NotFound(const Context& ctx, int code, const Outcome& failed) {
  logger::WithContext(ctx).Debugf(kLogRecovered, BoundText(failed.text), BoundText(failed.sql));
  ResponseError e;
  e.Code = code;
  e.StatusCode = 404;
  e.Message = kResourceNotFound;
  e.ERR = MakeCause(kResourceNotFound);
  return e;
}

Outcome Fault(std::string text) {
  Outcome o;
  o.text = std::move(text);
  return o;
}

// Bound values one PostgreSQL statement may carry.
constexpr size_t kMaxPostgresParams = 65535;

// The statements of a group commit around its inserts (SQLite).
const SqlText kBeginImmediate{"BEGIN IMMEDIATE", {}};
const SqlText kCommit{"COMMIT", {}};
const SqlText kRollback{"ROLLBACK", {}};

// The values bound by a statement, kept alive for its whole run.
struct Binds {
  std::deque<std::string> texts;
  std::deque<long long> ints;
  std::deque<double> reals;
  std::deque<soci::indicator> inds;

  void Add(soci::statement& st, const BoundValue& v) {
    soci::indicator& ind = inds.emplace_back(soci::i_ok);
    switch (v.kind) {
      case BoundValue::Kind::kNull:
        ind = soci::i_null;
        st.exchange(soci::use(texts.emplace_back(), ind));
        break;
      case BoundValue::Kind::kText:
        st.exchange(soci::use(texts.emplace_back(v.text), ind));
        break;
      case BoundValue::Kind::kInt:
        st.exchange(soci::use(ints.emplace_back(v.integer), ind));
        break;
      case BoundValue::Kind::kDouble:
        st.exchange(soci::use(reals.emplace_back(v.real), ind));
        break;
    }
  }
};

BoundValue Null() { return BoundValue{}; }

}  // namespace

ResponseError DatabaseError(const Context& ctx, const Outcome& failed) {
  logger::WithContext(ctx).Errorf(kLogReported, kMsgDatabaseFailed, BoundText(failed.text),
                                  BoundText(failed.sql));
  const std::string& trace = ctx.Values().trace_id;
  ResponseError e;
  e.Code = kDatabaseErrorCode;
  e.StatusCode = 400;
  e.Message = trace.empty() ? std::string(kMsgDatabaseFailed)
                            : Sprintf(kMsgWithTrace, kMsgDatabaseFailed, trace);
  e.ERR = MakeCause(e.Message);
  if (!trace.empty()) e.Data = {{"trace_id", trace}};
  return e;
}

// The handles counted into, taken once.
struct Client::Meters {
  std::shared_ptr<metrics::CounterFamily> commits;
  std::shared_ptr<metrics::HistogramFamily> durations;
  std::shared_ptr<metrics::HistogramFamily> group_sizes;  // SQLite only
  metrics::Counter& ok;
  metrics::Counter& failed;
  metrics::Histogram& duration;
  metrics::Histogram* group_size;

  Meters(std::shared_ptr<metrics::CounterFamily> c, std::shared_ptr<metrics::HistogramFamily> d,
         std::shared_ptr<metrics::HistogramFamily> g)
      : commits(std::move(c)),
        durations(std::move(d)),
        group_sizes(std::move(g)),
        ok(commits->With({"ok"})),
        failed(commits->With({"failed"})),
        duration(durations->Get()),
        group_size(group_sizes ? &group_sizes->Get() : nullptr) {}
};

Client::Client(std::shared_ptr<Database> db, NowFunc now,
               std::shared_ptr<metrics::Registry> registry, ClientOptions options)
    : db_(std::move(db)),
      now_(std::move(now)),
      group_(db_->Dialect() == Dialect::kSqlite ||
                     (db_->Dialect() == Dialect::kPostgres && options.shared_inserts)
                 ? std::make_unique<Group>()
                 : nullptr),
      checked_(std::make_unique<Checked>()) {
  if (!registry) return;
  std::shared_ptr<metrics::HistogramFamily> sizes;
  if (group_) {
    sizes = registry->Histogram("driver_db_group_commit_size",
                                "Inserts (a set counts once) sharing one commit.", {},
                                {1, 2, 4, 8, 16, 32, 64, 128, 256});
  }
  meters_ = std::make_unique<Meters>(
      registry->Counter("driver_db_commits_total", "Write transactions of the database client.",
                        {"outcome"}),
      registry->Histogram("driver_db_commit_duration_seconds",
                          "Time of a write transaction, from its first statement to its commit.",
                          {}),
      std::move(sizes));
}

Client::~Client() = default;

Client::Started Client::CommitStart() const {
  return meters_ ? std::chrono::steady_clock::now() : Started{};
}

void Client::NoteCommit(Started start, bool ok) const {
  if (!meters_) return;
  meters_->duration.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  (ok ? meters_->ok : meters_->failed).Inc();
}

void Client::NoteCommit(Started start, const ResponseError* failed) const {
  // A write to a missing table is answered "not found": nothing was tried.
  if (failed != nullptr && failed->StatusCode == 404) return;
  NoteCommit(start, failed == nullptr);
}

GroupCommitStats Client::GroupStats() const {
  if (!group_) return {};
  std::lock_guard<std::mutex> lock(group_->mu);
  GroupCommitStats s = group_->stats;
  s.queued = static_cast<int64_t>(group_->queue.size());
  return s;
}

TimePoint Client::Now() const {
  return now_ ? now_() : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string Client::Address(std::string_view project, const TableDef& table) const {
  return TableAddress(dialect(), project, table.name);
}

const Column* Client::KeyColumn(const TableDef& table) const {
  for (const auto& c : table.columns) {
    if (c.primary_key) return &c;
  }
  return table.Find("id");
}

std::optional<Client::Exec> Client::Run(const Context& ctx, const SqlText& sql, Read read,
                                        const TableDef* table, Outcome* failed) {
  Result<Lease> lease = db_->Acquire(ctx);
  if (!lease.ok()) {
    *failed = Fault(lease.error().Error());
    failed->sql = sql.sql;
    return std::nullopt;
  }
  std::optional<Exec> out;
  // Writes with values on PostgreSQL run prepared once per connection (one
  // round trip each); statements without values are DDL or transaction
  // control, which PostgreSQL does not prepare.
  if (read == Read::kNone && !sql.args.empty() && dialect() == Dialect::kPostgres) {
    out = RunPrepared(ctx, *lease, sql, failed);
  } else {
    out = RunOn(ctx, lease->Session(), sql, read, table, failed);
  }
  if (!out) lease->NoteError();
  return out;
}

std::optional<Client::Exec> Client::RunPrepared(const Context& ctx, const Lease& lease,
                                                const SqlText& sql, Outcome* failed) {
  const auto start = std::chrono::steady_clock::now();
  PgFailure f;
  std::optional<int64_t> affected = PgStatementCache::Of(lease).Run(sql, &f);
  if (!affected) {
    // SOCI's error reads five characters of the state.
    f.sqlstate.resize(5, ' ');
    *failed = Classify(dialect(), soci::postgresql_soci_error(f.message, f.sqlstate.c_str()));
    failed->sql = sql.sql;
    logger::WithContext(ctx).Debugf(kLogRecovered, BoundText(failed->text), BoundText(sql.sql));
    return std::nullopt;
  }
  db_->LogStatement(ctx, sql.sql, std::chrono::steady_clock::now() - start, *affected, nullptr);
  Exec out;
  out.affected = *affected;
  return out;
}

std::optional<Client::Exec> Client::RunOn(const Context& ctx, soci::session& session,
                                          const SqlText& sql, Read read, const TableDef* table,
                                          Outcome* failed) {
  const auto start = std::chrono::steady_clock::now();
  Exec out;
  try {
    soci::statement st(session);
    Binds binds;
    soci::row r;
    for (const auto& a : sql.args) binds.Add(st, a);
    if (read != Read::kNone) st.exchange(soci::into(r));
    st.alloc();
    st.prepare(sql.sql);
    st.define_and_bind();
    bool got = st.execute(true);
    while (read != Read::kNone && got) {
      Row row = json::object();
      for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string& name = r.get_properties(i).get_name();
        json v = ResultValue(r, i);
        const Column* c = read == Read::kTyped && table ? table->Find(name) : nullptr;
        row[name] = c ? RowFormValue(*c, std::move(v)) : std::move(v);
      }
      out.rows.push_back(std::move(row));
      got = st.fetch();
    }
    out.affected =
        read == Read::kNone ? st.get_affected_rows() : static_cast<int64_t>(out.rows.size());
  } catch (const std::exception& e) {
    // Whether this is an error is for the caller to say: most failures met
    // on first use are recovered from.
    *failed = Classify(dialect(), e);
    failed->sql = sql.sql;
    logger::WithContext(ctx).Debugf(kLogRecovered, BoundText(failed->text), BoundText(sql.sql));
    return std::nullopt;
  }
  db_->LogStatement(ctx, sql.sql, std::chrono::steady_clock::now() - start, out.affected, nullptr);
  return out;
}

std::optional<int64_t> Client::RunCached(const Context& ctx, const Lease& lease, const SqlText& sql,
                                         Outcome* failed) {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  std::optional<int64_t> affected = StatementCache::Of(lease).Run(sql, &error);
  if (!affected) {
    *failed = Classify(dialect(), soci::soci_error(error));
    failed->sql = sql.sql;
    logger::WithContext(ctx).Debugf(kLogRecovered, BoundText(failed->text), BoundText(sql.sql));
    return std::nullopt;
  }
  db_->LogStatement(ctx, sql.sql, std::chrono::steady_clock::now() - start, *affected, nullptr);
  return affected;
}

std::optional<Outcome> Client::RunPlain(const Context& ctx, const std::string& sql) {
  Outcome o;
  if (!Run(ctx, SqlText{sql, {}}, Read::kNone, nullptr, &o)) return o;
  return std::nullopt;
}

Result<Client::Exec> Client::Recover(const Context& ctx, std::string_view project,
                                     const TableDef& table, const SqlText& sql, Read read,
                                     OnMissing on_missing) {
  // A write in autocommit is a transaction of its own, counted once
  // whatever the recovery took.
  if (read != Read::kNone || !meters_) {
    return RecoverUncounted(ctx, project, table, sql, read, on_missing);
  }
  const Started start = CommitStart();
  Result<Exec> r = RecoverUncounted(ctx, project, table, sql, read, on_missing);
  NoteCommit(start, r.ok() ? nullptr : &r.error());
  return r;
}

Result<Client::Exec> Client::RecoverUncounted(const Context& ctx, std::string_view project,
                                              const TableDef& table, const SqlText& sql, Read read,
                                              OnMissing on_missing) {
  Outcome o;
  if (auto r = Run(ctx, sql, read, &table, &o)) return std::move(*r);
  std::optional<Outcome> making;  // why the table could not be made
  switch (o.failure) {
    case Failure::kDatabaseMissing:
    case Failure::kTableMissing: {
      if (on_missing == OnMissing::kEmpty) {
        Exec e;
        e.missing = true;
        return e;
      }
      if (on_missing == OnMissing::kNotFound) return NotFound(ctx, kNotFoundCode, o);
      if (on_missing == OnMissing::kGone) return NotFound(ctx, kDatabaseErrorCode, o);
      // Concurrent first writes race to create the database and the table;
      // a creation that lost the race fails although what it made exists by
      // then, so only the retry of the statement decides (the failures were
      // logged at debug).
      if (o.failure == Failure::kDatabaseMissing) (void)MakeProject(ctx, project);
      making = MakeTable(ctx, project, table);
      break;
    }
    case Failure::kColumnMissing: {
      if (auto failed = MigrateTable(ctx, project, table)) return DatabaseError(ctx, *failed);
      break;
    }
    case Failure::kCachedPlan:
      break;
    case Failure::kOther:
      return DatabaseError(ctx, o);
  }
  Outcome again;
  if (auto r = Run(ctx, sql, read, &table, &again)) return std::move(*r);
  const bool still_missing =
      again.failure == Failure::kTableMissing || again.failure == Failure::kDatabaseMissing;
  return DatabaseError(ctx, making && still_missing ? *making : again);
}

// ---------------------------------------------------------------------------
// Operations

SqlText Client::InsertStatement(std::string_view project, const TableDef& table,
                                const Row& row) const {
  const Dialect d = dialect();
  SqlText sql;
  std::string names;
  std::string values;
  for (const auto& c : table.columns) {
    std::optional<BoundValue> v = BindableValue(c, row);
    if (!v) {
      if (c.default_now) {
        v = TextValue(FormatLocal19(Now()));
      } else if (!c.not_null) {
        v = Null();
      } else if (c.type == ColumnType::kBool) {
        v = BoundValue{BoundValue::Kind::kInt, "", 0, 0};
      } else if (c.type == ColumnType::kTime) {
        v = TextValue(kZeroTime);
      } else {
        v = TextValue("");
      }
    }
    if (!names.empty()) {
      names += ",";
      values += ",";
    }
    names += QuoteIdent(d, c.name);
    values += Placeholder(sql.args.size());
    sql.args.push_back(std::move(*v));
  }
  sql.sql = "INSERT INTO " + Address(project, table) + " (" + names + ") VALUES (" + values + ")";
  return sql;
}

Result<Client::Exec> Client::InsertOne(const Context& ctx, std::string_view project,
                                       const TableDef& table, const Row& row) {
  return Recover(ctx, project, table, InsertStatement(project, table, row), Read::kNone,
                 OnMissing::kCreate);
}

Result<int64_t> Client::Save(const Context& ctx, std::string_view project, const TableDef& table,
                             const Row& row) {
  CheckSchemaOnce(ctx, project, table);
  SqlText sql = InsertStatement(project, table, row);
  int64_t affected = 0;
  if (group_ && GroupInsert(ctx, &sql, 1, &affected)) return affected;
  Result<Exec> r = Recover(ctx, project, table, sql, Read::kNone, OnMissing::kCreate);
  if (!r.ok()) return std::move(r).error();
  return r->affected;
}

Result<int64_t> Client::SaveAll(const Context& ctx, std::string_view project,
                                std::vector<Insert> rows) {
  if (rows.empty()) return int64_t{0};
  if (rows.size() == 1) return Save(ctx, project, *rows.front().table, rows.front().row);
  std::vector<SqlText> sqls;
  sqls.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const TableDef& table = *rows[i].table;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = rows[j].table == &table;
    if (!seen) CheckSchemaOnce(ctx, project, table);
    sqls.push_back(InsertStatement(project, table, rows[i].row));
  }
  int64_t affected = 0;
  if (group_ && dialect() == Dialect::kSqlite &&
      GroupInsert(ctx, sqls.data(), sqls.size(), &affected)) {
    return affected;
  }
  const Started start = CommitStart();
  Result<int64_t> r = InsertSetAlone(ctx, project, rows, sqls);
  NoteCommit(start, r.ok() ? nullptr : &r.error());
  return r;
}

// The set is tried whole; a statement that meets a missing database, table or
// column rolls the transaction back, its table is made or migrated on other
// connections (this one holds no lock meanwhile), and the set is tried again,
// at most once per table.
Result<int64_t> Client::InsertSetAlone(const Context& ctx, std::string_view project,
                                       const std::vector<Insert>& rows,
                                       const std::vector<SqlText>& sqls) {
  const char* begin = dialect() == Dialect::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  std::vector<const TableDef*> recovered;
  std::optional<Outcome> making;  // why the last table made could not be
  const TableDef* made = nullptr;
  bool plan_retried = false;
  while (true) {
    Result<Lease> lease = db_->Acquire(ctx);
    if (!lease.ok()) {
      Outcome o = Fault(lease.error().Error());
      o.sql = begin;
      return DatabaseError(ctx, o);
    }
    soci::session& session = lease->Session();
    Outcome o;
    auto plain = [&](const char* sql) {
      return RunOn(ctx, session, SqlText{sql, {}}, Read::kNone, nullptr, &o).has_value();
    };
    if (!plain(begin)) {
      lease->NoteError();
      return DatabaseError(ctx, o);
    }
    int64_t affected = 0;
    size_t failed_at = sqls.size();
    for (size_t i = 0; i < sqls.size(); ++i) {
      std::optional<Exec> r = RunOn(ctx, session, sqls[i], Read::kNone, rows[i].table, &o);
      if (!r) {
        failed_at = i;
        break;
      }
      affected += r->affected;
    }
    if (failed_at == sqls.size()) {
      if (plain("COMMIT")) return affected;
      lease->NoteError();
      Outcome committing = o;
      (void)plain("ROLLBACK");
      return DatabaseError(ctx, committing);
    }
    const Outcome failed = o;
    lease->NoteError();
    (void)plain("ROLLBACK");
    lease->Release();

    const TableDef& table = *rows[failed_at].table;
    const bool again = std::find(recovered.begin(), recovered.end(), &table) != recovered.end();
    switch (failed.failure) {
      case Failure::kDatabaseMissing:
      case Failure::kTableMissing: {
        // Why the table could not be made says more than its absence.
        if (again) return DatabaseError(ctx, making && made == &table ? *making : failed);
        // A creation race lost to a concurrent writer is settled by the retry.
        if (failed.failure == Failure::kDatabaseMissing) (void)MakeProject(ctx, project);
        making = MakeTable(ctx, project, table);
        made = &table;
        break;
      }
      case Failure::kColumnMissing: {
        if (again) return DatabaseError(ctx, failed);
        if (auto migrating = MigrateTable(ctx, project, table)) {
          return DatabaseError(ctx, *migrating);
        }
        break;
      }
      case Failure::kCachedPlan:
        if (plan_retried) return DatabaseError(ctx, failed);
        plan_retried = true;
        continue;
      case Failure::kOther:
        return DatabaseError(ctx, failed);
    }
    recovered.push_back(&table);
  }
}

// Leader and followers: whoever finds no batch running takes the whole queue
// (its own insert included, unless the queue is longer than one batch) and
// runs it; inserts queued meanwhile wait and go together in the next batch,
// so the more callers write at once, the more rows one fsync carries. A
// finished batch wakes its own callers and, when the leader leaves, the
// first caller still queued, who leads the next one.
bool Client::GroupInsert(const Context& ctx, const SqlText* sql, size_t count, int64_t* affected) {
  Group& g = *group_;
  Pending self{&ctx, sql, count};
  std::unique_lock<std::mutex> lock(g.mu);
  g.queue.push_back(&self);
  while (true) {
    if (self.state == Pending::State::kDone) {
      *affected = self.affected;
      return true;
    }
    if (self.state == Pending::State::kAlone) return false;
    if (g.stats.leading) {
      self.wake.wait(lock);
      continue;
    }
    g.stats.leading = true;
    std::vector<Pending*> batch;
    while (!g.queue.empty() && batch.size() < Group::kMaxBatch) {
      batch.push_back(g.queue.front());
      batch.back()->state = Pending::State::kTaken;
      g.queue.pop_front();
    }
    // PostgreSQL: the connection of the previous batch, when inserts were
    // waiting for it.
    Lease lease = std::move(g.lease);
    lock.unlock();
    std::vector<std::optional<int64_t>> results =
        dialect() == Dialect::kPostgres ? RunShared(ctx, batch, &lease) : RunBatch(ctx, batch);
    lock.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (results[i]) {
        batch[i]->state = Pending::State::kDone;
        batch[i]->affected = *results[i];
      } else {
        batch[i]->state = Pending::State::kAlone;
        ++g.stats.alone;
      }
      if (batch[i] != &self) batch[i]->wake.notify_one();
    }
    int64_t rows = 0;
    for (const Pending* p : batch) rows += static_cast<int64_t>(p->count);
    ++g.stats.batches;
    // PostgreSQL counts each statement of a batch as it commits.
    if (meters_ && dialect() == Dialect::kSqlite) {
      meters_->group_size->Observe(static_cast<double>(batch.size()));
    }
    g.stats.rows += rows;
    g.stats.largest_batch = std::max(g.stats.largest_batch, rows);
    g.stats.leading = false;
    // Handed on while inserts wait: acquiring a connection per batch would
    // put the pool's wait (or a new connection) on every waiting caller's
    // path. Released when no insert waits, so it never holds a connection
    // idle, and when a caller waits for one (a small pool), so a steady
    // stream of inserts never starves the pool's other users.
    if (lease && !g.queue.empty() && db_->Stats().waiting == 0) g.lease = std::move(lease);
    // A leader whose own insert is still queued leads the next batch itself.
    const bool leaving = self.state != Pending::State::kQueued;
    if (leaving && !g.queue.empty()) g.queue.front()->wake.notify_one();
  }
}

std::vector<std::optional<int64_t>> Client::RunBatch(const Context& ctx,
                                                     const std::vector<Pending*>& batch) {
  std::vector<std::optional<int64_t>> results(batch.size());
  const Started start = CommitStart();
  Result<Lease> lease = db_->Acquire(ctx);
  if (!lease.ok()) return results;  // all alone, each with its own context
  auto plain = [&](const SqlText& sql) {
    Outcome o;
    if (RunCached(ctx, *lease, sql, &o)) return true;
    lease->NoteError();
    return false;
  };
  sqlite_api::sqlite3* handle =
      static_cast<soci::sqlite3_session_backend*>(lease->Session().get_backend())->conn_;
  auto gone = [&] { return sqlite_api::sqlite3_get_autocommit(handle) != 0; };
  // No savepoint per insert nor per set: in SQLite a failed statement undoes
  // itself and the transaction goes on, unless the failure rolled the whole
  // transaction back (disk full, I/O error, ...), which the connection being
  // back in autocommit mode tells. An insert, or a set failing at its first
  // row, has written nothing and just leaves the batch. A set failing after
  // its first row has rows the transaction cannot undo alone: the
  // transaction is rolled back and run again without it. Failures are rare
  // (a first write, a duplicate key), while a savepoint would cost every set
  // two more statements in every shared commit.
  std::vector<bool> left(batch.size(), false);  // runs alone
  while (true) {
    // IMMEDIATE takes the write lock at once, so no insert of the batch
    // meets a busy database halfway.
    if (!plain(kBeginImmediate)) return results;
    bool whole = true;  // the transaction holds exactly the rows of `results`
    bool again = false;
    for (size_t i = 0; i < batch.size() && whole && !again; ++i) {
      if (left[i]) continue;
      const Pending& p = *batch[i];
      int64_t affected = 0;
      size_t ran = 0;
      for (; ran < p.count; ++ran) {
        Outcome o;
        std::optional<int64_t> r = RunCached(*p.ctx, *lease, p.sql[ran], &o);
        if (!r) break;
        affected += *r;
      }
      if (gone()) {
        whole = false;
      } else if (ran == p.count) {
        results[i] = affected;
      } else {
        left[i] = true;
        again = ran > 0;
      }
    }
    if (whole && again) {
      results.assign(batch.size(), std::nullopt);
      if (!plain(kRollback)) return results;
      if (std::all_of(left.begin(), left.end(), [](bool l) { return l; })) return results;
      continue;
    }
    const bool stored =
        std::any_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
    // A batch whose every insert failed has nothing to commit; they are
    // counted when they run alone.
    if (whole && !stored) {
      (void)plain(kRollback);
      return results;
    }
    if (whole && plain(kCommit)) {
      NoteCommit(start, true);
      return results;
    }
    NoteCommit(start, false);
    // None of it counts.
    lease->NoteError();
    results.assign(batch.size(), std::nullopt);
    if (!gone()) (void)plain(kRollback);
    return results;
  }
}

// The rows of one table share a multi-row INSERT, which is atomic and its
// own commit in autocommit: one round trip for them all, where a
// transaction would add two (BEGIN, COMMIT). A statement that fails stores
// none of its rows; each of them then runs alone with its caller's
// recovery rules, so no caller sees another's failure.
std::vector<std::optional<int64_t>> Client::RunShared(const Context& ctx,
                                                      const std::vector<Pending*>& batch,
                                                      Lease* held) {
  std::vector<std::optional<int64_t>> results(batch.size());
  if (!*held) {
    Result<Lease> acquired = db_->Acquire(ctx);
    if (!acquired.ok()) return results;  // all alone, each with its own context
    *held = std::move(acquired).value();
  }
  bool failed = false;
  std::vector<bool> taken(batch.size(), false);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (taken[i]) continue;
    const SqlText& first = *batch[i]->sql;
    const size_t most =
        std::max<size_t>(1, kMaxPostgresParams / std::max<size_t>(1, first.args.size()));
    std::vector<size_t> rows;
    for (size_t j = i; j < batch.size() && rows.size() < most; ++j) {
      if (!taken[j] && batch[j]->sql->sql == first.sql) {
        rows.push_back(j);
        taken[j] = true;
      }
    }
    const Started start = CommitStart();
    Outcome o;
    bool stored = false;
    if (rows.size() == 1) {
      stored = RunPrepared(*batch[i]->ctx, *held, first, &o).has_value();
    } else {
      const SqlText many = ManyRows(batch, rows);
      PgFailure f;
      const auto began = std::chrono::steady_clock::now();
      std::optional<int64_t> affected = PgStatementCache::Of(*held).RunOnce(many, &f);
      stored = affected.has_value();
      if (stored) {
        db_->LogStatement(ctx, many.sql, std::chrono::steady_clock::now() - began, *affected,
                          nullptr);
      } else {
        logger::WithContext(ctx).Debugf(kLogRecovered, BoundText(f.message), BoundText(many.sql));
      }
    }
    if (!stored) {
      // Counted when the rows run alone.
      failed = true;
      continue;
    }
    NoteCommit(start, true);
    if (meters_) meters_->group_size->Observe(static_cast<double>(rows.size()));
    for (size_t r : rows) results[r] = 1;
  }
  if (failed) {
    // Checked by the pool before anyone uses it again.
    held->NoteError();
    held->Release();
  }
  return results;
}

// One INSERT of every row of `rows`, whose single-row statements share one
// text: its VALUES list repeated with the values of each of them.
SqlText Client::ManyRows(const std::vector<Pending*>& batch, const std::vector<size_t>& rows) {
  const SqlText& first = *batch[rows.front()]->sql;
  constexpr std::string_view kValues = " VALUES ";
  SqlText many;
  many.sql = first.sql.substr(0, first.sql.rfind(kValues) + kValues.size());
  many.args.reserve(rows.size() * first.args.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    many.sql += r == 0 ? "(" : ",(";
    for (size_t a = 0; a < first.args.size(); ++a) {
      if (a > 0) many.sql += ",";
      many.sql += Placeholder(many.args.size());
      many.args.push_back(batch[rows[r]]->sql->args[a]);
    }
    many.sql += ")";
  }
  return many;
}

Result<Row> Client::FindByID(const Context& ctx, std::string_view project, const TableDef& table,
                             std::string_view id) {
  CheckSchemaOnce(ctx, project, table);
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DatabaseError(ctx, Fault("table " + table.name + " has no key"));
  QueryOption q;
  q.filter = json::object({{key->name, std::string(id)}});
  q.limit = 1;
  Result<ListQuery> lq = BuildListQuery(dialect(), Address(project, table), table, q, Now());
  if (!lq.ok()) return std::move(lq).error();
  Result<Exec> r = Recover(ctx, project, table, lq->select, Read::kTyped, OnMissing::kNotFound);
  if (!r.ok()) return std::move(r).error();
  if (r->rows.empty()) return Row(json::object());
  return std::move(r->rows.front());
}

Result<int64_t> Client::FindFilter(const Context& ctx, std::string_view project,
                                   const TableDef& table, const QueryOption& q,
                                   std::vector<Row>* rows) {
  CheckSchemaOnce(ctx, project, table);
  if (rows != nullptr) rows->clear();
  Result<ListQuery> lq = BuildListQuery(dialect(), Address(project, table), table, q, Now());
  if (!lq.ok()) return std::move(lq).error();
  int64_t count = 0;
  if (q.without_body || q.with_count) {
    Result<Exec> c = Recover(ctx, project, table, lq->count, Read::kGeneric, OnMissing::kEmpty);
    if (!c.ok()) return std::move(c).error();
    if (c->missing) return int64_t{0};
    if (!c->rows.empty() && !c->rows.front().empty()) {
      const json& v = c->rows.front().begin().value();
      count = v.is_number()   ? v.get<int64_t>()
              : v.is_string() ? std::stoll(v.get<std::string>())
                              : 0;
    }
    if (q.without_body) return count;
  }
  Result<Exec> r = Recover(ctx, project, table, lq->select,
                           lq->grouped ? Read::kGeneric : Read::kTyped, OnMissing::kEmpty);
  if (!r.ok()) return std::move(r).error();
  if (rows != nullptr) *rows = std::move(r->rows);
  return count;
}

Result<int64_t> Client::Count(const Context& ctx, std::string_view project, const TableDef& table,
                              const QueryOption& q) {
  CheckSchemaOnce(ctx, project, table);
  QueryOption counting;
  counting.filter = q.filter;
  counting.group_by = q.group_by;
  counting.group_fields = q.group_fields;
  counting.without_body = true;
  return FindFilter(ctx, project, table, counting, nullptr);
}

Result<int64_t> Client::UpdateByID(const Context& ctx, std::string_view project,
                                   const TableDef& table, std::string_view id, const Row& row) {
  return UpdateByIDIf(ctx, project, table, id, Row(json::object()), row);
}

Result<int64_t> Client::UpdateByIDIf(const Context& ctx, std::string_view project,
                                     const TableDef& table, std::string_view id,
                                     const Row& expected, const Row& row) {
  CheckSchemaOnce(ctx, project, table);
  const Dialect d = dialect();
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DatabaseError(ctx, Fault("table " + table.name + " has no key"));
  SqlText sql;
  std::string sets;
  for (const auto& c : table.columns) {
    std::optional<BoundValue> v = BindableValue(c, row);
    if (!v) continue;
    const bool text = c.type == ColumnType::kText || c.type == ColumnType::kJSONText;
    if (text && v->text.empty()) continue;
    if (!sets.empty()) sets += ",";
    sets += QuoteIdent(d, c.name) + " = " + Placeholder(sql.args.size());
    sql.args.push_back(std::move(*v));
  }
  if (sets.empty()) return int64_t{0};
  sql.sql = "UPDATE " + Address(project, table) + " SET " + sets + " WHERE " +
            QuoteIdent(d, key->name) + " = " + Placeholder(sql.args.size());
  sql.args.push_back(TextValue(std::string(id)));
  for (const auto& c : table.columns) {
    if (!expected.is_object() || !expected.contains(c.name)) continue;
    std::optional<BoundValue> v = BindableValue(c, expected);
    if (!v) {
      sql.sql += " AND " + QuoteIdent(d, c.name) + " IS NULL";
      continue;
    }
    sql.sql += " AND " + QuoteIdent(d, c.name) + " = " + Placeholder(sql.args.size());
    sql.args.push_back(std::move(*v));
  }
  Result<Exec> r = Recover(ctx, project, table, sql, Read::kNone, OnMissing::kGone);
  if (!r.ok()) return std::move(r).error();
  return r->affected;
}

Result<int64_t> Client::ReplaceByID(const Context& ctx, std::string_view project,
                                    const TableDef& table, std::string_view id, const Row& row) {
  CheckSchemaOnce(ctx, project, table);
  const Dialect d = dialect();
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DatabaseError(ctx, Fault("table " + table.name + " has no key"));
  Row full = row.is_object() ? row : Row(json::object());
  if (!full.contains(key->name) || full[key->name].is_null()) full[key->name] = std::string(id);

  SqlText sql;
  std::string sets;
  for (const auto& c : table.columns) {
    std::optional<BoundValue> v = BindableValue(c, full);
    // A row replaced in place keeps its insertion time; an inserted one
    // gets it below.
    if (!v && c.default_now) continue;
    if (!v) v = Null();
    if (!sets.empty()) sets += ",";
    sets += QuoteIdent(d, c.name) + " = " + Placeholder(sql.args.size());
    sql.args.push_back(std::move(*v));
  }
  const std::string where = " WHERE " + QuoteIdent(d, key->name) + " = ";
  sql.sql =
      "UPDATE " + Address(project, table) + " SET " + sets + where + Placeholder(sql.args.size());
  sql.args.push_back(TextValue(std::string(id)));
  Result<Exec> r = Recover(ctx, project, table, sql, Read::kNone, OnMissing::kGone);
  if (!r.ok()) return std::move(r).error();
  if (r->affected > 0) return r->affected;

  // MySQL reports 0 rows for an update that changed nothing: look before inserting.
  SqlText exists{"SELECT count(*) AS n FROM " + Address(project, table) + where + ":p0",
                 {TextValue(std::string(id))}};
  Result<Exec> found = Recover(ctx, project, table, exists, Read::kGeneric, OnMissing::kGone);
  if (!found.ok()) return std::move(found).error();
  if (!found->rows.empty() && !found->rows.front().empty()) {
    const json& n = found->rows.front().begin().value();
    const bool present =
        n.is_number() ? n.get<int64_t>() > 0 : n.is_string() && n.get<std::string>() != "0";
    if (present) return int64_t{0};
  }
  Result<Exec> inserted = InsertOne(ctx, project, table, full);
  if (!inserted.ok()) return std::move(inserted).error();
  return inserted->affected;
}

Status Client::DeleteByID(const Context& ctx, std::string_view project, const TableDef& table,
                          std::string_view id) {
  CheckSchemaOnce(ctx, project, table);
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DatabaseError(ctx, Fault("table " + table.name + " has no key"));
  SqlText sql{"DELETE FROM " + Address(project, table) + " WHERE " +
                  QuoteIdent(dialect(), key->name) + " = :p0",
              {TextValue(std::string(id))}};
  const Started start = CommitStart();
  Outcome o;
  const bool done = Run(ctx, sql, Read::kNone, &table, &o).has_value();
  NoteCommit(start, done);
  if (!done) return DatabaseError(ctx, o);
  return Ok();
}

Status Client::DeleteByIDs(const Context& ctx, std::string_view project, const TableDef& table,
                           const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  CheckSchemaOnce(ctx, project, table);
  const Column* key = KeyColumn(table);
  if (key == nullptr) return DatabaseError(ctx, Fault("table " + table.name + " has no key"));
  // One statement, one commit, however many rows: each id is a bound value.
  SqlText sql{"DELETE FROM " + Address(project, table) + " WHERE " +
                  QuoteIdent(dialect(), key->name) + " IN (",
              {}};
  sql.args.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql.sql += ", ";
    sql.sql += Placeholder(i);
    sql.args.push_back(TextValue(ids[i]));
  }
  sql.sql += ")";
  const Started start = CommitStart();
  Outcome o;
  const bool done = Run(ctx, sql, Read::kNone, &table, &o).has_value();
  NoteCommit(start, done);
  if (!done) return DatabaseError(ctx, o);
  return Ok();
}

}  // namespace service::database
