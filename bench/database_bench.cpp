// The database client on SQLite beside the same statements through the raw
// sqlite3 C API, in one run: Save of an event-sized record, and a filtered,
// sorted, paged FindFilter with withCount (a count and a page); and Save
// from 100 concurrent callers, where the client groups the inserts into
// shared commits and the raw side commits each insert on its own connection
// (the cost of one fsync per insert that group commit removes). Then the
// latency of one caller's Save and of a SaveAll of two rows in two tables
// (an instruction and its relation) beside a bare insert with a statement
// prepared once, and a bare transaction of the same two inserts.
//
// Usage: database_bench [rounds=5] [iterations=1000]
// Prints throughput of both sides and the ratio client / raw per measure,
// then the latencies (p50, p90) of both sides.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/config/app_config.h"
#include "service/database/client.h"
#include "service/database/init_db.h"

namespace {

namespace fs = std::filesystem;
namespace db = service::database;
using Clock = std::chrono::steady_clock;

// Columns are appended through the lambda and adjusted through the reference it returns, so a
// setting that few columns need, such as the key or an index, stays out of the parameter list.
db::TableDef EventTable() {
  db::TableDef t{"driver_event", {}};
  // The returned reference points into `t.columns`, and the next `push_back` may move the vector's
  // storage. Use it before calling `add` again, as the `id` and `time` columns do.
  auto add = [&t](const char* name, db::ColumnType type, int size, bool not_null) -> db::Column& {
    db::Column c;
    c.name = name;
    c.type = type;
    c.size = size;
    c.not_null = not_null;
    t.columns.push_back(c);
    return t.columns.back();
  };
  db::Column& id = add("id", db::ColumnType::kText, 30, true);
  id.primary_key = true;
  id.unique_index = "idx_id";
  add("event", db::ColumnType::kText, 0, true);
  add("table", db::ColumnType::kText, 0, true);
  add("tableData", db::ColumnType::kText, 0, true);
  add("data", db::ColumnType::kText, 0, false);
  add("dataType", db::ColumnType::kText, 0, false);
  add("time", db::ColumnType::kTime, 0, true).index = "idx_time";
  return t;
}

// The settings after the loop address columns by position, so the order of the names matters: 0
// must stay the key and 1 the indexed `instructid`.
db::TableDef RelationTable() {
  db::TableDef t{"driver_relation", {}};
  for (const char* name : {"id", "instructid", "serialNo"}) {
    db::Column c;
    c.name = name;
    c.type = db::ColumnType::kText;
    c.not_null = true;
    t.columns.push_back(c);
  }
  t.columns[0].size = 30;
  t.columns[0].primary_key = true;
  t.columns[1].index = "idx_instructid";
  return t;
}

// The placeholders are filled by position. Their order must match the key lists in `raw_save`, in
// the concurrent raw callers and in `kEventKeys`; a column added here has to be added in all
// three.
const char kRawInsert[] =
    "INSERT INTO \"driver_event\" (\"id\",\"event\",\"table\",\"tableData\",\"data\",\"dataType\","
    "\"time\") VALUES (?,?,?,?,?,?,?)";
const char kRawRelationInsert[] =
    "INSERT INTO \"driver_relation\" (\"id\",\"instructid\",\"serialNo\") VALUES (?,?,?)";
const char kRawCount[] =
    "SELECT count(*) FROM \"driver_event\" WHERE \"table\" = ? AND \"time\" >= ?";
// The raw counterpart of `kQuery`: LIMIT 20 and OFFSET 40 repeat its limit and skip, and DESC its
// sort of -1. Change both together, or the two sides no longer do the same work.
const char kRawPage[] =
    "SELECT \"id\",\"event\",\"table\",\"tableData\",\"data\",\"dataType\","
    "strftime('%Y-%m-%d %H:%M:%S',\"time\") AS \"time\" FROM \"driver_event\" WHERE \"table\" = ? "
    "AND \"time\" >= ? ORDER BY \"driver_event\".\"time\" DESC LIMIT 20 OFFSET 40";

// Both sides insist on a full page, so at least 40 + 20 = 60 rows must match. Only odd-numbered
// events carry `t1`, so the first round needs 120 iterations: numbers 0 to 119 hold exactly 60 odd
// ones.
const char kQuery[] =
    R"({"filter": {"table": "t1", "time": {"$gte": "2024-01-01 00:00:00"}},
        "sort": {"time": -1}, "skip": 40, "limit": 20, "withCount": true})";

