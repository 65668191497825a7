// The query language and the record operations against SQLite, PostgreSQL
// and MariaDB: one table of cases, run unchanged on each database.

#include "service/database/client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "service/database/init_db.h"
#include "tests/support/test_env.h"

namespace service::database {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shaped like the event and instance tables: mixed-case names, a reserved
// word, JSON text, a bool, times.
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
  time.index = "idx_time";
  Column created = col("createTime", ColumnType::kTime, "it's created");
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

std::string RandomProject() {
  std::random_device rd;
  std::mt19937_64 gen(rd() ^ static_cast<uint64_t>(::getpid()));
  char buf[32];
  std::snprintf(buf, sizeof buf, "qt_%012llx", static_cast<unsigned long long>(gen() >> 16));
  return buf;
}

// Local time of a civil date and time in the current zone.
TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return FromLocalTm(tm);
}

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

enum class Backend { kSqlite, kPostgres, kMySQL };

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

// A client on one database with a project of its own, dropped afterwards.
class ClientTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    config::DBConfig cfg;
    switch (GetParam()) {
      case Backend::kSqlite: {
        std::string tmpl = (fs::temp_directory_path() / "dbclient-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        cfg.DBType = "sqlite3";
        cfg.Sqlite3.Path = (dir_ / "records.db").string();
        break;
      }
      case Backend::kPostgres:
        cfg.DBType = "postgres";
        cfg.Postgres.Host = testsupport::Env("DRIVER_TEST_PG_HOST");
        cfg.Postgres.Port = std::atoi(testsupport::Env("DRIVER_TEST_PG_PORT").c_str());
        cfg.Postgres.User = testsupport::Env("DRIVER_TEST_PG_USER");
        cfg.Postgres.Password = testsupport::Env("DRIVER_TEST_PG_PASSWORD");
        cfg.Postgres.DBName = testsupport::Env("DRIVER_TEST_PG_DB");
        cfg.Postgres.SSLMode = "disable";
        break;
      case Backend::kMySQL:
        cfg.DBType = "mysql";
        cfg.MySQL.Host = testsupport::Env("DRIVER_TEST_MYSQL_HOST");
        cfg.MySQL.Port = std::atoi(testsupport::Env("DRIVER_TEST_MYSQL_PORT").c_str());
        cfg.MySQL.User = testsupport::Env("DRIVER_TEST_MYSQL_USER");
        cfg.MySQL.Password = testsupport::Env("DRIVER_TEST_MYSQL_PASSWORD");
        cfg.MySQL.DBName = testsupport::Env("DRIVER_TEST_MYSQL_DB");
        cfg.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
        break;
    }
    auto init = InitDB(cfg);
    ASSERT_TRUE(init.ok()) << init.error().Error();
    db_ = init->first;
    cleanup_ = init->second;
    client_ = std::make_unique<Client>(db_, [this] { return now_; });
    project_ = RandomProject();
  }

  void TearDown() override {
    for (const auto& p : projects_to_drop_) Drop(p);
    Drop(project_);
    client_.reset();
    if (cleanup_) cleanup_();
    if (!dir_.empty()) fs::remove_all(dir_);
    SetZone("UTC0");
  }

  void Drop(const std::string& project) {
    if (!db_ || GetParam() == Backend::kSqlite) return;
    auto lease = db_->Acquire(Context::Background());
    ASSERT_TRUE(lease.ok());
    std::string q = QuoteIdent(client_->dialect(), project);
    if (GetParam() == Backend::kPostgres) {
      lease->Session() << "DROP SCHEMA IF EXISTS " + q + " CASCADE";
    } else {
      lease->Session() << "DROP DATABASE IF EXISTS " + q;
    }
  }

  std::string Exec1(const std::string& sql) {
    auto lease = db_->Acquire(Context::Background());
    std::string out;
    soci::indicator ind = soci::i_null;  // stays null when there is no row
    lease->Session() << sql, soci::into(out, ind);
    return ind == soci::i_null ? "" : out;
  }

  void SaveAll(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      Result<int64_t> saved = client_->Save(Context::Background(), project_, table_, r);
      ASSERT_TRUE(saved.ok()) << saved.error().Error();
      EXPECT_EQ(*saved, 1);
    }
  }

  std::vector<Row> Find(const std::string& query, int64_t* count = nullptr) {
    Result<QueryOption> q = ParseQueryOption(query);
    EXPECT_TRUE(q.ok()) << query;
    if (!q.ok()) return {};
    std::vector<Row> rows;
    Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, *q, &rows);
    EXPECT_TRUE(n.ok()) << query << ": " << (n.ok() ? "" : n.error().Error());
    if (count != nullptr && n.ok()) *count = *n;
    return rows;
  }

  fs::path dir_;
  std::shared_ptr<Database> db_;
  std::function<void()> cleanup_;
  std::unique_ptr<Client> client_;
  std::string project_;
  std::vector<std::string> projects_to_drop_;
  TableDef table_ = FixtureTable();
  TimePoint now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

