#include "internal/entity/records.h"

#include <gtest/gtest.h>

#include "internal/entity/decode.h"
#include "internal/entity/tz_fixture.h"

namespace internal::entity {
namespace {

using service::database::ColumnType;
using service::database::Row;
using service::database::TableDef;

Time At(const char* text) {
  auto t = ParseTimeText(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Time{};
}

std::vector<std::string> Names(const TableDef& def) {
  std::vector<std::string> out;
  for (const auto& c : def.columns) out.push_back(c.name);
  return out;
}

TEST(TableDefTest, TablesHaveTheirColumnsKeysAndIndexes) {
  struct Case {
    const TableDef* def;
    const char* name;
    std::vector<std::string> columns;
    std::vector<std::string> not_null;
  };
  const Case cases[] = {
      {&DriverInstance::Table(),
       "driver_instance",
       {"id", "name", "groupId", "driverType", "IsDriverTemplate", "runMode", "userId", "disable",
        "device", "template", "distributed", "autoReload", "createTime"},
       {"id", "name", "groupId", "driverType", "runMode", "distributed", "createTime"}},
      {&DriverInstruct::Table(),
       "driver_instruct",
       {"id", "user", "table", "tableData", "command", "tag", "time"},
       {"id", "user", "time"}},
      {&DriverInstructLog::Table(),
       "driver_instruct_log",
       {"id", "type", "serialNo", "status", "desc", "time"},
       {"id", "type", "serialNo", "status", "time"}},
      {&DriverInstructRelation::Table(),
       "driver_instruct_relations",
       {"id", "instructid", "serialNo"},
       {"id", "instructid", "serialNo"}},
      {&DriverEvent::Table(),
       "driver_event",
       {"id", "event", "table", "tableData", "data", "dataType", "time"},
       {"id", "event", "table", "tableData", "time"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.def->name, c.name);
    EXPECT_EQ(Names(*c.def), c.columns) << c.name;
    std::vector<std::string> not_null;
    for (const auto& col : c.def->columns) {
      if (col.not_null) not_null.push_back(col.name);
      EXPECT_FALSE(col.comment.empty()) << c.name << "." << col.name;
      EXPECT_EQ(col.primary_key, col.name == "id") << c.name << "." << col.name;
    }
    EXPECT_EQ(not_null, c.not_null) << c.name;
    const auto* id = c.def->Find("id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->unique_index, "idx_" + std::string(c.name) + "_id");
    EXPECT_EQ(id->size, c.def == &DriverInstance::Table() ? 0 : 30) << c.name;
  }
  EXPECT_EQ(DriverInstance::Table().Find("name")->unique_index, "idx_driver_instance_name");
  EXPECT_EQ(DriverInstance::Table().Find("userId")->size, 24);
  EXPECT_TRUE(DriverInstance::Table().Find("createTime")->default_now);
  EXPECT_EQ(DriverInstance::Table().Find("runMode")->comment,
            "运行模式(one:单实例,cluster:集群,node:集群节点)");
  EXPECT_EQ(DriverInstruct::Table().Find("time")->index, "idx_time");
  EXPECT_EQ(DriverInstructLog::Table().Find("time")->index, "idx_time");
  EXPECT_EQ(DriverInstructLog::Table().Find("serialNo")->index, "idx_serialno");
  EXPECT_EQ(DriverInstructRelation::Table().Find("serialNo")->index, "idx_serialno");
  EXPECT_EQ(DriverEvent::Table().Find("time")->index, "");
  EXPECT_EQ(DriverInstance::Table().Find("device")->type, ColumnType::kJSONText);
  EXPECT_EQ(DriverEvent::Table().Find("data")->type, ColumnType::kText);
  EXPECT_EQ(DriverInstance::Table().Find("disable")->type, ColumnType::kBool);
}

// Fully filled records of every table, with whole-second times.
DriverInstance FullInstance() {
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
  return {"l1", "驱动管理", "sn-1", "成功", "<ok>", At("2024-01-01 00:00:00")};
}

DriverInstructRelation FullRelation() { return {"r1", "i1", "sn-1"}; }

DriverEvent FullEvent() {
  return {"e1", "alarm", "t1", "r1", "2.500000", "float64", At("2024-06-30 12:00:00")};
}

class RecordRowTest : public ZoneTest {};

template <class R>
void ExpectRowRoundTrip(const R& v) {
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
  auto ok = FromRows<DriverInstructRelation>({ToRow(FullRelation()), Row{{"id", "r2"}}});
  ASSERT_TRUE(ok.ok()) << ok.error().Error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], FullRelation());
  EXPECT_EQ((*ok)[1].id, "r2");
  auto bad = FromRows<DriverInstructRelation>({ToRow(FullRelation()), Row{{"serialNo", 7}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code, 100030001);
}

TEST_P(RecordRowTest, BadRowValuesFailWithTheDatabaseCode) {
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
  const bool utc = std::string(GetParam()) == "UTC0";
  EXPECT_EQ(
      nlohmann::json(i),
      (nlohmann::json{{"disable", false},
                      {"createTime", utc ? "2024-03-05T10:20:30Z" : "2024-03-05T10:20:30+08:00"}}));
}

INSTANTIATE_TEST_SUITE_P(Zones, RecordRowTest, ::testing::ValuesIn(kZones));

}  // namespace
}  // namespace internal::entity
