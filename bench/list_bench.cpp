// One page of the instruction listing, as the front end asks for it, over a
// large store: instructions, one relation each and three logs each, seeded
// with bulk SQL; users, tables and records joined from the platform
// simulator over real gRPC. Prints the page latency (p50, p90, max), the
// sibling calls per page, and with --explain the plans of the page, the
// serial-number lookup and a time-range filter.
//
// Usage: list_bench sqlite|postgres|mysql [instructions=1000000] [pages=50] [--explain]
// Needs DRIVER_TEST_ETCD and, for the servers, the DRIVER_TEST_PG_* or
// DRIVER_TEST_MYSQL_* variables of scripts/test-servers.sh.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "apiclient/client.h"
#include "internal/bll/driver_instruct.h"
#include "internal/entity/records.h"
#include "internal/store/driver_instruct.h"
#include "service/config/app_config.h"
#include "service/database/client.h"
#include "service/database/init_db.h"
#include "service/database/list_query.h"
#include "service/etcd/client.h"
#include "service/registry/uuid.h"
#include "tools/platform-sim/platform_sim.h"

namespace {

namespace fs = std::filesystem;
namespace db = service::database;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// These three counts must agree with the modulos written out in SeedSQL: n%5+1 gives t1 to t5,
// n%20 gives r0 to r19 and n%10 gives u0 to u9. Lowering one here alone would leave seeded rows
// that refer to ids the simulator does not hold, and the user check in main would then end the
// run.
constexpr int kTables = 5;
constexpr int kRecordsPerTable = 20;
constexpr int kUsers = 10;
// The limit in the query text of main's run lambda is a literal 100 and must change together with
// this, since skip advances in steps of kPageSize and a page of any other length is rejected.
constexpr int kPageSize = 100;

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined. For the ports, atoi then turns the empty string into 0.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// std::exit does not unwind main, so the teardown at the end of main runs only after a complete
// run. After a failure the message on stderr is the whole result.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Builds the data the simulator serves, with ids that match the seeded rows. The access key pair
// has to be the one main puts into the client's configuration.
json Fixture() {
  json f = json::parse(R"({"tokenLifetime": 3600, "accessKeys": [{"ak": "ak1", "sk": "sk1"}]})");
  f["tables"] = json::array();
  f["records"] = json::object();
  f["users"] = json::array();
  // Counted from 1, unlike records and users, because the seed SQL computes the table number as
  // n%5+1.
  for (int t = 1; t <= kTables; ++t) {
    const std::string id = "t" + std::to_string(t);
    f["tables"].push_back({{"id", id},
                           {"name", "table " + id},
                           {"device",
                            {{"driver", "modbus"},
                             {"groupId", "g1"},
                             {"settings", json::object()},
                             {"tags", json::array()},
                             {"commands", json::array()},
                             {"events", json::array()}}}});
    json records = json::array();
    for (int r = 0; r < kRecordsPerTable; ++r) {
      records.push_back({{"id", "r" + std::to_string(r)}, {"name", "pump " + std::to_string(r)}});
    }
    // Records are keyed by table id, so the same r0 to r19 exist under every table, and a seeded
    // record id resolves whichever table its row names.
    f["records"][id] = records;
  }
  for (int u = 0; u < kUsers; ++u) {
    f["users"].push_back({{"id", "u" + std::to_string(u)}, {"name", "user " + std::to_string(u)}});
  }
  return f;
}

// Bulk seeding: n instructions one second apart from 2024-01-01, one
// relation each, three logs per relation.
std::vector<std::string> SeedSQL(db::Dialect d, const std::string& project, long n) {
  // Both helpers take names through the dialect's own quoting, which the column lists need because
  // user, table and desc are reserved words in some of the dialects.
  auto t = [&](const char* table) { return db::TableAddress(d, project, table); };
  auto q = [&](const char* c) { return db::QuoteIdent(d, c); };
  const std::string n_text = std::to_string(n);
  // Three logs per relation, so the log statements count to 3n and derive the serial number from
  // their own counter.
  const std::string logs_text = std::to_string(3 * n);
  std::string instruct_cols = "(" + q("id") + "," + q("user") + "," + q("table") + "," +
                              q("tableData") + "," + q("command") + "," + q("time") + ")";
  std::string rel_cols = "(" + q("id") + "," + q("instructid") + "," + q("serialNo") + ")";
  std::string log_cols = "(" + q("id") + "," + q("type") + "," + q("serialNo") + "," + q("status") +
                         "," + q("desc") + "," + q("time") + ")";
  // All three branches must produce the same rows, or the figures of the backends could not be
  // compared. Row 7, for example, is user u7, table t3, record r7, seven seconds after midnight,
  // and relation 7 ties instruction 7 to serial number 7. The keys are one letter and 23
  // zero-padded digits, so their text order is also their numeric order.
  switch (d) {
    case db::Dialect::kSqlite: {
      // SQLite gets its numbers from a recursive query. The text stops after the comparison so
      // that the row count and the closing bracket can be appended; the recursion ends once n
      // reaches that count.
      const std::string seq =
          "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n<";
      // In the log statement (n+2)/3 is integer division and groups the logs in threes: logs 19,
      // 20 and 21 all give serial number 7. Their n%3 adds 1, 2 and 0 seconds, so the three logs
      // of one serial number have different times and sorting them by time is well defined.
      return {"INSERT INTO " + t("driver_instruct") + " " + instruct_cols + " " + seq + n_text +
                  ") SELECT printf('i%023d',n),'u'||(n%10),'t'||(n%5+1),'[\"r'||(n%20)||'\"]',"
                  "'{\"name\":\"open\"}',datetime('2024-01-01','+'||n||' seconds') FROM s",
              "INSERT INTO " + t("driver_instruct_relations") + " " + rel_cols + " " + seq +
                  n_text +
                  ") SELECT printf('x%023d',n),printf('i%023d',n),printf('s%023d',n) FROM s",
              "INSERT INTO " + t("driver_instruct_log") + " " + log_cols + " " + seq + logs_text +
                  ") SELECT printf('l%023d',n),'驱动管理',printf('s%023d',(n+2)/3),'成功','step',"
                  "datetime('2024-01-01','+'||((n+2)/3)||' seconds','+'||(n%3)||' seconds') FROM s",
              "ANALYZE"};
    }
    case db::Dialect::kPostgres: {
      // The series is aliased as n by the text that closes it, which is what lets the select lists
      // above it use n as a column.
      const std::string seq = " FROM generate_series(1,";
      return {
          "INSERT INTO " + t("driver_instruct") + " " + instruct_cols +
              " SELECT 'i'||lpad(n::text,23,'0'),'u'||(n%10),'t'||(n%5+1),'[\"r'||(n%20)||'\"]',"
              "'{\"name\":\"open\"}',timestamp '2024-01-01'+n*interval '1 second'" +
              seq + n_text + ") n",
          "INSERT INTO " + t("driver_instruct_relations") + " " + rel_cols +
              " SELECT 'x'||lpad(n::text,23,'0'),'i'||lpad(n::text,23,'0'),"
              "'s'||lpad(n::text,23,'0')" +
              seq + n_text + ") n",
          "INSERT INTO " + t("driver_instruct_log") + " " + log_cols +
              " SELECT 'l'||lpad(n::text,23,'0'),'驱动管理','s'||lpad(((n+2)/3)::text,23,'0'),"
              "'成功','step',timestamp '2024-01-01'+((n+2)/3)*interval '1 second'+"
              "(n%3)*interval '1 second'" +
              seq + logs_text + ") n",
          // As autovacuum leaves a settled table: hint bits and the
          // visibility map set, so a count can read an index alone.
          "VACUUM ANALYZE " + t("driver_instruct"),
          "VACUUM ANALYZE " + t("driver_instruct_relations"),
          "VACUUM ANALYZE " + t("driver_instruct_log")};
    }
    case db::Dialect::kMySQL:
      break;
  }
  // The sequence tables seq_1_to_N, with their column seq, come from MariaDB's Sequence engine, so
  // this branch needs a server that offers it.
  const std::string seq = " FROM seq_1_to_";
  // Here the slash is decimal division, unlike in the other two dialects, hence FLOOR: for seq 2
  // the quotient is 1.33 and has to become serial number 1.
  return {"INSERT INTO " + t("driver_instruct") + " " + instruct_cols +
              " SELECT CONCAT('i',LPAD(seq,23,'0')),CONCAT('u',seq%10),CONCAT('t',seq%5+1),"
              "CONCAT('[\"r',seq%20,'\"]'),'{\"name\":\"open\"}',"
              "TIMESTAMP('2024-01-01')+INTERVAL seq SECOND" +
              seq + n_text,
          "INSERT INTO " + t("driver_instruct_relations") + " " + rel_cols +
              " SELECT CONCAT('x',LPAD(seq,23,'0')),CONCAT('i',LPAD(seq,23,'0')),"
              "CONCAT('s',LPAD(seq,23,'0'))" +
              seq + n_text,
          "INSERT INTO " + t("driver_instruct_log") + " " + log_cols +
              " SELECT CONCAT('l',LPAD(seq,23,'0')),'驱动管理',"
              "CONCAT('s',LPAD(FLOOR((seq+2)/3),23,'0')),'成功','step',"
              "TIMESTAMP('2024-01-01')+INTERVAL FLOOR((seq+2)/3) SECOND+INTERVAL seq%3 SECOND" +
              seq + logs_text,
          "ANALYZE TABLE " + t("driver_instruct") + "," + t("driver_instruct_relations") + "," +
              t("driver_instruct_log")};
}

// The statement with its bound values written in, for EXPLAIN.
std::string Inlined(const db::SqlText& s) {
  std::string sql = s.sql;
  // Goes from the last argument to the first, so that a placeholder whose text is the beginning of
  // a longer one, as can happen with numbers 1 and 10, is not replaced inside the longer one. The
  // decrement in the condition lets an unsigned index stop at zero and skips the loop when there
  // are no arguments.
  for (size_t i = s.args.size(); i-- > 0;) {
    const std::string ph = db::Placeholder(i);
    const db::BoundValue& v = s.args[i];
    const std::string lit =
        v.kind == db::BoundValue::Kind::kInt ? std::to_string(v.integer) : "'" + v.text + "'";
    for (size_t p; (p = sql.find(ph)) != std::string::npos;) sql.replace(p, ph.size(), lit);
  }
  return sql;
}

// Parses each fixed query, builds its SQL with BuildListQuery, prints that SQL and then the plan
// the database gives for it. It has to run after seeding, because the plans depend on the row
// counts and on the statistics gathered by the last seed statements.
void Explain(db::Database& database, const db::Client& client, const std::string& project) {
  const db::Dialect d = client.dialect();
  struct Statement {
    const char* what;
    const db::TableDef* table;
    const char* query;
  };
  // The ids and serial numbers below follow the key format of SeedSQL and name the first two
  // seeded rows. Skip 4900 is the last page of a default run, (50-1)*100. The hour starts 4 days,
  // or 345600 seconds, after the first date, so it covers instructions 345600 to 349199; a smaller
  // store has fewer matches or none.
  const Statement statements[] = {
      {"instruction page (sort by time, skip 4900, limit 100, withCount)",
       &internal::entity::DriverInstruct::Table(),
       R"({"sort": {"time": -1}, "skip": 4900, "limit": 100, "withCount": true,
           "project": {"id": 1, "user": 1, "table": 1, "tableData": 1, "command": 1, "time": 1}})"},
      {"relations of a page (instructid in ...)",
       &internal::entity::DriverInstructRelation::Table(),
       R"({"filter": {"instructid": {"$in": ["i00000000000000000000001", "i00000000000000000000002"]}},
           "project": {"id": 1, "instructid": 1, "serialNo": 1}})"},
      {"logs of a page (serialNo in ..., sort by time)",
       &internal::entity::DriverInstructLog::Table(),
       R"({"filter": {"serialNo": {"$in": ["s00000000000000000000001", "s00000000000000000000002"]}},
           "sort": {"time": 1}, "project": {"id": 1, "serialNo": 1, "time": 1}})"},
      {"time-range filter (one hour, sort by time)", &internal::entity::DriverInstruct::Table(),
       R"({"filter": {"time": {"$gte": "2024-01-05 00:00:00", "$lt": "2024-01-05 01:00:00"}},
           "sort": {"time": -1}, "limit": 100, "withCount": true})"},
  };
  auto lease = database.Acquire(service::Context::Background());
  if (!lease.ok()) Die(lease.error().Error());
  const char* prefix = d == db::Dialect::kSqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ";
  for (const auto& s : statements) {
    auto q = db::ParseQueryOption(s.query);
    if (!q.ok()) Die(q.error().Error());
    auto lq = db::BuildListQuery(
        d, db::TableAddress(d, project, s.table->name), *s.table, *q,
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (!lq.ok()) Die(lq.error().Error());
    // A list query comes as two statements, and comparing addresses tells which one is at hand.
    // The count is left out for queries that do not ask for the total, here the relations and the
    // logs.
    for (const db::SqlText* st : {&lq->select, &lq->count}) {
      const bool counting = st == &lq->count;
      if (counting && !q->with_count) continue;
      std::printf("\n-- %s%s\n%s\n", s.what, counting ? ": count" : "", st->sql.c_str());
      soci::rowset<soci::row> rows = (lease->Session().prepare << prefix + Inlined(*st));
      for (const soci::row& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
          // SQLite's query plan rows are id, parent, an unused column and the detail text; only
          // the last is worth printing. The servers' columns are all printed.
          if (d == db::Dialect::kSqlite && i != 3) continue;
          // Has to come before the typed reads, since SOCI throws when a null is fetched without a
          // default. MySQL's plan leaves columns such as the chosen key null when there is none.
          if (r.get_indicator(i) == soci::i_null) {
            line += "NULL ";
            continue;
          }
          // SOCI throws on a read whose C++ type does not fit the column's, so the type is taken
          // from the column's description. A type not listed here prints as a question mark and
          // does not end the run.
          switch (r.get_properties(i).get_data_type()) {
            case soci::dt_string:
              line += r.get<std::string>(i) + " ";
              break;
            case soci::dt_integer:
              line += std::to_string(r.get<int>(i)) + " ";
              break;
            case soci::dt_long_long:
              line += std::to_string(r.get<long long>(i)) + " ";
              break;
            case soci::dt_unsigned_long_long:
              line += std::to_string(r.get<unsigned long long>(i)) + " ";
              break;
            case soci::dt_double:
              line += std::to_string(r.get<double>(i)) + " ";
              break;
            default:
              line += "? ";
          }
        }
        std::printf("   %s\n", line.c_str());
      }
    }
  }
}

}  // namespace