Row Record(const char* id, const char* name, const char* group, const char* mode, json device,
           json disable, const char* time) {
  Row r = {{"id", id}, {"name", name}, {"groupId", group}, {"runMode", mode}, {"time", time}};
  if (!device.is_null()) r["device"] = device.dump();
  if (!disable.is_null()) r["disable"] = disable;
  return r;
}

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

struct QueryCase {
  const char* name;
  const char* query;
  std::vector<std::string> ids;  // expected, in order when `ordered`
  bool ordered = false;
  int64_t count = 0;
  // The clock: Tuesday 2024-05-14 15:00 unless set.
  std::array<int, 6> clock = {2024, 5, 14, 15, 0, 0};
};

const std::vector<std::string> kAll = {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "i9"};

std::vector<QueryCase> QueryCases() {
  std::vector<std::string> all_but_a1(kAll.begin() + 1, kAll.end());
  return {
      {"everything", "{}", kAll},
      {"skip without limit reads from the first", R"({"skip": 10, "sort": {"id": 1}})", kAll, true},
      {"skip and limit", R"({"skip": 2, "limit": 3, "sort": {"id": 1}})", {"c3", "d4", "e5"}, true},
      {"negative limit reads all", R"({"limit": -1})", kAll},
      {"negative skip ignores the limit", R"({"skip": -1, "limit": 2})", kAll},
      {"withCount counts every match",
       R"({"withCount": true, "limit": 2, "sort": {"id": 1}})",
       {"a1", "b2"},
       true,
       9},
      {"withoutBody only counts", R"({"withoutBody": true, "withCount": true})", {}, false, 9},
      {"withCount with a filter",
       R"({"withCount": true, "filter": {"groupId": "h"}})",
       {"c3", "e5", "h8"},
       false,
       3},
      {"regex prefix", R"({"filter": {"name": {"$regex": "^pump"}}})", {"a1", "b2", "d4", "i9"}},
      {"regex suffix", R"({"filter": {"name": {"$regex": "pump$"}}})", {"c3"}},
      {"regex both anchors keeps the dollar",
       R"({"filter": {"name": {"$regex": "^pump$"}}})",
       {"d4"}},
      {"regex percent and underscore are literal",
       R"({"filter": {"name": {"$regex": "100%_"}}})",
       {"e5"}},
      {"regex underscore alone is literal", R"({"filter": {"name": {"$regex": "p_mp"}}})", {}},
      {"empty regex adds nothing", R"({"filter": {"name": {"$regex": ""}}})", kAll},
      {"not a value", R"({"filter": {"id": {"$not": "a1"}}})", all_but_a1},
      {"not in",
       R"({"filter": {"id": {"$not": {"$in": ["a1", "b2"]}}}})",
       {"c3", "d4", "e5", "f6", "g7", "h8", "i9"}},
      {"not regex",
       R"({"filter": {"name": {"$not": {"$regex": "^pump"}}}})",
       {"c3", "e5", "f6", "g7", "h8"}},
      {"or with another field",
       R"({"filter": {"$or": [{"runMode": "one"}, {"runMode": "cluster"}], "groupId": "g"}})",
       {"a1", "b2", "f6", "g7", "i9"}},
      {"and list", R"({"filter": {"$and": [{"groupId": "h"}, {"runMode": "one"}]}})", {"c3", "h8"}},
      {"or nested in and",
       R"({"filter": {"$and": [{"$or": [{"id": "a1"}, {"id": "c3"}]}, {"groupId": "g"}]}})",
       {"a1"}},
      {"list means in", R"({"filter": {"id": ["a1", "c3", "zz"]}})", {"a1", "c3"}},
      {"in and nin",
       R"({"filter": {"groupId": {"$in": ["h"]}, "id": {"$nin": ["c3"]}}})",
       {"e5", "h8"}},
      {"in with a non-list adds nothing", R"({"filter": {"id": {"$in": "a1"}}})", kAll},
      {"dotted JSON path", R"({"filter": {"device.settings.ip": "10.0.0.1"}})", {"a1", "d4"}},
      {"dotted JSON path number", R"({"filter": {"device.settings.port": 502}})", {"a1"}},
      {"dotted JSON path list",
       R"({"filter": {"device.settings.ip": ["10.0.0.1", "x"]}})",
       {"a1", "d4"}},
      {"bool equality", R"({"filter": {"disable": true}})", {"b2"}},
      {"exists false", R"({"filter": {"disable": {"$exists": false}}})", {"d4"}},
      {"ne null", R"({"filter": {"device": {"$ne": null}, "groupId": "h"}})", {"e5", "h8"}},
      {"comparison on text", R"({"filter": {"id": {"$gt": "g7"}}})", {"h8", "i9"}},
      {"today on a Tuesday", R"({"filter": {"time": "今天"}})", {"a1", "b2"}},
      {"this week on a Tuesday", R"({"filter": {"time": "本周"}})", {"a1", "b2", "c3", "d4"}},
      {"this week on a Sunday",
       R"({"filter": {"time": "本周"}})",
       {"a1", "b2", "c3", "d4"},
       false,
       0,
       {2024, 5, 19, 10, 0, 0}},
      {"last week", R"({"filter": {"time": "上周"}})", {"e5", "f6"}},
      {"three days back", R"({"filter": {"time": "前3天"}})", {"d4", "e5", "f6"}},
      {"three days back from now",
       R"({"filter": {"time": "前3天当前"}})",
       {"a1", "d4", "e5", "f6"}},
      {"current quarter in May",
       R"({"filter": {"time": "当前季度"}})",
       {"a1", "b2", "c3", "d4", "e5", "f6", "g7"}},
      {"one quarter back in May", R"({"filter": {"time": "前1季度"}})", {"h8", "i9"}},
      {"range expression inside an operator",
       R"({"filter": {"time": {"$eq": "今天"}}})",
       {"a1", "b2"}},
      {"time texts in operators",
       R"({"filter": {"time": {"$gte": "2024-05-14", "$lt": "2024-05-15"}}})",
       {"a1", "b2"}},
      {"rewritten inside an or list",
       R"({"filter": {"$or": [{"time": "今天"}, {"id": "h8"}]}})",
       {"a1", "b2", "h8"}},
      {"now with a unit", R"({"filter": {"time": "now d"}})", {"a1", "b2"}},
      {"now minus days", R"({"filter": {"time": "now - 3d"}})", {"a1", "d4", "e5", "f6"}},
      {"unknown sort key is dropped",
       R"({"sort": {"nosuch": 1, "id": -1}, "limit": 2})",
       {"i9", "h8"},
       true},
      {"sort on a time column", R"({"sort": {"time": 1}, "limit": 3})", {"h8", "i9", "g7"}, true},
  };
}

