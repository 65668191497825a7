// The client test fixture (client_fixture.h): the fixture table, the
// connection to each database from the test environment, the data set, and
// the instantiation of every ClientTest on SQLite, PostgreSQL and MariaDB.

#include "service/database/client_fixture.h"

#include <thread>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "service/database/init_db.h"
#include "service/database/server_config_fixture.h"
#include "tests/support/test_env.h"

namespace service::database {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Mixing the process id into the seed keeps names apart between test processes running at once,
// even where random_device repeats itself. Shifting 64 bits right by 16 leaves 48, exactly the 12
// hex digits of the format; with the prefix and the ending zero that takes 16 of the 32 bytes. The
// result holds only lowercase letters, digits and underscores, so TimeIndex can put it into a SQL
// literal without escaping.
std::string RandomProject() {
  std::random_device rd;
  std::mt19937_64 gen(rd() ^ static_cast<uint64_t>(::getpid()));
  char buf[32];
  std::snprintf(buf, sizeof buf, "qt_%012llx", static_cast<unsigned long long>(gen() >> 16));
  return buf;
}

}  // namespace

// Only device, disable and table may be null, and those are the columns a Record can go without.
// Every other column but createTime must be given by the row.
TableDef FixtureTable() {
  auto col = [](const char* name, ColumnType type, const char* comment) {
    Column c;
    c.name = name;
    c.type = type;
    c.comment = comment;
    return c;
  };
  TableDef t{"qt_record", {}};
  Column id = col("id", ColumnType::kText, "唯一标识");
  id.size = 30;
  id.primary_key = id.not_null = true;
  id.unique_index = "idx_id";
  Column name = col("name", ColumnType::kText, "名称");
  name.not_null = true;
  name.unique_index = "idx_name";
  Column group = col("groupId", ColumnType::kText, "组");
  group.not_null = true;
  Column mode = col("runMode", ColumnType::kText, "运行模式(one:单实例)");
  mode.not_null = true;
  Column time = col("time", ColumnType::kTime, "创建时间");
  time.not_null = true;
  // TimeIndex looks this index up by name, as qt_record_idx_time or idx_time depending on the
  // backend, so a new name for the table or the index has to be changed there too.
  time.index = "idx_time";
  Column created = col("createTime", ColumnType::kTime, "it's created");
  // Record never sets createTime, so this default is what lets its rows satisfy the not-null rule.
  created.not_null = created.default_now = true;
  t.columns = {id,
               name,
               group,
               mode,
               col("device", ColumnType::kJSONText, "设备配置"),
               col("disable", ColumnType::kBool, "禁用状态"),
               col("table", ColumnType::kText, "表名"),
               time,
               created};
  return t;
}

// GoogleTest appends the result to each test's name, so the names must be unique and free of
// punctuation. The "?" is reached only by a value outside the enum.
std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kSqlite:
      return "SQLite";
    case Backend::kPostgres:
      return "PostgreSQL";
    case Backend::kMySQL:
      return "MariaDB";
  }
  return "?";
}

void ClientTest::SetUp() {
  config::DBConfig cfg;
  switch (GetParam()) {
    case Backend::kSqlite: {
      // mkdtemp writes the generated name over the X's, so the template has to be a mutable string
      // of its own.
      std::string tmpl = (fs::temp_directory_path() / "dbclient-XXXXXX").string();
      dir_ = ::mkdtemp(tmpl.data());
      cfg.DBType = "sqlite3";
      cfg.Sqlite3.Path = (dir_ / "records.db").string();
      break;
    }
    case Backend::kPostgres:
      cfg = PostgresTestConfig();
      break;
    case Backend::kMySQL:
      cfg = MySQLTestConfig();
      cfg.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
      break;
  }
  auto init = InitDB(cfg);
  // A failure here leaves SetUp with db_, cleanup_ and client_ still empty. GoogleTest skips the
  // test body but still runs TearDown, which is why Drop and TearDown check them first.
  ASSERT_TRUE(init.ok()) << init.error().Error();
  db_ = init->first;
  cleanup_ = init->second;
  // The clock reads now_ on each call instead of copying it, so a test can move the time after
  // SetUp by assigning now_.
  client_ = std::make_unique<Client>(db_, [this] { return now_; });
  project_ = RandomProject();
}

// The order matters: Drop needs both the open database and client_ for its dialect, the client
// goes before the connections it uses are cleaned up, and the directory goes last because the
// SQLite file lies in it.
void ClientTest::TearDown() {
  for (const auto& p : projects_to_drop_) Drop(p);
  Drop(project_);
  client_.reset();
  if (cleanup_) cleanup_();
  if (!dir_.empty()) fs::remove_all(dir_);
  // Tests may leave another zone set, as QueryCasesInEveryZone does when it ends in CST-8.
  SetZone("UTC0");
}

void ClientTest::Drop(const std::string& project) {
  // SQLite has nothing to drop on a server: its file goes with dir_ in TearDown.
  if (!db_ || GetParam() == Backend::kSqlite) return;
  auto lease = db_->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok());
  std::string q = QuoteIdent(client_->dialect(), project);
  if (GetParam() == Backend::kPostgres) {
    // A project is a schema on PostgreSQL and a database on MariaDB. IF EXISTS covers tests that
    // never wrote to theirs, and CASCADE takes the tables inside along.
    lease->Session() << "DROP SCHEMA IF EXISTS " + q + " CASCADE";
  } else {
    lease->Session() << "DROP DATABASE IF EXISTS " + q;
  }
}

