// The connection pool on SQLite and on live servers: waiting and its end,
// the open and idle limits under concurrent use, replacement of old and
// dropped connections, and the statement log by level.

#include "service/database/database.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "service/database/connect.h"
#include "service/database/init_db.h"
#include "service/database/server_config_fixture.h"
#include "service/logger/logger.h"
#include "tests/support/test_env.h"

namespace service::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A SQLite database in its own temporary folder, removed afterwards.
class SqliteDB {
 public:
  // Goes through InitDB rather than building a Database directly, so the tests also cover the way
  // a config becomes pool limits and options. If InitDB fails, db_ and cleanup_ stay empty and the
  // failure is only recorded, because the fatal ASSERT macros cannot be used in a constructor.
  explicit SqliteDB(PoolLimits limits = {}, DatabaseOptions options = {}) {
    std::string tmpl = (fs::temp_directory_path() / "dbpool-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, so it needs the writable
    // buffer of tmpl and not a temporary string.
    dir_ = ::mkdtemp(tmpl.data());
    config::DBConfig cfg;
    cfg.DBType = "sqlite3";
    cfg.Sqlite3.Path = (dir_ / "pool.db").string();
    cfg.Debug = options.debug;
    cfg.LogLevel = options.log_level;
    cfg.MaxOpenConns = limits.max_open_conns;
    cfg.MaxIdleConns = limits.max_idle_conns;
    // MaxLifetime is a plain number, so the unit is lost here; the lifetime test below sets 1 and
    // expects expiry after 1100 ms.
    cfg.MaxLifetime = static_cast<int>(limits.max_lifetime.count());
    auto init = InitDB(cfg);
    if (!init.ok()) {
      ADD_FAILURE() << init.error().Message;
      return;
    }
    db_ = init->first;
    cleanup_ = init->second;
  }
  // The order matters: cleanup_ ends the pool, reset drops this fixture's reference, and only then
  // is the folder with the database file deleted. The error_code overload keeps remove_all from
  // throwing a filesystem error out of a destructor.
  ~SqliteDB() {
    if (cleanup_) cleanup_();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Database& operator*() const { return *db_; }
  Database* operator->() const { return db_.get(); }

 private:
  fs::path dir_;
  std::shared_ptr<Database> db_;
  std::function<void()> cleanup_;
};

// Keeps fractions of a millisecond, so the lower bounds in the tests are not blurred by rounding
// down.
double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(DatabasePool, ExhaustedPoolWaitsUntilTheContextDeadline) {
  SqliteDB db(PoolLimits{.max_open_conns = 2});
  // Both leases stay in scope to the end of the test, so the third Acquire finds no free
  // connection and no room to open one.
  Result<Lease> a = db->Acquire(Context::Background());
  Result<Lease> b = db->Acquire(Context::Background());
  ASSERT_TRUE(a.ok() && b.ok());

  auto start = Clock::now();
  Result<Lease> c = db->Acquire(Context::Background().WithTimeout(300ms));
  double waited = MillisSince(start);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message, "context deadline exceeded");
  // The bound is 10 ms below the 300 ms timeout to allow for timer slack; the upper bound is wide
  // so that a loaded machine does not fail the test.
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 2000);
  // The caller that gave up must leave no trace: no third connection was opened for it, and it is
  // no longer counted as waiting.
  EXPECT_EQ(db->Stats().open, 2);
  EXPECT_EQ(db->Stats().waiting, 0);
}

TEST(DatabasePool, WaitingCallerGetsAReleasedConnection) {
  SqliteDB db(PoolLimits{.max_open_conns = 2});
  Result<Lease> a = db->Acquire(Context::Background());
  Result<Lease> b = db->Acquire(Context::Background());
  ASSERT_TRUE(a.ok() && b.ok());
  // The address is taken while the lease still holds its session, to be compared with what the
  // waiter gets.
  soci::session* released = &a->Session();

  auto start = Clock::now();
  auto waiter = std::async(std::launch::async,
                           [&] { return db->Acquire(Context::Background().WithTimeout(5s)); });
  while (db->Stats().waiting == 0) std::this_thread::sleep_for(1ms);
  // The clock started before this pause, so the elapsed time checked below must be at least 100 ms
  // if the waiter really waited for the release.
  std::this_thread::sleep_for(100ms);
  a->Release();
  Result<Lease> c = waiter.get();
  ASSERT_TRUE(c.ok()) << c.error().Message;
  EXPECT_GE(MillisSince(start), 100);
  EXPECT_LT(MillisSince(start), 2000);
  // The same session object, together with opened_total still at 2, shows that the connection was
  // handed over and not closed and opened anew.
  EXPECT_EQ(&c->Session(), released);
  EXPECT_EQ(db->Stats().open, 2);
  EXPECT_EQ(db->Stats().opened_total, 2);
}

