#include "internal/entity/requests.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/entity/decode.h"
#include "internal/entity/schemas.h"

namespace internal::entity {
namespace {

using nlohmann::json;

// Decodes `text` as T and encodes it again; the result must equal the input.
template <class T>
std::function<void()> RoundTrip(const char* text) {
  return [text] {
    json in = json::parse(text);
    auto v = Decode<T>(in);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().Error();
    EXPECT_EQ(json(*v), in) << text;
  };
}

TEST(RequestRecordTest, EveryRecordRoundTripsThroughJSON) {
  const std::function<void()> cases[] = {
      RoundTrip<ElectronicSignature>(
          R"({"username":"ann","authorizer":["bob"],"causeDescription":"why"})"),
      RoundTrip<Command>(R"({"table":"t1","tableData":"r1","name":"open","retry":3,
          "params":{"v":1.5,"s":"x"},"paramsScript":"return 1",
          "signatures":[{"username":"a","authorizer":[],"causeDescription":""}],
          "authorizers":["b"]})"),
      RoundTrip<WriteTag>(R"({"table":"t1","tableData":"r1","id":"tag1","params":[1,2]})"),
      RoundTrip<BatchRunConfig>(R"({"tableId":"t1","tableDataIds":["r1","r2"],
          "query":"{\"filter\":{}}","type":"all",
          "command":{"table":"","tableData":"","name":"open","retry":0,"params":null,
                     "paramsScript":"","signatures":[],"authorizers":[]},
          "signatures":[],"authorizers":[]})"),
      RoundTrip<DriverInstanceAutoReload>(R"({"disable":true,"cronExpression":"0 0 * * * *"})"),
      RoundTrip<DriverInstanceConfig>(R"({"id":"s1","name":"m1","driverType":"modbus",
          "device":{"settings":{"a":1}},
          "tables":[{"id":"t1","device":{"driver":"modbus","groupId":"g","settings":{},
                     "tags":[{"id":"x"}],"commands":[],"events":[]},
                     "devices":[{"id":"r1","name":"P1","disable":false,"off":true,
                                 "device":{"driver":"","groupId":"","settings":{"ip":"1"},
                                           "tags":[],"commands":[],"events":[]}}]}]})"),
      RoundTrip<TableStruct>(R"({"id":"t1","device":{"driver":"d","groupId":"g",
          "settings":{},"tags":[],"commands":[{"name":"open"}],"events":[]}})"),
      RoundTrip<Log>(R"({"serialNo":"sn","status":"成功","time":1709634030000,"desc":"d"})"),
      RoundTrip<Log>(R"({"serialNo":"sn","status":"失败","desc":""})"),
      RoundTrip<DriverTableData>(R"({"table":"t1","id":"r1","data":{"v":1}})"),
      RoundTrip<Driver>(R"({"id":"s1","name":"m1"})"),
      RoundTrip<DriverInfo>(R"({"name":"Modbus","driverId":"modbus","driverType":"modbus",
          "description":"d","version":"2.0","localVersion":"1.0","url":"http://x/y"})"),
      RoundTrip<DriverInstallParam>(
          R"({"id":"modbus","projectId":"p1","url":"http://x","instanceId":"i1"})"),
      RoundTrip<InstallInfo>(R"({"id":"x","err":"boom",
          "download":{"progress":100,"url":"u"},
          "install":{"progress":50.5,"name":"n","err":"e"},
          "run":{"progress":0,"name":"n","outInfo":"o"}})"),
      RoundTrip<InstallInfo>(R"({"id":"x"})"),
      RoundTrip<ServiceInfo>(R"({"runEnv":"docker","services":[{"name":"a","state":"running"}]})"),
      RoundTrip<ErrorResult>(R"({"error":{"code":40001,"message":"bad"}})"),
      RoundTrip<IDResult>(R"({"id":"x"})"),
      RoundTrip<platform::UserSchema>(R"({"id":"u1","name":"Ann","phone":"1","roles":[1]})"),
      RoundTrip<platform::TableSchema>(R"({"id":"t1","title":"Pumps","schema":{"a":1}})"),
      RoundTrip<platform::EventDocument>(
          R"({"table":"t1","id":"r1","eventId":"e","time":1709634030000,"data":{"v":1}})"),
      RoundTrip<DriverInstanceSchema>(R"({"id":"i","name":"n","state":"running","url":"u",
          "user":{"id":"u1","name":"Ann"},"device":{"a":1}})"),
      RoundTrip<DriverInstructLogSchema>(R"({"id":"l","type":"t","serialNo":"s",
          "status":"成功","desc":"d","time":"2024-03-05T10:20:30Z"})"),
      RoundTrip<DriverInstructSchema>(R"({"id":"i","table":{"id":"t1","title":"P"},
          "tableData":[{"id":"r1","name":"P1"}],
          "tag":{"table":"t1","tableData":"r1","id":"tag","params":5},
          "logs":[{"id":"l","status":"成功"}],"time":"2024"})"),
      RoundTrip<DriverEventSchema>(R"({"id":"e","event":"alarm","table":{"id":"t1"},
          "tableData":{"id":"r1","name":"P1"},"data":[1],"time":"2024-03-05"})"),
  };
  for (const auto& c : cases) c();
}