// SQLite and PostgreSQL need index names unique beyond one table, so there the name carries the
// table's prefix; MariaDB scopes it to the table. The two servers also filter by project, since
// their catalogs list other projects' indexes as well.
std::string ClientTest::TimeIndex() {
  switch (GetParam()) {
    case Backend::kSqlite:
      return Exec1("SELECT name FROM sqlite_master WHERE name = 'qt_record_idx_time'");
    case Backend::kPostgres:
      return Exec1("SELECT indexname FROM pg_indexes WHERE schemaname = '" + project_ +
                   "' AND indexname = 'qt_record_idx_time'");
    case Backend::kMySQL:
      return Exec1(
          "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
          "table_schema = '" +
          project_ + "' AND index_name = 'idx_time'");
  }
  return "";
}

std::string ClientTest::Exec1(const std::string& sql) {
  auto lease = db_->Acquire(Context::Background());
  std::string out;
  soci::indicator ind = soci::i_null;  // stays null when there is no row
  // Without the indicator, SOCI would throw on a null value instead of letting it become "".
  lease->Session() << sql, soci::into(out, ind);
  return ind == soci::i_null ? "" : out;
}

// The first failed save ends the loop but not the calling test. Callers need not create the table
// first.
void ClientTest::SaveAll(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    Result<int64_t> saved = client_->Save(Context::Background(), project_, table_, r);
    ASSERT_TRUE(saved.ok()) << saved.error().Error();
    EXPECT_EQ(*saved, 1);
  }
}

// ASSERT macros need a void function, so failures are recorded with EXPECT and the caller goes on
// with what rows there are. On failure `count` keeps the value the caller gave it, which is why
// callers preset -1.
std::vector<Row> ClientTest::Find(const std::string& query, int64_t* count) {
  Result<QueryOption> q = ParseQueryOption(query);
  EXPECT_TRUE(q.ok()) << query;
  if (!q.ok()) return {};
  std::vector<Row> rows;
  Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, *q, &rows);
  EXPECT_TRUE(n.ok()) << query << ": " << (n.ok() ? "" : n.error().Error());
  if (count != nullptr && n.ok()) *count = *n;
  return rows;
}

Row Record(const char* id, const char* name, const char* group, const char* mode, json device,
           json disable, const char* time) {
  Row r = {{"id", id}, {"name", name}, {"groupId", group}, {"runMode", mode}, {"time", time}};
  // The device column is JSON text, so the object is stored as its dump, while `disable` stays a
  // JSON bool. A `false` is not null and is kept.
  if (!device.is_null()) r["device"] = device.dump();
  if (!disable.is_null()) r["disable"] = disable;
  return r;
}

// Times sit on the edges of ranges: b2 is the last second of Tuesday and c3 the first of
// Wednesday, e5 and d4 meet at the turn of the week, i9 and g7 at the turn of the quarter.
// Changing a row changes the expected ids and counts in the query tests.
std::vector<Row> Dataset() {
  json ip1 = {{"settings", {{"ip", "10.0.0.1"}, {"port", 502}}}};
  json ip2 = {{"settings", {{"ip", "10.0.0.2"}}}};
  json ip3 = {{"settings", {{"ip", "10.0.0.1"}}}};
  return {
      Record("a1", "pump-1", "g", "one", ip1, false, "2024-05-14 00:00:00"),  // Tuesday
      Record("b2", "pump-2", "g", "cluster", ip2, true, "2024-05-14 23:59:59"),
      Record("c3", "valve pump", "h", "one", nullptr, false, "2024-05-15 00:00:00"),
      Record("d4", "pump$x", "g", "node", ip3, nullptr, "2024-05-13 00:00:00"),  // Monday
      Record("e5", "100%_ok", "h", "cluster", ip2, false, "2024-05-12 23:59:59"),
      Record("f6", "100 ok", "g", "one", ip2, false, "2024-05-11 15:00:00"),  // Saturday
      Record("g7", "tank", "g", "cluster", ip2, false, "2024-04-01 00:00:00"),
      Record("h8", "tank-2", "h", "one", ip2, false, "2024-01-01 00:00:00"),
      Record("i9", "pumpx", "g", "one", ip2, false, "2024-03-31 23:59:59"),
  };
}

std::vector<std::string> Ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  // A row without an id shows up as "?" in the comparison instead of throwing.
  for (const auto& r : rows) out.push_back(r.value("id", "?"));
  return out;
}

INSTANTIATE_TEST_SUITE_P(Databases, ClientTest,
                         testing::Values(Backend::kSqlite, Backend::kPostgres, Backend::kMySQL),
                         BackendName);

// The name repeats the id because both columns are unique.
Row Numbered(const std::string& id) {
  return Record(id.c_str(), id.c_str(), "g", "one", nullptr, nullptr, "2024-01-01 00:00:00");
}

// `done` is called before the deadline is looked at, so it runs at least once even with a zero
// wait, and a condition met during the last sleep still counts. The steady clock keeps system time
// changes out of the wait.
bool WaitFor(std::chrono::milliseconds wait, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace service::database
