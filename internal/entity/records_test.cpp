/*
 * Checks that stored records survive their conversions and that the table definitions agree with
 * them. The builders supply one filled record per table, and AllTables pairs each with its
 * definition, JSON form and row form for the StoredTables tests. StoredRecordTest sends the
 * records through a SQLite database, while RecordRowTest converts them in memory and also covers
 * sparse, lenient and bad input. Both fixtures run once per entry of kZones, because row times are
 * local clock texts and JSON times carry an offset. A new table needs a builder and an entry in
 * AllTables.
 */
#include "internal/entity/records.h"

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/entity/decode.h"
#include "internal/entity/tz_fixture.h"
#include "service/database/client.h"
#include "service/database/init_db.h"

namespace internal::entity {
namespace {

using service::database::ColumnType;
using service::database::Row;
using service::database::TableDef;

// Reads the text as local time. The check is non-fatal and a default Time is returned on failure,
// because ASSERT_TRUE cannot be used in a function that returns a value.
Time At(const char* text) {
  auto t = ParseTimeText(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Time{};
}

// Fully filled records of every table, with whole-second times.
DriverInstance FullInstance() {
  // Each optional is set, since the key comparisons expect a key for every column, and the two
  // booleans differ, so mixing them up would show. device, template and autoReload must be valid
  // JSON, which the column type check tests.
  DriverInstance v;
  v.id = "65e6f1ce0123456789abcdef";
  v.name = "modbus-1";
  v.group_id = "g1";
  v.driver_type = "modbus";
  v.is_driver_template = false;
  v.run_mode = "cluster";
  v.user_id = "u1";
  v.disable = true;
  v.device = R"({"settings":{"ip":"10.0.0.1"}})";
  v.template_config = "{}";
  v.distributed = "average";
  v.auto_reload = R"({"cronExpression":"0 * * * * *","disable":false})";
  v.create_time = At("2024-03-05 10:20:30");
  return v;
}

DriverInstruct FullInstruct() {
  DriverInstruct v;
  v.id = "i1";
  v.user = "u1";
  v.table = "t1";
  v.table_data = R"(["r1","r2"])";
  v.command = R"({"name":"open"})";
  v.tag = R"({"id":"tag1"})";
  v.time = At("2024-12-31 23:59:59");
  return v;
}

DriverInstructLog FullLog() {
  // Aggregate initialisation follows the member order of the struct. Neighbouring members are all
  // texts, so reordering them there would shift these values without a compile error.
  return {"l1", "驱动管理", "sn-1", "成功", "<ok>", At("2024-01-01 00:00:00")};
}

DriverInstructRelation FullRelation() { return {"r1", "i1", "sn-1"}; }

DriverEvent FullEvent() {
  // The number is kept as text with its type named beside it, so both must come back exactly as
  // written.
  return {"e1", "alarm", "t1", "r1", "2.500000", "float64", At("2024-06-30 12:00:00")};
}

// Every stored table with a full record of its own, as the API writes it
// (JSON form) and as the database client takes it (row form).
struct Stored {
  // Points at the static definition behind Table(), which outlives this struct.
  const TableDef* def;
  nlohmann::json api;
  Row row;
};

template <class R>
Stored StoredOf(const R& v) {
  return {&R::Table(), nlohmann::json(v), ToRow(v)};
}

std::vector<Stored> AllTables() {
  return {StoredOf(FullInstance()), StoredOf(FullInstruct()), StoredOf(FullLog()),
          StoredOf(FullRelation()), StoredOf(FullEvent())};
}

std::set<std::string> ColumnNames(const TableDef& def) {
  std::set<std::string> out;
  for (const auto& c : def.columns) out.insert(c.name);
  return out;
}

std::set<std::string> Keys(const nlohmann::json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

// What table creation relies on: one key, first; distinct column names; index
// names that stay distinct where the servers keep them (per table on MySQL,
// per database on SQLite, per schema on PostgreSQL, which also cuts names to
// 63 bytes).
TEST(StoredTables, KeysNamesAndIndexesFitEveryServer) {
  // Collected over all tables, while table_indexes starts afresh for each one. idx_time is used by
  // three tables, so the raw names would clash here and only the scoped ones can be distinct.
  std::set<std::string> database_indexes;
  for (const Stored& t : AllTables()) {
    const TableDef& def = *t.def;
    SCOPED_TRACE(def.name);
    // Fatal, because calling front() on an empty list would be undefined.
    ASSERT_FALSE(def.columns.empty());
    EXPECT_TRUE(def.columns.front().primary_key) << "the key column comes first";
    EXPECT_EQ(def.columns.front().name, "id");
    size_t keys = 0;
    std::set<std::string> table_indexes;
    for (const auto& c : def.columns) {
      if (c.primary_key) ++keys;
      EXPECT_FALSE(c.comment.empty()) << c.name;
      for (const std::string& index : {c.unique_index, c.index}) {
        if (index.empty()) continue;
        EXPECT_TRUE(table_indexes.insert(index).second) << "index " << index << " twice";
        const std::string scoped =
            service::database::IndexName(service::database::Dialect::kPostgres, def.name, index);
        EXPECT_LE(scoped.size(), 63u) << scoped;
        EXPECT_TRUE(database_indexes.insert(scoped).second) << scoped;
      }
    }
    EXPECT_EQ(keys, 1u);
    // A set drops duplicates, so a repeated name makes it smaller than the column list.
    EXPECT_EQ(ColumnNames(def).size(), def.columns.size()) << "column names are unique";
  }
}

// The API form and the row form name their fields by the columns, and row
// values have the type the column declares.
TEST(StoredTables, APIAndRowFormsUseTheColumns) {
  for (const Stored& t : AllTables()) {
    SCOPED_TRACE(t.def->name);
    // Comparing whole sets works in both directions: it finds a column that Fields lacks as well
    // as a key in Fields without a column.
    EXPECT_EQ(Keys(t.api), ColumnNames(*t.def));
    EXPECT_EQ(Keys(t.row), ColumnNames(*t.def));
    for (const auto& c : t.def->columns) {
      const nlohmann::json& v = t.row[c.name];
      switch (c.type) {
        case ColumnType::kBool:
          EXPECT_TRUE(v.is_boolean()) << c.name;
          break;
        case ColumnType::kTime:
          ASSERT_TRUE(v.is_string()) << c.name;
          EXPECT_TRUE(ParseTimeText(v.get<std::string>()).ok()) << c.name;
          break;
        case ColumnType::kJSONText:
          ASSERT_TRUE(v.is_string()) << c.name;
          // accept tests the syntax only and returns false on bad text instead of throwing.
          EXPECT_TRUE(nlohmann::json::accept(v.get<std::string>())) << c.name;
          break;
        case ColumnType::kText:
          ASSERT_TRUE(v.is_string()) << c.name;
          // Columns declared without a size are passed over; for the others the length is counted
          // in bytes.
          if (c.size > 0) {
            EXPECT_LE(v.get<std::string>().size(), size_t(c.size)) << c.name;
          }
          break;
      }
    }
  }
}

// A SQLite database in its own temporary folder, removed afterwards.
class StoredRecordTest : public ZoneTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer. dir_ is set only after
    // it succeeds, so TearDown has no folder to remove when none was made.
    std::string tmpl = (std::filesystem::temp_directory_path() / "records-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    service::config::DBConfig cfg;
    cfg.DBType = "sqlite3";
    cfg.Sqlite3.Path = (dir_ / "records.db").string();
    auto init = service::database::InitDB(cfg);
    ASSERT_TRUE(init.ok()) << init.error().Error();
    cleanup_ = init->second;
    client_ = std::make_unique<service::database::Client>(init->first);
  }
  // Undoes SetUp in reverse: the client goes first, then the cleanup that came from InitDB, then
  // the folder with the file. The guards are needed because GoogleTest calls TearDown even when
  // SetUp ended in a fatal failure.
  void TearDown() override {
    client_.reset();
    if (cleanup_) cleanup_();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes the record through the client, reads it back by id and by a
  // listing, and compares the records and their API forms.
  template <class R>
  void ExpectStoredRoundTrip(const R& v) {
    SCOPED_TRACE(R::Table().name);
    const service::Context ctx = service::Context::Background();
    auto saved = client_->Save(ctx, "p", R::Table(), ToRow(v));
    ASSERT_TRUE(saved.ok()) << saved.error().Error();
    auto row = client_->FindByID(ctx, "p", R::Table(), v.id);
    ASSERT_TRUE(row.ok()) << row.error().Error();
    R back;
    auto st = FromRow(*row, back);
    ASSERT_TRUE(st.ok()) << st.error().Error() << " " << row->dump();
    // The JSON comparison prints both documents when it fails; the struct comparison then covers
    // the record member by member.
    EXPECT_EQ(nlohmann::json(back), nlohmann::json(v));
    EXPECT_EQ(back, v) << row->dump();

    std::vector<Row> rows;
    auto listed =
        client_->FindFilter(ctx, "p", R::Table(), service::database::QueryOption{}, &rows);
    ASSERT_TRUE(listed.ok()) << listed.error().Error();
    auto records = FromRows<R>(rows);
    ASSERT_TRUE(records.ok()) << records.error().Error();
    // Exactly one row, because each test starts with a new database and saves one record per
    // table.
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front(), v);
  }

  std::filesystem::path dir_;
  std::function<void()> cleanup_;
  std::unique_ptr<service::database::Client> client_;
};

TEST_P(StoredRecordTest, EveryTableKeepsAFullRecord) {
  // A fatal assertion inside the helper ends only that call, so the remaining tables are still
  // checked.
  ExpectStoredRoundTrip(FullInstance());
  ExpectStoredRoundTrip(FullInstruct());
  ExpectStoredRoundTrip(FullLog());
  ExpectStoredRoundTrip(FullRelation());
  ExpectStoredRoundTrip(FullEvent());
}

INSTANTIATE_TEST_SUITE_P(Zones, StoredRecordTest, ::testing::ValuesIn(kZones));

class RecordRowTest : public ZoneTest {};

template <class R>
void ExpectRowRoundTrip(const R& v) {
  // The same comparison without a database, so a failure here points at the conversions rather
  // than at the client.
  Row row = ToRow(v);
  R back;
  auto st = FromRow(row, back);
  ASSERT_TRUE(st.ok()) << st.error().Error();
  EXPECT_EQ(back, v) << row.dump();
  // Every column of the table is in the row of a full record.
  for (const auto& col : R::Table().columns) EXPECT_TRUE(row.contains(col.name)) << col.name;
}

TEST_P(RecordRowTest, FullRecordsSurviveRowsAndJSON) {
  ExpectRowRoundTrip(FullInstance());
  ExpectRowRoundTrip(FullInstruct());
  ExpectRowRoundTrip(FullLog());
  ExpectRowRoundTrip(FullRelation());
  ExpectRowRoundTrip(FullEvent());

  auto json_round_trip = [](const auto& v) {
    using R = std::decay_t<decltype(v)>;
    // Decode reports errors through its Result, so a failure ends in a check instead of an
    // exception.
    auto back = Decode<R>(nlohmann::json(v));
    ASSERT_TRUE(back.ok()) << back.error().Error();
    EXPECT_EQ(*back, v) << nlohmann::json(v).dump();
  };
  json_round_trip(FullInstance());
  json_round_trip(FullInstruct());
  json_round_trip(FullLog());
  json_round_trip(FullRelation());
  json_round_trip(FullEvent());
}

TEST_P(RecordRowTest, RowValuesHaveTheDatabaseClientTypes) {
  Row row = ToRow(FullInstance());
  EXPECT_EQ(row["createTime"], "2024-03-05 10:20:30");  // local clock time, any zone
  EXPECT_EQ(row["disable"], true);
  EXPECT_EQ(row["IsDriverTemplate"], false);
  EXPECT_EQ(row["device"], R"({"settings":{"ip":"10.0.0.1"}})");

  // Absent optional fields are absent keys ("not set"); texts are always there.
  DriverInstance sparse;
  sparse.id = "x";
  Row s = ToRow(sparse);
  for (const char* key : {"IsDriverTemplate", "userId", "disable", "device", "template",
                          "autoReload", "createTime"}) {
    EXPECT_FALSE(s.contains(key)) << key;
  }
  for (const char* key : {"id", "name", "groupId", "driverType", "runMode", "distributed"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
}

TEST_P(RecordRowTest, ReadsRowsLeniently) {
  // Booleans as 0/1, nulls as absent, unknown keys ignored.
  Row row = {{"id", "x"},         {"disable", 1},          {"IsDriverTemplate", 0},
             {"device", nullptr}, {"createTime", nullptr}, {"extra", 5}};
  DriverInstance v;
  // The row below has no name key, so only the reset at the start of FromRow can clear this text.
  v.name = "stale";
  ASSERT_TRUE(FromRow(row, v).ok());
  EXPECT_EQ(v.id, "x");
  EXPECT_EQ(v.name, "");  // filling starts from an empty record
  EXPECT_EQ(v.disable, std::optional<bool>(true));
  EXPECT_EQ(v.is_driver_template, std::optional<bool>(false));
  EXPECT_FALSE(v.device.has_value());
  EXPECT_FALSE(v.create_time.has_value());
}

TEST_P(RecordRowTest, ListingsConvertRowByRow) {
  // A brace list of pairs that start with a text becomes an object in nlohmann, so the second row
  // is {"id":"r2"}. Its missing columns stay empty.
  auto ok = FromRows<DriverInstructRelation>({ToRow(FullRelation()), Row{{"id", "r2"}}});
  ASSERT_TRUE(ok.ok()) << ok.error().Error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], FullRelation());
  EXPECT_EQ((*ok)[1].id, "r2");
  // The good first row does not save the listing: the number under serialNo in the second one
  // fails the whole result.
  auto bad = FromRows<DriverInstructRelation>({ToRow(FullRelation()), Row{{"serialNo", 7}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code, 100030001);
}

TEST_P(RecordRowTest, BadRowValuesFailWithTheDatabaseCode) {
  // Covers a wrong type for a text, a boolean and a time, a text that is no time, and a row that
  // is no object. The array needs json::array() because a brace list of such pairs would become an
  // object.
  const Row cases[] = {
      {{"id", 5}},
      {{"disable", "yes"}},
      {{"createTime", "yesterday"}},
      {{"createTime", 1700000000}},
      nlohmann::json::array(),
  };
  for (const auto& row : cases) {
    DriverInstance v;
    auto st = FromRow(row, v);
    ASSERT_FALSE(st.ok()) << row.dump();
    EXPECT_EQ(st.error().Code, 100030001) << row.dump();
    EXPECT_EQ(st.error().StatusCode, 400);
  }
}

TEST_P(RecordRowTest, JSONFormOmitsEmptyValues) {
  DriverEvent v;
  v.id = "e1";
  v.data = "";  // present, so written
  nlohmann::json j = v;
  EXPECT_EQ(j, (nlohmann::json{{"id", "e1"}, {"data", ""}}));
  DriverInstance i;
  i.disable = false;
  i.create_time = At("2024-03-05 10:20:30");
  // The clock part is the same in each zone, since At reads local time, and only the offset
  // differs. A zone other than UTC0 is expected to be at +08:00.
  const bool utc = std::string(GetParam()) == "UTC0";
  EXPECT_EQ(
      nlohmann::json(i),
      (nlohmann::json{{"disable", false},
                      {"createTime", utc ? "2024-03-05T10:20:30Z" : "2024-03-05T10:20:30+08:00"}}));
}

INSTANTIATE_TEST_SUITE_P(Zones, RecordRowTest, ::testing::ValuesIn(kZones));

}  // namespace
}  // namespace internal::entity