TEST(RequestRecordTest, KeysAreWrittenEvenWhenEmpty) {
  EXPECT_EQ(json(Command{}), json::parse(R"({"table":"","tableData":"","name":"","retry":0,
      "params":null,"paramsScript":"","signatures":[],"authorizers":[]})"));
  EXPECT_EQ(json(DriverInstanceConfig{}),
            json::parse(R"({"id":"","name":"","driverType":"","device":null,"tables":[]})"));
  // Except the members marked optional.
  EXPECT_EQ(json(InstallInfo{}), json::parse(R"({"id":""})"));
  EXPECT_EQ(json(DownloadStage{}), json::parse(R"({"progress":0.0,"url":""})"));
  EXPECT_EQ(json(Log{}), json::parse(R"({"serialNo":"","status":"","desc":""})"));
}

// The bytes each form writes where its members are empty, by the rule of
// each member: omitted when empty, omitted only when null, or null when
// absent.
TEST(RequestRecordTest, EmptyMembersFollowTheirOwnRule) {
  DriverInstanceSchema instance;
  instance.device = json::object();
  instance.auto_reload = json::object({{"disable", false}});
  DriverInstructSchema instruct;
  instruct.table_data.emplace();
  instruct.command.emplace();
  DriverEventSchema event;
  event.table_data = json::object();
  event.data = json::object();
  DriverEventSchema null_data;
  null_data.data = nullptr;
  Log timed;
  timed.time = 0;
  struct Case {
    json encoded;
    const char* want;
  };
  const Case cases[] = {
      {DriverInstanceSchema{}, "{}"},
      {instance, R"({"autoReload":{"disable":false}})"},
      {DriverInstructSchema{}, R"({"table":null})"},
      {instruct,
       R"({"command":{"authorizers":[],"name":"","params":null,"paramsScript":"","retry":0,)"
       R"("signatures":[],"table":"","tableData":""},"table":null})"},
      {DriverInstructLogSchema{}, "{}"},
      {event, R"({"data":{}})"},
      {null_data, "{}"},
      {timed, R"({"desc":"","serialNo":"","status":"","time":0})"},
      {RunStage{}, R"({"name":"","outInfo":"","progress":0.0})"},
      {ServiceInfo{}, R"({"runEnv":"","services":[]})"},
      {ErrorResult{}, R"({"error":{"code":0,"message":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded.dump(), c.want);
}

TEST(RequestRecordTest, InMemoryFieldsAreNeverWritten) {
  DriverInstanceAutoReload a{true, "@daily", "reload"};
  EXPECT_EQ(json(a), json::parse(R"({"disable":true,"cronExpression":"@daily"})"));
  DriverInfo info;
  info.group_name = "g";
  EXPECT_FALSE(json(info).contains("groupName"));
  EXPECT_FALSE(json(info).contains("GroupName"));
}

TEST(RequestRecordTest, WrongMemberTypesFailAsRequestParsing) {
  struct Case {
    std::function<service::Status()> decode;
    const char* what;
  };
  auto status = [](auto result) -> service::Status {
    if (result.ok()) return service::Ok();
    return std::move(result).error();
  };
  const Case cases[] = {
      {[&] { return status(DecodeText<Command>(R"({"retry":"3"})")); }, "retry as text"},
      {[&] { return status(DecodeText<Command>(R"({"retry":2.5})")); }, "fractional retry"},
      {[&] { return status(DecodeText<Command>(R"({"retry":1e300})")); }, "retry beyond int64"},
      {[&] { return status(DecodeText<Command>(R"({"retry":-1e19})")); }, "retry below int64"},
      {[&] { return status(DecodeText<Command>(R"({"params":[1]})")); }, "params as array"},
      {[&] { return status(DecodeText<Command>(R"([])")); }, "array for a record"},
      {[&] { return status(DecodeText<Command>(R"({"name":)")); }, "syntax error"},
      {[&] { return status(DecodeText<DriverInstanceAutoReload>(R"({"disable":"false"})")); },
       "disable as text"},
      {[&] { return status(DecodeText<DriverInstanceAutoReload>(R"({"disable":null})")); },
       "disable as null"},
      {[&] { return status(DecodeText<DriverInstanceAutoReload>(R"({"cronExpression":5})")); },
       "cron as number"},
      {[&] { return status(DecodeText<DriverInstanceSchema>(R"({"device":[1]})")); },
       "device as array"},
      {[&] { return status(DecodeText<DriverInstanceSchema>(R"({"disable":"true"})")); },
       "disable as text"},
      {[&] { return status(DecodeText<DriverInstructSchema>(R"({"tableData":{"id":"r"}})")); },
       "tableData as object"},
      {[&] { return status(DecodeText<DriverInstructLogSchema>(R"({"time":5})")); },
       "time as number"},
  };
  for (const auto& c : cases) {
    auto st = c.decode();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().Code, 100020001) << c.what;
    EXPECT_EQ(st.error().StatusCode, 400) << c.what;
    EXPECT_FALSE(st.error().Message.empty()) << c.what;
  }
  // Absent and null members keep their defaults.
  auto cmd = DecodeText<Command>(R"({"retry":null,"name":null,"retry2":"x"})");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, Command{});
}