std::vector<std::string> Ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("id", "?"));
  return out;
}

TEST_P(ClientTest, QueryCasesInEveryZone) {
  SaveAll(Dataset());
  for (const char* zone : {"UTC0", "CST-8"}) {
    SetZone(zone);
    for (const QueryCase& c : QueryCases()) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name + " " + c.query);
      now_ = Local(c.clock[0], c.clock[1], c.clock[2], c.clock[3], c.clock[4], c.clock[5]);
      int64_t count = -1;
      std::vector<std::string> got = Ids(Find(c.query, &count));
      std::vector<std::string> want = c.ids;
      if (!c.ordered) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(count, c.count);
    }
  }
}

TEST_P(ClientTest, RowsComeBackInTheRowForm) {
  now_ = Local(2024, 6, 1, 8, 30, 0);
  SaveAll(Dataset());
  std::vector<Row> rows = Find(R"({"filter": {"id": {"$in": ["a1", "d4"]}}, "sort": {"id": 1}})");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["time"], "2024-05-14 00:00:00");
  EXPECT_EQ(rows[0]["createTime"], "2024-06-01 08:30:00");  // insertion time from the clock
  EXPECT_EQ(rows[0]["disable"], false);
  EXPECT_EQ(json::parse(rows[0]["device"].get<std::string>())["settings"]["port"], 502);
  EXPECT_TRUE(rows[0]["table"].is_null());
  EXPECT_TRUE(rows[1]["disable"].is_null());

  std::vector<Row> projected =
      Find(R"({"project": {"id": 1, "time": 1, "nosuch": 1}, "filter": {"id": "a1"}})");
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0], json({{"id", "a1"}, {"time", "2024-05-14 00:00:00"}}));
}