TEST(DatabasePool, WaitEndsOnCancellationAndOnClose) {
  // Each case ends the wait in its own way and names the error that the waiter must then report.
  struct Case {
    std::string name;
    std::function<void(const Context&, Database&)> end_wait;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cancel", [](const Context& ctx, Database&) { ctx.Cancel(); }, "context canceled"},
      {"close", [](const Context&, Database& db) { (void)db.Close(); }, "database is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteDB db(PoolLimits{.max_open_conns = 1});
    // Held through the whole case, so the single slot never becomes free and the waiter can only
    // end through end_wait. It is declared after db and thus destroyed before it.
    Result<Lease> held = db->Acquire(Context::Background());
    ASSERT_TRUE(held.ok());
    // This context has no deadline; a wait that ignored cancellation or Close would block
    // waiter.get() instead of returning a late error.
    Context ctx = Context::Background().WithCancel();
    auto waiter = std::async(std::launch::async, [&] { return db->Acquire(ctx); });
    while (db->Stats().waiting == 0) std::this_thread::sleep_for(1ms);
    auto start = Clock::now();
    c.end_wait(ctx, *db);
    Result<Lease> got = waiter.get();
    // The clock starts just before end_wait, so this measures how fast the waiter is woken and not
    // how long it had waited.
    EXPECT_LT(MillisSince(start), 1000);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message, c.want);
  }
}

TEST(DatabasePool, IdleConnectionsAreKeptUpToTheLimit) {
  struct Case {
    int max_idle;
    int want_idle;
  };
  // Three connections are returned in each case. A limit of 1 keeps 1, 0 stands for the default
  // and keeps 2, a negative limit keeps none, and 5 keeps only 3 because no more were ever open.
  for (const Case& c : {Case{1, 1}, Case{0, 2}, Case{-1, 0}, Case{5, 3}}) {
    SCOPED_TRACE(c.max_idle);
    SqliteDB db(PoolLimits{.max_open_conns = 3, .max_idle_conns = c.max_idle});
    {
      std::vector<Lease> leases;
      for (int i = 0; i < 3; ++i) {
        Result<Lease> l = db->Acquire(Context::Background());
        ASSERT_TRUE(l.ok());
        // Moving the lease into the vector keeps it alive past the loop body, so that all three
        // connections are out at the same time; leaving the block returns them together.
        leases.push_back(std::move(l).value());
      }
      EXPECT_EQ(db->Stats().open, 3);
      EXPECT_EQ(db->Stats().in_use, 3);
    }
    PoolStats s = db->Stats();
    EXPECT_EQ(s.idle, c.want_idle);
    // Open equals idle because connections returned above the limit are closed, not left open
    // outside the idle count.
    EXPECT_EQ(s.open, c.want_idle);
    EXPECT_EQ(s.in_use, 0);
  }
}