// Pads the number to 23 digits, so a one-letter prefix gives 24 characters, within the key's size
// of 30. The prefix keeps ids of different measures apart where their counters overlap in one
// database.
std::string Id(const char* prefix, long n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%023ld", prefix, n);
  return buf;
}

// Spreads rows over 2024 by taking remainders, so times do not rise with `n`. For example, 61
// gives month 1 + 1, day 1 + 5, hour 13, minute 1 and second 1: "2024-02-06 13:01:01". Days stop
// at 28, which makes the date valid in every month.
std::string TimeText(long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-%02ld-%02ld %02ld:%02ld:%02ld", 1 + n % 12, 1 + n % 28,
                n % 24, n % 60, (n / 60) % 60);
  return buf;
}

// Every value is a string because the raw side binds through `get_ref<const std::string&>`, which
// throws on any other JSON type. The parity of `n` picks the table, so consecutive numbers split
// evenly between `t1` and `t2`.
db::Row Event(const std::string& id, long n) {
  return {{"id", id},
          {"event", "overTemperature"},
          {"table", n % 2 ? "t1" : "t2"},
          {"tableData", "65f0a1b2c3d4e5f6a7b8c9d0"},
          {"data", "{\"temperature\":87.250000,\"limit\":80,\"unit\":\"C\",\"sensor\":\"s-17\"}"},
          {"dataType", "object"},
          {"time", TimeText(n)}};
}

// Accepts DONE and ROW besides OK, so one helper serves open, exec and prepare as well as step,
// whose successful results are different codes.
void Check(int rc, sqlite3* h, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(h));
    std::exit(1);
  }
}

// Operations per second of `op` over `n` calls.
double Rate(long n, const std::function<void(long)>& op) {
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) op(i);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return n / s;
}

// Operations per second of `callers` threads each calling `op` `each` times.
double ConcurrentRate(int callers, long each, const std::function<void(int, long)>& op) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    // `c` is captured by value because the loop changes it while earlier threads already run. The
    // rest is captured by reference, which holds because all threads are joined before the
    // function returns.
    threads.emplace_back([&, c] {
      for (long i = 0; i < each; ++i) op(c, i);
    });
  }
  // The clock stops only after the slowest caller has finished, and it started before the first
  // thread was created, so thread start-up is part of the measured time on both sides.
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return callers * each / s;
}