// Numbers may come back as text (MySQL decimals) or numbers.
double Num(const json& v) {
  return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
}

TEST_P(ClientTest, GroupingWithAggregatesAndDateParts) {
  SaveAll(Dataset());
  std::vector<Row> by_group = Find(
      R"({"groupBy": {"g": "$groupId"}, "groupFields": {"n": {"$sum": 1}}, "sort": {"g": 1}})");
  ASSERT_EQ(by_group.size(), 2u);
  EXPECT_EQ(by_group[0]["g"], "g");
  EXPECT_EQ(Num(by_group[0]["n"]), 6);
  EXPECT_EQ(by_group[1]["g"], "h");
  EXPECT_EQ(Num(by_group[1]["n"]), 3);

  int64_t count = -1;
  std::vector<Row> by_month = Find(
      R"({"groupBy": {"month": {"$dateToString": {"format": "%Y-%m", "date": "$time"}}},
          "groupFields": {"n": {"$count": "id"}}, "withCount": true})",
      &count);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& r : by_month) got.emplace_back(r["month"].get<std::string>(), Num(r["n"]));
  std::vector<std::pair<std::string, double>> want = {
      {"2024-01", 1}, {"2024-03", 1}, {"2024-04", 1}, {"2024-05", 6}};
  EXPECT_EQ(got, want);  // sorted by the date alias when the query has no sort
  EXPECT_EQ(count, 4);

  std::vector<Row> by_day = Find(
      R"({"groupBy": {"d": {"$dayOfMonth": "time"}}, "groupFields": {"n": {"$count": "id"}},
          "filter": {"groupId": "h"}})");
  std::vector<std::string> days;
  for (const auto& r : by_day) days.push_back(r["d"].get<std::string>());
  EXPECT_EQ(days, (std::vector<std::string>{"01", "12", "15"}));
}

TEST_P(ClientTest, NeverWrittenProjectIsEmptyAndReadByIdIsNotFound) {
  QueryOption q;
  q.with_count = true;
  std::vector<Row> rows = {json::object()};
  Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, q, &rows);
  ASSERT_TRUE(n.ok()) << n.error().Error();
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(rows.empty());

  Result<int64_t> counted = client_->Count(Context::Background(), project_, table_, q);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, 0);

  Result<Row> one = client_->FindByID(Context::Background(), project_, table_, "a1");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().StatusCode, 404);
  EXPECT_EQ(one.error().Code, 100030002);
  EXPECT_EQ(one.error().Message, "资源不存在");

  Result<int64_t> updated =
      client_->UpdateByID(Context::Background(), project_, table_, "a1", Row{{"name", "x"}});
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().StatusCode, 404);
  EXPECT_EQ(updated.error().Code, 100030001);
}