TEST(DatabasePool, ConnectionsClosedAtTheIdleLimitAtAHighRateAreLoggedOnce) {
  // The logger level is shared by the whole process, so the old value is kept here and put back at
  // the end.
  const int level = logger::GetLevel();
  logger::SetLevel(3);  // warnings
  // With -1 every one of the 450 rounds closes its connection and must open another. With 3 the
  // same connection can go round, so the warning must not appear.
  for (int max_idle : {-1, 3}) {
    SCOPED_TRACE(max_idle);
    logger::CapturedOutput out;
    SqliteDB db(PoolLimits{.max_open_conns = 3, .max_idle_conns = max_idle});
    for (int i = 0; i < 450; ++i) {
      // The lease ends with each round, so the uses follow one another and at most one connection
      // is out at a time.
      Result<Lease> l = db->Acquire(Context::Background());
      ASSERT_TRUE(l.ok());
    }
    // Keeping none, every use opened a connection and closed it again.
    const std::string text = out.Text();
    size_t lines = 0;
    // Counts the occurrences of the message, going on one character after each hit, since a single
    // find could not tell one warning from many.
    for (size_t at = text.find("opened and closed at a high rate"); at != std::string::npos;
         at = text.find("opened and closed at a high rate", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, max_idle < 0 ? 1u : 0u) << text;
    if (max_idle < 0) {
      // The text names the effective limit, 0, although the setting passed in was -1.
      EXPECT_NE(text.find("App.DB.MaxIdleConns is 0"), std::string::npos) << text;
    }
  }
  logger::SetLevel(level);
}

// Eight threads make 320 uses of three connections. The threads only count failures, and the
// checks run after the join.
TEST(DatabasePool, ConcurrentUseNeverExceedsTheOpenLimit) {
  SqliteDB db(PoolLimits{.max_open_conns = 3, .max_idle_conns = 3});
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        Result<Lease> l = db->Acquire(Context::Background().WithTimeout(10s));
        if (!l.ok()) {
          ++failures;
          continue;
        }
        // Counted after Acquire and taken back before the lease ends, so held is never above the
        // number of leases out, and a value over 3 would be a real breach of the limit.
        int now = ++held;
        int prev = most.load();
        // Raises most to now without a lock. A failed exchange reloads prev, so the loop ends once
        // this thread has stored its value or another has stored one at least as high.
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        int one = 0;
        l->Session() << "SELECT 1", soci::into(one);
        if (one != 1) ++failures;
        std::this_thread::sleep_for(500us);  // hold it so that the threads contend
        --held;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 3);
  // Without some overlap the upper bound would prove nothing, so at least two leases must have
  // been held at once.
  EXPECT_GE(most.load(), 2);
  PoolStats s = db->Stats();
  EXPECT_EQ(s.in_use, 0);
  // The idle limit equals the open limit, so returned connections are kept, and three opens
  // suffice for all 320 uses.
  EXPECT_LE(s.opened_total, 3);
}

// Serves as the connector where no server or file is needed. In SQLite every ":memory:" session
// has a database of its own, so tables made on one connection are not visible on another.
std::unique_ptr<soci::session> OpenMemory() {
  return std::make_unique<soci::session>(soci::sqlite3, ":memory:");
}

TEST(DatabasePool, LeaseMayOutliveTheDatabase) {
  auto db = std::make_shared<Database>(DatabaseOptions{}, OpenMemory);
  Result<Lease> lease = db->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  // Drops the test's only pointer to the pool while a connection is out; the query and the Release
  // after it must still work.
  db.reset();
  int one = 0;
  lease->Session() << "SELECT 1", soci::into(one);
  EXPECT_EQ(one, 1);
  lease->Release();
  // After Release the lease tests as false, which is how a caller can tell that it holds no
  // connection.
  EXPECT_FALSE(*lease);
}

TEST(DatabasePool, ConnectFailureFreesTheSlot) {
  std::atomic<int> attempts{0};
  Database db(
      DatabaseOptions{.dialect = Dialect::kSqlite, .address = "test"},
      [&]() -> std::unique_ptr<soci::session> {
        // Only the first call throws. The line break in the text lets the test check that the
        // error message comes out on one line.
        if (attempts++ == 0) throw soci::soci_error("first open fails\nsecond line");
        return OpenMemory();
      },
      PoolLimits{.max_open_conns = 1});
  Result<Lease> first = db.Acquire(Context::Background());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message, "first open fails second line");
  EXPECT_EQ(db.Stats().open, 0);
  // With a limit of 1, a slot still taken by the failed open would make this call wait and run
  // into its one-second timeout.
  Result<Lease> second = db.Acquire(Context::Background().WithTimeout(1s));
  EXPECT_TRUE(second.ok()) << second.error().Message;
}

// Whatever is not Postgres gets the MySQL settings, so it is meant for the two server dialects
// only.
config::DBConfig ServerConfig(Dialect dialect) {
  return dialect == Dialect::kPostgres ? PostgresTestConfig() : MySQLTestConfig();
}

struct ServerCase {
  const char* name;
  Dialect dialect;
  const char* connection_id;  // the server's id of the current connection
  const char* kill;           // ends connection :id from another connection
};

