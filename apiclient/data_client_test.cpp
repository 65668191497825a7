/*
 * Runs the data client against a simulated platform and checks how a table name is turned into a
 * gRPC method, what the request and project header carry, and how a failure reads. The looped
 * tests make a successful call first, then set a failure on the same method and repeat the call.
 * The simulator records calls and holds failures between rows, so a loop clears both before it
 * starts a row. The last tests cover records inside a table and names that lead to no call at all.
 */
#include "apiclient/data_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/testing_fixture.h"

namespace apiclient {
namespace {

using testing::PlatformTest;

class DataClientTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The asserts are fatal: when one fails in SetUp, gtest skips the test body, so no test runs
    // with a null simulator or client.
    sim_ = StartSim();
    ASSERT_NE(sim_, nullptr);
    auto client = MakeClient();
    ASSERT_NE(client, nullptr);
    data_ = std::make_unique<DataAquisitionClient>(client);
  }

  // Fails `method` with info "boom".
  void Fail(const std::string& method) {
    // The failure stays set on the method until ClearBehaviours. The tests compare whole error
    // texts ending in "boom", so a leak of the detail "d" into the text would fail them.
    platformsim::Behaviour b;
    b.fail = true;
    b.info = "boom";
    b.detail = "d";
    sim_->SetBehaviour(method, b);
  }

  // A plain pointer that this fixture does not delete.
  platformsim::PlatformSim* sim_ = nullptr;
  std::unique_ptr<DataAquisitionClient> data_;
};

TEST_F(DataClientTest, GetByTableName) {
  struct Case {
    const char* name;
    const char* method;
    const char* id;
    const char* prefix;
  };
  // A row ties a table name to the method it must reach, an id the simulator can answer for, and
  // the exact text put before a failure's info.
  const Case cases[] = {
      {"user", "/core.UserService/Get", "u1", "调用用户详情grpc错误,"},
      {"role", "/core.RoleService/Get", "ro1", "调用角色详情grpc错误,"},
      {"dept", "/core.DeptService/Get", "d1", "调用部门详情grpc错误,"},
      {"table", "/core.TableSchemaService/Get", "t1", "调用工作表详情grpc错误,"},
      {"systemVariable", "/core.SystemVariableService/Get", "v1", "调用系统变量详情grpc错误,"},
      {"flow", "/flow.FlowService/Get", "f1", "调用流程详情grpc错误,"},
      {"flowTask", "/flow.FlowTaskService/Get", "ft1", "调用流程任务存储grpc错误,"},
      {"report", "/report.ReportService/Get", "rep1", "调用报表详情grpc错误,"},
      {"warning", "/warning.WarnService/Get", "w1", "调用报警详情grpc错误,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls and failures outlive a loop turn; clearing them keeps a row independent of the rows
    // before it.
    sim_->ClearCalls();
    sim_->ClearBehaviours();
    nlohmann::json out;
    auto raw = data_->Get({}, c.name, "p1", c.id, &out);
    ASSERT_TRUE(raw.ok()) << raw.error().Error();
    EXPECT_EQ(out["id"], c.id);
    // The same answer comes back twice, as raw JSON text and parsed into `out`; the two must
    // agree.
    EXPECT_EQ(nlohmann::json::parse(*raw), out);
    auto calls = sim_->CallsTo(c.method);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request["id"], c.id);
    // The warning request must carry `archive` as an empty text. A missing key would read as null,
    // which does not equal "", so leaving the field out fails here.
    if (std::string(c.name) == "warning") {
      EXPECT_EQ(calls[0].request["archive"], "");
    }
    // The project id travels as call metadata, not as a request field.
    EXPECT_EQ(calls[0].Header("x-request-project"), "p1");

    Fail(c.method);
    auto failed = data_->Get({}, c.name, "p1", c.id, &out);
    ASSERT_FALSE(failed.ok());
    // For "user" the full text is "调用用户详情grpc错误,boom": the row's prefix, then the simulator's
    // info.
    EXPECT_EQ(failed.error().Error(), std::string(c.prefix) + "boom");
    // A new plain error: the client error is not kept.
    EXPECT_EQ(failed.error().ERR->inner, nullptr);
  }
}