TEST_P(ClientTest, ReadUpdateReplaceDelete) {
  SaveAll(Dataset());
  const Context ctx = Context::Background();

  Result<Row> missing = client_->FindByID(ctx, project_, table_, "zz");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // Only set fields are written: empty texts and absent keys keep their values.
  Result<int64_t> updated = client_->UpdateByID(
      ctx, project_, table_, "a1", Row{{"name", "renamed"}, {"groupId", ""}, {"disable", true}});
  ASSERT_TRUE(updated.ok()) << updated.error().Error();
  EXPECT_EQ(*updated, 1);
  Result<Row> a1 = client_->FindByID(ctx, project_, table_, "a1");
  ASSERT_TRUE(a1.ok());
  EXPECT_EQ((*a1)["name"], "renamed");
  EXPECT_EQ((*a1)["groupId"], "g");
  EXPECT_EQ((*a1)["disable"], true);
  EXPECT_EQ((*a1)["runMode"], "one");

  // Replace writes every column; an absent optional column becomes null.
  Row replacement = Record("a1", "replaced", "h", "node", nullptr, nullptr, "2024-01-02 03:04:05");
  Result<int64_t> replaced = client_->ReplaceByID(ctx, project_, table_, "a1", replacement);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();
  a1 = client_->FindByID(ctx, project_, table_, "a1");
  ASSERT_TRUE(a1.ok());
  EXPECT_EQ((*a1)["name"], "replaced");
  EXPECT_TRUE((*a1)["device"].is_null());
  EXPECT_TRUE((*a1)["disable"].is_null());
  EXPECT_EQ((*a1)["time"], "2024-01-02 03:04:05");
  // The same replacement again changes nothing and inserts nothing.
  replaced = client_->ReplaceByID(ctx, project_, table_, "a1", replacement);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();

  // Replacing a missing id inserts it.
  Row fresh = Record("", "fresh", "g", "one", nullptr, true, "2024-02-03 04:05:06");
  fresh.erase("id");
  replaced = client_->ReplaceByID(ctx, project_, table_, "n1", fresh);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();
  EXPECT_EQ(*replaced, 1);
  Result<Row> n1 = client_->FindByID(ctx, project_, table_, "n1");
  ASSERT_TRUE(n1.ok());
  EXPECT_EQ((*n1)["name"], "fresh");

  Result<int64_t> total = client_->Count(ctx, project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 10);

  ASSERT_TRUE(client_->DeleteByID(ctx, project_, table_, "n1").ok());
  ASSERT_TRUE(client_->DeleteByID(ctx, project_, table_, "n1").ok());  // already gone
  total = client_->Count(ctx, project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 9);
}

TEST_P(ClientTest, DatabaseFailuresAreReportedWithTheDatabaseCode) {
  SaveAll(Dataset());
  // The unique index on name rejects a second record with the same name.
  Result<int64_t> dup =
      client_->Save(Context::Background(), project_, table_,
                    Record("z1", "pump-1", "g", "one", nullptr, false, "2024-01-01 00:00:00"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().StatusCode, 400);
  EXPECT_EQ(dup.error().Code, 100030001);
  EXPECT_FALSE(dup.error().Error().empty());

  // A filter on a column no definition has: one migration, one retry, then the error.
  Result<QueryOption> q = ParseQueryOption(R"({"filter": {"nosuch": 1}})");
  ASSERT_TRUE(q.ok());
  std::vector<Row> rows;
  Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, *q, &rows);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Code, 100030001);
}