TEST(RequestRecordTest, ConfigDocumentKeepsItsMemberOrder) {
  DriverInstanceConfig c;
  c.id = "s1";
  c.name = "m<1>";
  c.driver_type = "modbus";
  c.device = json{{"b", 1}, {"a", 2}};
  TableSchema t;
  t.id = "t1";
  t.device.driver = "modbus";
  t.devices.push_back(TableDataSchema{"r1", "P1", {}, false, true});
  c.tables.push_back(t);
  EXPECT_EQ(ConfigDocumentText(c),
            R"({"id":"s1","name":"m\u003c1\u003e","driverType":"modbus","device":{"a":2,"b":1},)"
            R"("tables":[{"id":"t1","device":{"driver":"modbus","groupId":"","settings":{},)"
            R"("tags":[],"commands":[],"events":[]},"devices":[{"id":"r1","name":"P1",)"
            R"("device":{"driver":"","groupId":"","settings":{},"tags":[],"commands":[],)"
            R"("events":[]},"disable":false,"off":true}]}]})");
  // The document decodes back to the same record.
  auto back = DecodeText<DriverInstanceConfig>(ConfigDocumentText(c));
  ASSERT_TRUE(back.ok()) << back.error().Error();
  EXPECT_EQ(*back, c);
}

TEST(RequestRecordTest, CatalogueEntriesUseCapitalisedNames) {
  auto info = DriverInfoFromCatalogue(json::parse(R"({"Name":"Modbus","DriverId":"modbus",
      "DriverType":"modbus","Description":"d","Version":"2","LocalVersion":"1",
      "Url":"http://x","GroupName":"PLC"})"));
  ASSERT_TRUE(info.ok()) << info.error().Error();
  EXPECT_EQ(info->name, "Modbus");
  EXPECT_EQ(info->driver_id, "modbus");
  EXPECT_EQ(info->local_version, "1");
  EXPECT_EQ(info->url, "http://x");
  EXPECT_EQ(info->group_name, "PLC");
  EXPECT_FALSE(DriverInfoFromCatalogue(json::parse(R"({"Name":5})")).ok());
}

}  // namespace
}  // namespace internal::entity