TEST_F(DataClientTest, QueryByTableName) {
  struct Case {
    const char* name;
    const char* method;
    const char* prefix;
    int64_t count;  // what Query returns
  };
  // The counts follow from the simulator's sample data and the filter below. Prefixes are compared
  // to the last character, including the space before "grpc" in the flowTask and warning rows.
  const Case cases[] = {
      {"user", "/core.UserService/Query", "调用用户grpc错误,", 0},
      {"table", "/core.TableSchemaService/Query", "调用工作表grpc错误,", 0},
      {"setting", "/core.SettingService/Query", "调用系统配置grpc错误,", 0},
      {"systemVariable", "/core.SystemVariableService/Query", "调用系统变量grpc错误,", 0},
      {"statsQuery", "/core.TableSchemaService/StatsQuery", "调用在线设备统计grpc错误,", 0},
      // The simulator filters flows: none of the sample's is published.
      {"flow", "/flow.FlowService/Query", "调用流程grpc错误,", 0},
      {"flowTask", "/flow.FlowTaskService/Query", "调用流程任务 grpc错误,", 1},
      {"report", "/report.ReportService/Query", "调用报表grpc错误,", 1},
      {"reportCopy", "/report.ReportCopyService/Query", "调用报表副本grpc错误,", 3},
      {"warning", "/warning.WarnService/Query", "调用报警 grpc错误,", 0},
      {"rule", "/warning.RuleService/Query", "调用报警规则grpc错误,", 1},
  };
  // One filter serves all rows; the request must carry it unchanged under "query".
  const nlohmann::json query = {{"filter", {{"status", "published"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearCalls();
    sim_->ClearBehaviours();
    nlohmann::json out;
    auto count = data_->Query({}, c.name, "", query, &out);
    ASSERT_TRUE(count.ok()) << count.error().Error();
    EXPECT_EQ(*count, c.count);
    // `out` must be an array even in the rows where the count is 0, so callers can loop over it
    // without a null check.
    EXPECT_TRUE(out.is_array());
    auto calls = sim_->CallsTo(c.method);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request["query"], query);
    if (std::string(c.name) == "warning") {
      EXPECT_EQ(calls[0].request["archive"], "");
    }
    // The call passed an empty project id, and the header must then say "default".
    EXPECT_EQ(calls[0].Header("x-request-project"), "default");

    Fail(c.method);
    auto failed = data_->Query({}, c.name, "", query, &out);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Error(), std::string(c.prefix) + "boom");
  }
}

TEST_F(DataClientTest, UpdateByTableName) {
  struct Case {
    const char* name;
    const char* method;
    const char* id;
    const char* prefix;
  };
  // Update is expected to reach a service for these names; "user", which Get and Query know, is
  // shown below to do nothing here.
  const Case cases[] = {
      {"flow", "/flow.FlowService/Update", "f1", "调用流程修改grpc错误,"},
      {"systemVariable", "/core.SystemVariableService/Update", "v1", "调用系统变量修改grpc错误,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearCalls();
    sim_->ClearBehaviours();
    nlohmann::json out;
    ASSERT_TRUE(data_->Update({}, c.name, "p1", c.id, {{"value", 9}}, &out).ok());
    EXPECT_EQ(out["value"], 9);
    auto calls = sim_->CallsTo(c.method);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request["id"], c.id);
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces. The value is the object {"value": 9}.
    EXPECT_EQ(calls[0].request["data"], (nlohmann::json{{"value", 9}}));

    Fail(c.method);
    auto failed = data_->Update({}, c.name, "p1", c.id, {{"value", 9}}, &out);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Error(), std::string(c.prefix) + "boom");
  }
}

TEST_F(DataClientTest, RecordsOfTables) {
  nlohmann::json record;
  auto raw = data_->GetData({}, "p1", "t1", "r1", &record);
  ASSERT_TRUE(raw.ok()) << raw.error().Error();
  EXPECT_EQ(record["name"], "pump 1");
  nlohmann::json records;
  // An empty query object sets no filter, so both sample records of t1 come back.
  ASSERT_TRUE(data_->QueryData({}, "p1", "t1", nlohmann::json::object(), &records).ok());
  EXPECT_EQ(records.size(), 2u);

  // Both failures stay set for the rest of the test.
  Fail("/core.TableDataService/Get");
  Fail("/core.TableDataService/Query");
  auto get = data_->GetData({}, "p1", "t1", "r1", &record);
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().Error(), "调用工作表记录详情grpc错误,boom");
  auto query = data_->QueryData({}, "p1", "t1", nlohmann::json::object(), &records);
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().Error(), "调用工作表记录grpc错误,boom");
  // Input checks of the client come through the prefix too.
  auto empty = data_->GetData({}, "p1", "", "r1", &record);
  // The failure on Get is still set, yet the text ends in "表为空" and not in "boom": the empty table
  // name is refused before a call goes out.
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Error(), "调用工作表记录详情grpc错误,表为空");
}

TEST_F(DataClientTest, UnknownTableNamesDoNothing) {
  sim_->ClearCalls();
  // A marker value: any write to `out` by the three calls below would replace it.
  nlohmann::json out = "untouched";
  auto raw = data_->Get({}, "device", "p1", "x", &out);
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(raw->empty());
  auto count = data_->Query({}, "device", "p1", nlohmann::json::object(), &out);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  // "user" is a known name for Get and Query but not for Update, so this too succeeds without a
  // call.
  EXPECT_TRUE(data_->Update({}, "user", "p1", "u1", {{"a", 1}}, &out).ok());
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(sim_->Calls().empty());
}

}  // namespace
}  // namespace apiclient