TEST_P(ClientTest, FirstWriteCreatesTheTableWithKeysIndexesAndComments) {
  SaveAll({Record("a1", "pump-1", "g", "one", nullptr, nullptr, "2024-01-01 00:00:00")});
  const std::string p = project_;
  switch (GetParam()) {
    case Backend::kSqlite: {
      std::string ddl = Exec1("SELECT sql FROM sqlite_master WHERE name = 'qt_record'");
      EXPECT_NE(ddl.find("/* 运行模式(one:单实例) */"), std::string::npos) << ddl;
      EXPECT_NE(ddl.find("PRIMARY KEY (\"id\")"), std::string::npos) << ddl;
      for (const char* idx : {"qt_record_idx_id", "qt_record_idx_name", "qt_record_idx_time"}) {
        EXPECT_EQ(Exec1(std::string("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                    "name = '") +
                        idx + "'"),
                  idx);
      }
      break;
    }
    case Backend::kPostgres:
      EXPECT_EQ(Exec1("SELECT col_description('\"" + p +
                      "\".qt_record'::regclass, 4)"),  // the fourth column, runMode
                "运行模式(one:单实例)");
      EXPECT_EQ(Exec1("SELECT col_description('\"" + p + "\".qt_record'::regclass, 9)"),
                "it's created");
      for (const char* idx : {"qt_record_idx_id", "qt_record_idx_name", "qt_record_idx_time"}) {
        EXPECT_EQ(Exec1("SELECT indexname FROM pg_indexes WHERE schemaname = '" + p +
                        "' AND indexname = '" + idx + "'"),
                  idx);
      }
      EXPECT_EQ(Exec1("SELECT is_nullable FROM information_schema.columns WHERE table_schema = '" +
                      p + "' AND column_name = 'groupId'"),
                "NO");
      break;
    case Backend::kMySQL:
      EXPECT_EQ(Exec1("SELECT default_character_set_name FROM information_schema.schemata WHERE "
                      "schema_name = '" +
                      p + "'"),
                "utf8mb4");
      EXPECT_EQ(
          Exec1("SELECT column_comment FROM information_schema.columns WHERE table_schema = '" + p +
                "' AND column_name = 'createTime'"),
          "it's created");
      for (const char* idx : {"PRIMARY", "idx_id", "idx_name", "idx_time"}) {
        EXPECT_EQ(Exec1("SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                        "table_schema = '" +
                        p + "' AND index_name = '" + idx + "'"),
                  idx);
      }
      break;
  }
}

TEST_P(ClientTest, MissingColumnIsAddedOnFirstUse) {
  // An older definition created the table without "table" and "disable".
  TableDef old = table_;
  std::erase_if(old.columns,
                [](const Column& c) { return c.name == "table" || c.name == "disable"; });
  for (auto& c : old.columns) c.index.clear();  // and without the time index
  Result<int64_t> saved =
      client_->Save(Context::Background(), project_, old,
                    Record("o1", "old", "g", "one", nullptr, nullptr, "2024-01-01 00:00:00"));
  ASSERT_TRUE(saved.ok()) << saved.error().Error();

  // The current definition reads with a filter on the new column: migrated.
  std::vector<Row> rows = Find(R"({"filter": {"disable": {"$exists": false}}})");
  EXPECT_EQ(Ids(rows), std::vector<std::string>{"o1"});

  Row with_new = Record("o2", "new", "g", "one", nullptr, true, "2024-01-01 00:00:00");
  with_new["table"] = "t1";
  saved = client_->Save(Context::Background(), project_, table_, with_new);
  ASSERT_TRUE(saved.ok()) << saved.error().Error();
  rows = Find(R"({"filter": {"table": "t1"}})");
  EXPECT_EQ(Ids(rows), std::vector<std::string>{"o2"});
  std::string index;
  switch (GetParam()) {
    case Backend::kSqlite:
      index = Exec1("SELECT name FROM sqlite_master WHERE name = 'qt_record_idx_time'");
      break;
    case Backend::kPostgres:
      index = Exec1("SELECT indexname FROM pg_indexes WHERE schemaname = '" + project_ +
                    "' AND indexname = 'qt_record_idx_time'");
      break;
    case Backend::kMySQL:
      index = Exec1(
          "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
          "table_schema = '" +
          project_ + "' AND index_name = 'idx_time'");
      break;
  }
  EXPECT_FALSE(index.empty()) << "the migration adds the missing index";
}

TEST_P(ClientTest, ConcurrentFirstWritesToANewProjectAllSucceed) {
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  std::vector<std::string> errors(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i, &errors] {
      std::string id = "w" + std::to_string(i);
      Result<int64_t> saved = client_->Save(
          Context::Background(), project_, table_,
          Record(id.c_str(), id.c_str(), "g", "one", nullptr, nullptr, "2024-01-01 00:00:00"));
      if (!saved.ok()) errors[i] = saved.error().Error();
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], "") << "writer " << i;
  Result<int64_t> total = client_->Count(Context::Background(), project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, kWriters);
}