const ServerCase kServers[] = {
    {"postgres", Dialect::kPostgres, "SELECT pg_backend_pid()", "SELECT pg_terminate_backend(:id)"},
    {"mysql", Dialect::kMySQL, "SELECT CONNECTION_ID()", "KILL :id"},
};

// The server's own id is compared, not the session address, because a new session could be
// allocated where a deleted one was.
long long ConnectionId(Lease& lease, const ServerCase& server) {
  long long id = 0;
  lease.Session() << server.connection_id, soci::into(id);
  return id;
}

TEST(DatabasePool, ConnectionsOlderThanTheLifetimeAreReplaced) {
  for (const ServerCase& server : kServers) {
    SCOPED_TRACE(server.name);
    config::DBConfig cfg = ServerConfig(server.dialect);
    // One slot means that each Acquire below either reuses this very connection or has to replace
    // it.
    cfg.MaxOpenConns = 1;
    cfg.MaxLifetime = 1;
    auto init = InitDB(cfg);
    ASSERT_TRUE(init.ok()) << init.error().Message;
    Database& db = *init->first;

    long long first = 0;
    {
      Result<Lease> l = db.Acquire(Context::Background());
      ASSERT_TRUE(l.ok());
      first = ConnectionId(*l, server);
    }
    {
      Result<Lease> l = db.Acquire(Context::Background());
      ASSERT_TRUE(l.ok());
      EXPECT_EQ(ConnectionId(*l, server), first) << "reused while young";
    }
    // 100 ms longer than the one-second lifetime, so the idle connection has expired by the next
    // Acquire.
    std::this_thread::sleep_for(1100ms);
    {
      Result<Lease> l = db.Acquire(Context::Background());
      ASSERT_TRUE(l.ok());
      EXPECT_NE(ConnectionId(*l, server), first) << "replaced once old";
    }
    EXPECT_GE(db.Stats().closed_max_lifetime, 1);
    // The old connection was closed before its successor was counted; the pool is not left with
    // both.
    EXPECT_EQ(db.Stats().open, 1);
    init->second();
  }
}

TEST(DatabasePool, ConnectionKilledByTheServerIsDiscarded) {
  for (const ServerCase& server : kServers) {
    SCOPED_TRACE(server.name);
    config::DBConfig cfg = ServerConfig(server.dialect);
    // Two slots are needed: the victim stays leased while a second connection sends the kill
    // statement.
    cfg.MaxOpenConns = 2;
    auto init = InitDB(cfg);
    ASSERT_TRUE(init.ok()) << init.error().Message;
    Database& db = *init->first;

    Result<Lease> victim = db.Acquire(Context::Background());
    ASSERT_TRUE(victim.ok());
    long long victim_id = ConnectionId(*victim, server);
    {
      Result<Lease> killer = db.Acquire(Context::Background());
      ASSERT_TRUE(killer.ok());
      killer->Session() << server.kill, soci::use(victim_id, "id");
    }
    std::this_thread::sleep_for(100ms);  // the server ends the connection asynchronously
    bool failed = false;
    try {
      ConnectionId(*victim, server);
    } catch (const std::exception&) {
      failed = true;
      // The pool does not see the exception, which is thrown by the session. NoteError has to come
      // before Release so that the connection is discarded and not put back as idle.
      victim->NoteError();
    }
    EXPECT_TRUE(failed) << "the killed connection still answered";
    victim->Release();
    EXPECT_EQ(db.Stats().closed_broken, 1);
    EXPECT_EQ(db.Stats().open, 1);  // the killer's connection, idle

    // Neither the killer's idle connection nor a new one is the dead one.
    std::vector<Lease> leases;
    // Both leases are held together, so the second round cannot get the first one's connection:
    // one is the idle connection, the other must be newly opened.
    for (int i = 0; i < 2; ++i) {
      Result<Lease> l = db.Acquire(Context::Background());
      ASSERT_TRUE(l.ok()) << l.error().Message;
      EXPECT_NE(ConnectionId(*l, server), victim_id);
      leases.push_back(std::move(l).value());
    }
    // These leases use up the limit of 2, so they are given back before the pool is pinged and
    // cleaned up.
    leases.clear();
    EXPECT_TRUE(db.Ping(Context::Background()).ok());
    init->second();
  }
}