// Sets up in order of dependence: database, etcd, simulator, platform client, tables, rows. Then
// it prints the plans if asked, times the listing with and without the total, times the bare
// statements, and takes everything down again.
int main(int argc, char** argv) {
  if (argc < 2) Die("usage: list_bench sqlite|postgres|mysql [instructions] [pages] [--explain]");
  const std::string backend = argv[1];
  // The store must hold at least pages * 100 instructions, since each page is required to be full:
  // 50 pages need 5000.
  const long n = argc > 2 ? std::atol(argv[2]) : 1000000;
  const int pages = argc > 3 ? std::atoi(argv[3]) : 50;
  // The arguments are positional, so both numbers have to be given before the flag is seen.
  const bool explain = argc > 4 && std::string(argv[4]) == "--explain";

  service::config::DBConfig cfg;
  cfg.LogLevel = 1;
  // Stays empty for the server backends, and the teardown uses that to decide whether there is a
  // directory to remove.
  fs::path dir;
  if (backend == "sqlite") {
    // mkdtemp writes the generated name over the X characters, so it needs a writable string that
    // it can change in place.
    std::string tmpl = (fs::temp_directory_path() / "listbench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    cfg.DBType = "sqlite3";
    cfg.Sqlite3.Path = (dir / "records.db").string();
  } else if (backend == "postgres") {
    cfg.DBType = "postgres";
    cfg.Postgres.Host = Env("DRIVER_TEST_PG_HOST");
    cfg.Postgres.Port = std::atoi(Env("DRIVER_TEST_PG_PORT").c_str());
    cfg.Postgres.User = Env("DRIVER_TEST_PG_USER");
    cfg.Postgres.Password = Env("DRIVER_TEST_PG_PASSWORD");
    cfg.Postgres.DBName = Env("DRIVER_TEST_PG_DB");
    cfg.Postgres.SSLMode = "disable";
  } else if (backend == "mysql") {
    cfg.DBType = "mysql";
    cfg.MySQL.Host = Env("DRIVER_TEST_MYSQL_HOST");
    cfg.MySQL.Port = std::atoi(Env("DRIVER_TEST_MYSQL_PORT").c_str());
    cfg.MySQL.User = Env("DRIVER_TEST_MYSQL_USER");
    cfg.MySQL.Password = Env("DRIVER_TEST_MYSQL_PASSWORD");
    cfg.MySQL.DBName = Env("DRIVER_TEST_MYSQL_DB");
    cfg.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
  } else {
    Die("unknown backend " + backend);
  }
  auto init = db::InitDB(cfg);
  if (!init.ok()) Die(init.error().Error());
  auto database = init->first;
  auto client = std::make_shared<db::Client>(database);
  // A random name gives each run its own project on a shared server, and the teardown drops
  // exactly that one.
  const std::string project = "lb_" + service::registry::NewRandomUUID().substr(0, 8);
  const service::Context ctx = service::Context::Background();

  // Platform simulator registered in etcd, and the platform client.
  service::etcd::Options eo;
  eo.endpoints = {Env("DRIVER_TEST_ETCD")};
  eo.dial_timeout = std::chrono::seconds(5);
  auto etcd = service::etcd::Client::Connect(eo);
  if (!etcd.ok()) Die(etcd.error().Error());
  // The simulator registers under this namespace and the client looks there, so both must get the
  // same value. The random part keeps runs that share an etcd apart.
  const std::string ns = "/list-bench-" + service::registry::NewRandomUUID() + "/microservices";
  platformsim::Options so;
  so.etcd = *etcd;
  so.registry_namespace = ns;
  so.services = {"core", "spm"};
  auto sim = platformsim::PlatformSim::Start(std::move(so), Fixture());
  if (!sim.ok()) Die(sim.error().Error());
  service::config::APIConfig api;
  api.Type = "project";
  api.ProjectId = "app-project";
  api.AK = "ak1";
  api.SK = "sk1";
  api.Timeout = 10;
  apiclient::ClientOptions co;
  co.registry_namespace = ns;
  auto platform = apiclient::NewClient(*etcd, api, co);
  if (!platform.ok()) Die(platform.error().Error());

  // Tables from the records' definitions, then the bulk rows.
  (void)client->CreateProject(ctx, project);
  for (const db::TableDef* t :
       {&internal::entity::DriverInstruct::Table(), &internal::entity::DriverInstructLog::Table(),
        &internal::entity::DriverInstructRelation::Table()}) {
    auto made = client->CreateTable(ctx, project, *t);
    if (!made.ok()) Die(made.error().Error());
  }
  const auto seed_start = Clock::now();
  {
    // The inner block ends the lease before the timed part, which reaches the database through the
    // client.
    auto lease = database->Acquire(ctx);
    if (!lease.ok()) Die(lease.error().Error());
    // Statements are sent one by one and with no transaction opened here, because PostgreSQL
    // refuses VACUUM inside a transaction block. The reported seeding time includes the final
    // ANALYZE or VACUUM.
    for (const std::string& sql : SeedSQL(client->dialect(), project, n)) {
      try {
        lease->Session() << sql;
      } catch (const std::exception& e) {
        Die(std::string(e.what()) + "\n" + sql);
      }
    }
  }
  const double seed_s = std::chrono::duration<double>(Clock::now() - seed_start).count();
  std::printf("%s: %ld instructions, %ld relations, %ld logs seeded in %.1f s\n", backend.c_str(),
              n, n, 3 * n, seed_s);
  if (explain) Explain(*database, *client, project);

  auto instruct_store = std::make_shared<internal::store::DriverInstruct>(client);
  auto log_store = std::make_shared<internal::store::DriverInstructLog>(client);
  internal::bll::DriverInstruct instructs(instruct_store, log_store, platform->first);

  // The listing as the front end pages it (with the total for its pager),
  // then the same pages without the total.
  std::map<std::string, size_t> calls;
  auto run = [&](bool with_count, bool count_calls) {
    std::vector<double> ms;
    for (int p = -1; p < pages; ++p) {
      const int page = p < 0 ? 0 : p;  // the first round warms caches and is not counted
      // Page p skips p * 100 rows, so page 49 asks for rows from 4900 on, newest first.
      auto q = db::ParseQueryOption(
          std::string(R"({"sort": {"time": -1}, "limit": 100, "withCount": )") +
          (with_count ? "true" : "false") +
          R"(, "project": {"user": 1, "table": 1, "tableData": 1, "command": 1, "time": 1},
              "skip": )" +
          std::to_string(page * kPageSize) + "}");
      if (!q.ok()) Die(q.error().Error());
      (*sim)->ClearCalls();
      // The clock covers the Query call alone; parsing the option and checking the result stay
      // outside it.
      const auto start = Clock::now();
      auto listed = instructs.Query(ctx, project, *q);
      const double elapsed =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!listed.ok()) Die(listed.error().Error());
      // The total must equal the number of seeded instructions when it was asked for and be 0 when
      // it was not.
      if (listed->second.size() != kPageSize || listed->first != (with_count ? n : 0)) {
        Die("short page");
      }
      // A listing that dropped a join would look faster, so every row must carry its three logs
      // and a user with a name, which comes from the simulator.
      for (const auto& f : listed->second) {
        if (f.logs.size() != 3 || !f.user || f.user->name.empty()) Die("page not joined");
      }
      // The warming round is still checked above, but it adds neither a time nor calls.
      if (p < 0) continue;
      ms.push_back(elapsed);
      // Calls are gathered in one of the two runs only, which is why the averages below divide by
      // pages and not by twice as many.
      if (count_calls) {
        for (const auto& c : (*sim)->Calls()) ++calls[c.method];
      }
    }
    // The percentiles are picked by position in the sorted times: with 50 pages p50 is element 25
    // and p90 element 45, without interpolation. At least one page is needed for there to be an
    // element to pick.
    std::sort(ms.begin(), ms.end());
    std::printf(
        "page of %d %s over %d pages (skip 0 to %d): p50 %.1f ms, p90 %.1f ms, max %.1f ms\n",
        kPageSize, with_count ? "with the total" : "without the total", pages,
        (pages - 1) * kPageSize, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  };
  run(true, true);
  run(false, false);
  size_t total = 0;
  for (const auto& [method, count] : calls) total += count;
  std::printf("sibling calls per page: %.1f\n", static_cast<double>(total) / pages);
  for (const auto& [method, count] : calls) {
    std::printf("  %-40s %.1f\n", method.c_str(), static_cast<double>(count) / pages);
  }

  // Where the time goes: the page statement alone and the count alone.
  auto p50 = [&](const char* query, bool count_only) {
    std::vector<double> t;
    auto q = db::ParseQueryOption(query);
    if (!q.ok()) Die(q.error().Error());
    // An odd number of rounds has a true middle, element 5 of 11. The first, possibly cold, round
    // is kept, as a single slow value does not move the median much.
    for (int i = 0; i < 11; ++i) {
      std::vector<db::Row> rows;
      const auto start = Clock::now();
      auto r = count_only
                   ? client->Count(ctx, project, internal::entity::DriverInstruct::Table(), *q)
                   : client->FindFilter(ctx, project, internal::entity::DriverInstruct::Table(), *q,
                                        &rows);
      if (!r.ok()) Die(r.error().Error());
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  // Skip 2500 is page 25, the middle of a default run, so this time can be set against the p50 of
  // the whole listing.
  const char kPage[] = R"({"sort": {"time": -1}, "skip": 2500, "limit": 100,
      "project": {"id": 1, "user": 1, "table": 1, "tableData": 1, "command": 1, "time": 1}})";
  std::printf("statements alone (p50 of 11): page at skip 2500 %.1f ms, count of all %.1f ms\n",
              p50(kPage, false), p50("{}", true));

  platform->second();
  (*sim)->Stop();
  // SQLite needs no drop, because its file goes with the temporary directory. On the servers the
  // project is a schema in PostgreSQL and a database in MySQL. An error while dropping is ignored,
  // as the figures are already printed.
  if (client->dialect() != db::Dialect::kSqlite) {
    auto lease = database->Acquire(ctx);
    if (lease.ok()) {
      const std::string qp = db::QuoteIdent(client->dialect(), project);
      try {
        lease->Session() << (client->dialect() == db::Dialect::kPostgres
                                 ? "DROP SCHEMA " + qp + " CASCADE"
                                 : "DROP DATABASE " + qp);
      } catch (const std::exception&) {
      }
    }
  }
  // Comes after the drop, which still needs a connection, and before the directory with the SQLite
  // file is removed.
  init->second();
  if (!dir.empty()) fs::remove_all(dir);
  return 0;
}