TEST_P(ClientTest, ProjectIdentifiersAreQuoted) {
  // A project id with quote characters of every dialect names its own database or schema.
  std::string odd = project_ + "\"`x";
  projects_to_drop_.push_back(odd);
  Result<int64_t> saved =
      client_->Save(Context::Background(), odd, table_,
                    Record("q1", "quoted", "g", "one", nullptr, nullptr, "2024-01-01 00:00:00"));
  ASSERT_TRUE(saved.ok()) << saved.error().Error();
  Result<Row> back = client_->FindByID(Context::Background(), odd, table_, "q1");
  ASSERT_TRUE(back.ok()) << back.error().Error();
  EXPECT_EQ((*back)["name"], "quoted");
  if (GetParam() == Backend::kPostgres) {
    EXPECT_EQ(Exec1("SELECT nspname FROM pg_namespace WHERE nspname = '" + project_ + "\"`x'"),
              odd);
  } else if (GetParam() == Backend::kMySQL) {
    EXPECT_EQ(Exec1("SELECT schema_name FROM information_schema.schemata WHERE schema_name = '" +
                    project_ + "\"`x'"),
              odd);
  }
}

TEST_P(ClientTest, HostileNamesAndValuesStayData) {
  SaveAll(Dataset());
  struct Hostile {
    const char* query;
    bool refused;  // a 400 instead of an empty answer
  };
  const Hostile cases[] = {
      {R"({"filter": {"name": "x' OR '1'='1"}})", false},
      {R"({"filter": {"device.settings.ip') OR 1=1 --": "x"}})", false},
      {R"({"filter": {"na'me": "x"}})", true},
      {R"({"filter": {"device.a\"b": "x"}})", false},
      {R"({"filter": {"name\" OR 1=1 --": "x"}})", false},
      {R"({"filter": {"name` OR 1=1 --": "x"}})", false},
      {R"({"filter": {"name": {"$regex": "%' OR 1=1 --"}}})", false},
      {R"({"sort": {"id; DROP TABLE qt_record": 1}})", false},
      {R"({"groupBy": {"a:p0": "$id"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Result<QueryOption> q = ParseQueryOption(c.query);
    ASSERT_TRUE(q.ok());
    std::vector<Row> rows;
    Result<int64_t> n = client_->FindFilter(Context::Background(), project_, table_, *q, &rows);
    if (c.refused) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().StatusCode, 400);
      EXPECT_EQ(n.error().Code, 100020001);
    } else if (n.ok()) {
      // Either no match or all rows (a dropped sort key): never a widened filter.
      EXPECT_TRUE(rows.empty() || rows.size() == kAll.size());
    } else {
      EXPECT_EQ(n.error().Code, 100030001);  // a quoted name that is no column
    }
  }
  Result<int64_t> total = client_->Count(Context::Background(), project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 9);
}

INSTANTIATE_TEST_SUITE_P(Databases, ClientTest,
                         testing::Values(Backend::kSqlite, Backend::kPostgres, Backend::kMySQL),
                         BackendName);

}  // namespace
}  // namespace service::database