// Takes a copy, so sorting leaves the caller's samples in round order. An even count yields the
// upper of the two middle values, for instance index 2 of 4. The vector must not be empty, so at
// least one round is needed.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds of CPU time the calling thread has used: unlike the clock,
// blind to the disk's sync and to other programs' load.
double ThreadCpuMicros() {
  // Work that a call hands over to another thread does not show up in this figure; only the
  // caller's own share does.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Wall and CPU microseconds of single calls.
struct Times {
  std::vector<double> wall, cpu;
};

// Appends the microseconds of one call of `op` to `out`.
void Time(Times* out, const std::function<void()>& op) {
  // The CPU readings enclose the wall readings, so the wall time holds nothing but `op`, while the
  // CPU time also includes the clock calls and one `push_back`. Both sides carry that small extra
  // alike.
  const double cpu = ThreadCpuMicros();
  const auto start = Clock::now();
  op();
  out->wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  out->cpu.push_back(ThreadCpuMicros() - cpu);
}

// Picks an existing sample by truncating the rank, without interpolation: for 5000 values, 0.9 *
// 4999 = 4499.1 gives index 4499. It needs at least one value, since `size() - 1` is unsigned and
// would wrap.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// A statement prepared once and run again and again, as a bare program would.
struct Prepared {
  // The connection is borrowed and the statement owned. An object must be destroyed before its
  // connection is closed, because `sqlite3_close` refuses while statements are unfinalized.
  sqlite3* h = nullptr;
  sqlite3_stmt* st = nullptr;
  Prepared(sqlite3* handle, const char* sql) : h(handle) {
    Check(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), h, "prepare");
  }
  ~Prepared() { sqlite3_finalize(st); }
  // Binds the values of `keys` in the order given, starting at 1 as SQLite numbers parameters.
  // With an empty list nothing is bound, which is how BEGIN and COMMIT run through the same
  // method.
  void Run(const db::Row& r, std::initializer_list<const char*> keys) {
    int i = 1;
    for (const char* k : keys) {
      const std::string& v = r[k].get_ref<const std::string&>();
      sqlite3_bind_text(st, i++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    Check(sqlite3_step(st), h, "step");
    // A statement that has been stepped to its end must be reset before new values can be bound.
    // The old bindings survive the reset and are overwritten by the next call.
    sqlite3_reset(st);
  }
};

db::Row Relation(const std::string& id, const std::string& instruct) {
  return {{"id", id}, {"instructid", instruct}, {"serialNo", "sn-" + instruct}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const long iterations = argc > 2 ? std::atol(argv[2]) : 1000;
  std::string tmpl = (fs::temp_directory_path() / "dbbench-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so it needs the writable buffer of `tmpl`.
  fs::path dir = ::mkdtemp(tmpl.data());

  // Client side: the service's own connection settings (WAL, busy timeout).
  service::config::DBConfig cfg;
  cfg.DBType = "sqlite3";
  cfg.Sqlite3.Path = (dir / "client.db").string();
  cfg.LogLevel = 1;
  auto init = db::InitDB(cfg);
  if (!init.ok()) {
    std::fprintf(stderr, "%s\n", init.error().Error().c_str());
    return 1;
  }
  db::Client client(init->first);
  const db::TableDef table = EventTable();
  const service::Context ctx;
  // Parsed once, outside the timed loops, so the client's find rate does not include reading the
  // query text.
  auto q = db::ParseQueryOption(kQuery);
  if (!q.ok()) return 1;

  // Raw side: same pragmas, same table shape (created by the client's DDL).
  sqlite3* raw = nullptr;
  std::string raw_path = (dir / "raw.db").string();
  // WAL mode is recorded in the database file, but the busy timeout belongs to the connection.
  // That is why the connections opened later for the concurrent callers set only the timeout.
  Check(sqlite3_open(raw_path.c_str(), &raw), raw, "open");
  Check(sqlite3_exec(raw, "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL;", nullptr,
                     nullptr, nullptr),
        raw, "pragma");
  {
    service::config::DBConfig raw_cfg = cfg;
    raw_cfg.Sqlite3.Path = raw_path;
    auto raw_init = db::InitDB(raw_cfg);
    db::Client creator(raw_init->first);
    if (!creator.CreateTable(ctx, "", table).ok()) return 1;
    raw_init->second();
  }

  // Prepares and finalizes on every call, so this rate includes compiling the SQL. The latency
  // part below uses `Prepared` to leave that cost out.
  auto raw_save = [&](const db::Row& r) {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(raw, kRawInsert, -1, &st, nullptr), raw, "prepare");
    int i = 1;
    for (const char* k : {"id", "event", "table", "tableData", "data", "dataType", "time"}) {
      const std::string& v = r[k].get_ref<const std::string&>();
      sqlite3_bind_text(st, i++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    Check(sqlite3_step(st), raw, "insert");
    sqlite3_finalize(st);
  };

  std::vector<double> save_client, save_raw, find_client, find_raw;
  // One counter serves both sides and all rounds, so no number is used twice. With 1000 iterations
  // the client saves 0 to 999, the raw side 1000 to 1999, and the next round starts at 2000.
  long next_id = 0;
  for (int round = 0; round < rounds; ++round) {
    save_client.push_back(Rate(iterations, [&](long) {
      long n = next_id++;
      auto saved = client.Save(ctx, "", table, Event(Id("c", n), n));
      if (!saved.ok()) {
        std::fprintf(stderr, "%s\n", saved.error().Error().c_str());
        std::exit(1);
      }
    }));
    save_raw.push_back(Rate(iterations, [&](long) {
      long n = next_id++;
      raw_save(Event(Id("r", n), n));
    }));

    find_client.push_back(Rate(iterations / 4, [&](long) {
      std::vector<db::Row> rows;
      auto n = client.FindFilter(ctx, "", table, *q, &rows);
      if (!n.ok() || rows.size() != 20) {
        std::fprintf(stderr, "find failed\n");
        std::exit(1);
      }
    }));
    // Runs the count and then the page, as `withCount` asks of the client, and copies every cell
    // into strings so that the raw side also pays for building its result.
    find_raw.push_back(Rate(iterations / 4, [&](long) {
      const std::string since = "2024-01-01 00:00:00";
      sqlite3_stmt* st = nullptr;
      Check(sqlite3_prepare_v2(raw, kRawCount, -1, &st, nullptr), raw, "prepare");
      sqlite3_bind_text(st, 1, "t1", 2, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, since.c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(st), raw, "count");
      // `volatile` keeps the compiler from discarding a count that nothing else uses.
      volatile long long count = sqlite3_column_int64(st, 0);
      (void)count;
      sqlite3_finalize(st);
      Check(sqlite3_prepare_v2(raw, kRawPage, -1, &st, nullptr), raw, "prepare");
      sqlite3_bind_text(st, 1, "t1", 2, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, since.c_str(), -1, SQLITE_TRANSIENT);
      std::vector<std::vector<std::string>> rows;
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          // SQLite's text pointer is valid only until the next step, so the cell is copied at
          // once. It is null for an SQL NULL, which becomes an empty string here.
          const unsigned char* t = sqlite3_column_text(st, c);
          row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        rows.push_back(std::move(row));
      }
      // The loop ends on any code other than ROW; this tells the normal end, DONE, from an error.
      Check(rc, raw, "page");
      sqlite3_finalize(st);
      if (rows.size() != 20) std::exit(1);
    }));
  }

  // 100 concurrent callers: the raw side has a connection per caller.
  constexpr int kCallers = 100;
  // 1000 iterations give 10 saves per caller. Below 100 the division yields 0, and the lower bound
  // of 1 keeps every caller busy.
  const long each = std::max(1L, iterations / kCallers);
  std::vector<sqlite3*> raws(kCallers);
  for (auto& h : raws) {
    Check(sqlite3_open(raw_path.c_str(), &h), h, "open");
    // SQLite lets one connection write at a time, so a caller may have to wait for many of the
    // other 99. The timeout is therefore 60 seconds instead of the 5 used for the single
    // connection.
    Check(sqlite3_exec(h, "PRAGMA busy_timeout = 60000;", nullptr, nullptr, nullptr), h, "pragma");
  }
  std::vector<double> many_client, many_raw;
  long many_id = 0;
  for (int round = 0; round < rounds; ++round) {
    // Reserves a block of numbers per round, so callers need no shared counter. With 10 saves
    // each, caller 3's fifth save in the second round is 1000 + 3 * 10 + 4 = 1034. Both sides use
    // the same block, each in its own database.
    const long base = many_id;
    many_id += kCallers * each;
    many_client.push_back(ConcurrentRate(kCallers, each, [&](int c, long i) {
      long n = base + c * each + i;
      auto saved = client.Save(ctx, "", table, Event(Id("m", n), n));
      if (!saved.ok()) {
        std::fprintf(stderr, "%s\n", saved.error().Error().c_str());
        std::exit(1);
      }
    }));
    many_raw.push_back(ConcurrentRate(kCallers, each, [&](int c, long i) {
      long n = base + c * each + i;
      // Each thread uses only its own handle, so the callers compete for the file's write lock and
      // not for a connection.
      sqlite3* h = raws[c];
      db::Row r = Event(Id("n", n), n);
      sqlite3_stmt* st = nullptr;
      Check(sqlite3_prepare_v2(h, kRawInsert, -1, &st, nullptr), h, "prepare");
      int k = 1;
      for (const char* key : {"id", "event", "table", "tableData", "data", "dataType", "time"}) {
        const std::string& v = r[key].get_ref<const std::string&>();
        sqlite3_bind_text(st, k++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      }
      Check(sqlite3_step(st), h, "insert");
      sqlite3_finalize(st);
    }));
  }
  for (auto* h : raws) sqlite3_close(h);

  // One caller's latency: Save and a SaveAll of two tables beside the bare
  // prepared statements (autocommit, and BEGIN IMMEDIATE ... COMMIT).
  const db::TableDef relation = RelationTable();
  {
    service::config::DBConfig raw_cfg = cfg;
    raw_cfg.Sqlite3.Path = raw_path;
    auto raw_init = db::InitDB(raw_cfg);
    db::Client creator(raw_init->first);
    if (!creator.CreateTable(ctx, "", relation).ok()) return 1;
    raw_init->second();
  }
  const std::initializer_list<const char*> kEventKeys = {"id",   "event",    "table", "tableData",
                                                         "data", "dataType", "time"};
  const std::initializer_list<const char*> kRelationKeys = {"id", "instructid", "serialNo"};
  Times one_client, one_raw, two_client, two_raw;
  {
    // Prepared before any timing starts. The enclosing block finalizes all four statements before
    // `raw` is closed at the end.
    Prepared insert(raw, kRawInsert), insert_relation(raw, kRawRelationInsert);
    Prepared begin(raw, "BEGIN IMMEDIATE"), commit(raw, "COMMIT");
    // Interleaved call by call, so that the machine's other load falls on
    // both sides alike.
    long n = 0;
    // `n` advances in every timed call, four times per pass: the first pass uses 1 to 4, the
    // second 5 to 8. Ids therefore stay unique even where both sides share a prefix.
    for (long i = 0; i < rounds * iterations; ++i) {
      Time(&one_client, [&] {
        ++n;
        auto saved = client.Save(ctx, "", table, Event(Id("s", n), n));
        if (!saved.ok()) std::exit(1);
      });
      Time(&one_raw, [&] {
        ++n;
        // The row is built inside the timed call on both sides, so its cost largely cancels out in
        // the difference between them.
        insert.Run(Event(Id("s", n), n), kEventKeys);
      });
      Time(&two_client, [&] {
        ++n;
        std::vector<db::Insert> set;
        // The set holds pointers to the table definitions, so `table` and `relation` must stay
        // alive during the call.
        set.push_back({&table, Event(Id("a", n), n)});
        set.push_back({&relation, Relation(Id("b", n), Id("a", n))});
        auto saved = client.SaveAll(ctx, "", std::move(set));
        if (!saved.ok() || *saved != 2) {
          std::fprintf(stderr, "SaveAll failed\n");
          std::exit(1);
        }
      });
      Time(&two_raw, [&] {
        ++n;
        // BEGIN IMMEDIATE takes the write lock at the start, and both inserts then share the
        // single commit below.
        begin.Run(db::Row::object(), {});
        insert.Run(Event(Id("a", n), n), kEventKeys);
        insert_relation.Run(Relation(Id("b", n), Id("a", n)), kRelationKeys);
        commit.Run(db::Row::object(), {});
      });
    }
  }
  // Read after the latency calls as well, not directly after the concurrent rounds it is printed
  // with.
  const db::GroupCommitStats group = client.GroupStats();

  const double s_c = Median(save_client), s_r = Median(save_raw);
  const double f_c = Median(find_client), f_r = Median(find_raw);
  std::printf("measure                         client/s      raw/s   ratio (target >= 0.70)\n");
  std::printf("Save (event-sized record)     %10.0f %10.0f   %.2f\n", s_c, s_r, s_c / s_r);
  std::printf("FindFilter withCount page     %10.0f %10.0f   %.2f\n", f_c, f_r, f_c / f_r);
  const double m_c = Median(many_client), m_r = Median(many_raw);
  std::printf("Save, %d callers (grouped)   %10.0f %10.0f   %.2f (one commit per insert on raw)\n",
              kCallers, m_c, m_r, m_c / m_r);
  std::printf(
      "(median of %d rounds, %ld saves and %ld finds per round and side; %ld saves per\n"
      " round from %d callers; client batches %lld for %lld rows, largest %lld)\n",
      rounds, iterations, iterations / 4, kCallers * each, kCallers,
      static_cast<long long>(group.batches), static_cast<long long>(group.rows),
      static_cast<long long>(group.largest_batch));

  std::printf(
      "\none caller (us)              wall: client p50  p90   bare p50  p90  extra p50"
      "   cpu: client p50  bare p50  extra\n");
  // The extra columns subtract one side's median from the other's; they are not the median of
  // per-call differences. Wall 300 against 250 prints 50.
  auto latency = [](const char* what, const Times& c, const Times& r) {
    const double c50 = Percentile(c.wall, 0.5), r50 = Percentile(r.wall, 0.5);
    const double cc = Percentile(c.cpu, 0.5), rc = Percentile(r.cpu, 0.5);
    std::printf("%-28s %17.0f %5.0f %10.0f %4.0f %10.0f %17.1f %9.1f %6.1f\n", what, c50,
                Percentile(c.wall, 0.9), r50, Percentile(r.wall, 0.9), c50 - r50, cc, rc, cc - rc);
  };
  latency("Save / prepared insert", one_client, one_raw);
  latency("SaveAll 2 tables / BEGIN..", two_client, two_raw);
  std::printf("(%zu calls per side and measure, interleaved)\n", one_client.wall.size());

  // The order matters: both sides finish with their databases before the directory holding the
  // files is removed.
  sqlite3_close(raw);
  init->second();
  fs::remove_all(dir);
  // Only the single-caller Save and the find decide the exit code: ratios of 0.85 and 0.65 return
  // 2, while 1 marks an error. The concurrent rate and the latencies are printed for information.
  return (s_c / s_r >= 0.7 && f_c / f_r >= 0.7) ? 0 : 2;
}