// Builds the connect string once and captures it by value, so the connector can be called again
// and again after cfg is gone. For MySQL the settings go through a DSN, which is parsed back
// before the string is made.
Connector ServerConnector(Dialect dialect) {
  config::DBConfig cfg = ServerConfig(dialect);
  if (dialect == Dialect::kPostgres) {
    std::string cs = SociPostgresConnectString(PostgresConnInfo(cfg.Postgres)).value();
    return [cs] { return std::make_unique<soci::session>(soci::postgresql, cs); };
  }
  std::string cs = SociMySQLConnectString(ParseMySQLDSN(MySQLDSN(cfg.MySQL)).value());
  return [cs] { return std::make_unique<soci::session>(soci::mysql, cs); };
}

TEST(DatabasePool, IdleConnectionDroppedByTheServerIsReplaced) {
  for (const ServerCase& server : kServers) {
    SCOPED_TRACE(server.name);
    Connector connector = ServerConnector(server.dialect);
    DatabaseOptions options;
    options.dialect = server.dialect;
    // Zero asks for a check of an idle connection however short its rest was, so the test need not
    // wait for the connection to grow stale.
    options.idle_check_after = 0ms;
    Database db(options, connector, PoolLimits{.max_open_conns = 1});

    long long victim_id = 0;
    {
      Result<Lease> l = db.Acquire(Context::Background());
      ASSERT_TRUE(l.ok()) << l.error().Message;
      victim_id = ConnectionId(*l, server);
    }
    // Makes sure that the victim was kept by the pool; otherwise the kill would not exercise the
    // check at reuse.
    ASSERT_EQ(db.Stats().idle, 1);
    // Opened through the connector and not the pool, so it takes no slot and does not appear in
    // the pool's counts.
    std::unique_ptr<soci::session> admin = connector();
    *admin << server.kill, soci::use(victim_id, "id");
    std::this_thread::sleep_for(100ms);  // the server ends the connection asynchronously

    Result<Lease> l = db.Acquire(Context::Background().WithTimeout(5s));
    ASSERT_TRUE(l.ok()) << l.error().Message;
    EXPECT_NE(ConnectionId(*l, server), victim_id);
    EXPECT_EQ(db.Stats().closed_broken, 1);
    // Only the victim and its replacement. The caller saw neither an error nor the dead
    // connection.
    EXPECT_EQ(db.Stats().opened_total, 2);
  }
}

TEST(DatabaseLog, StatementsAreLoggedByLevel) {
  struct Case {
    std::string name;
    bool debug;
    int level;
    bool failed;
    std::chrono::milliseconds elapsed;
    std::string want;  // level name in the entry, or empty for none
  };
  // The cases show levels 1 to 4 as silent, error, warn and info, with 0 acting as warn. The debug
  // option wins even over silent. 250 ms counts as slow and 1 ms does not.
  const std::vector<Case> cases = {
      {"debug logs every statement", true, 1, false, 1ms, "level=info"},
      {"info logs every statement", false, 4, false, 1ms, "level=info"},
      {"warn skips fast statements", false, 3, false, 1ms, ""},
      {"zero means warn: slow statement", false, 0, false, 250ms, "level=warning"},
      {"error level skips slow statements", false, 2, false, 250ms, ""},
      {"error level logs failures", false, 2, true, 1ms, "level=error"},
      {"silent logs nothing", false, 1, true, 250ms, ""},
  };
  logger::SetFormatter("text");
  // The logger itself is opened wide, so that what is missing from the output was held back by the
  // database's log_level.
  logger::SetLevel(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseOptions options;
    options.debug = c.debug;
    options.log_level = c.level;
    Database db(options, OpenMemory);
    logger::CapturedOutput out;
    ResponseError err = InternalError("no such table: t");
    // Called directly, without running a statement, so elapsed time, row count and error can be
    // set freely. A null error pointer stands for success.
    db.LogStatement(Context::Background(), "SELECT * FROM t", c.elapsed, 3,
                    c.failed ? &err : nullptr);
    std::vector<std::string> lines = out.Lines();
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << out.Text();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << out.Text();
    EXPECT_NE(lines[0].find(c.want), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("SELECT * FROM t"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("rows:3"), std::string::npos) << lines[0];
    if (c.failed) {
      EXPECT_NE(lines[0].find("no such table: t"), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace service::database
