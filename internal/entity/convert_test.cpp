/*
 * Checks the conversions of driver instances, instructions, instruction logs and events between
 * API form and stored record. Round-trip tests decode JSON text into a form, turn it into a
 * record, look at the stored columns and convert back. Failure tests spoil one value at a time and
 * check status, code and field through ExpectError. Suites built on ZoneTest run once per entry of
 * kZones, because times are stored without an offset and written back with the local one.
 */
#include "internal/entity/convert.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/entity/decode.h"
#include "internal/entity/tz_fixture.h"

namespace internal::entity {
namespace {

using nlohmann::json;

// A failed decode is reported but does not stop the test: the caller goes on with an empty T,
// since gtest's fatal ASSERT macros need a function returning void.
template <class T>
T MustDecode(const char* text) {
  auto v = DecodeText<T>(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().Error());
  return v.ok() ? *v : T{};
}

// A null message skips the text check, while an empty one demands that the error has no text, as
// the unknown dataType test does.
void ExpectError(const service::ResponseError& e, int code, const char* field,
                 const char* message = nullptr) {
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Code, code);
  EXPECT_EQ(e.Field, field);
  if (message) {
    EXPECT_EQ(e.Message, message);
  }
}

// ---- driver instances ----

class InstanceConvertTest : public ZoneTest {};

TEST_P(InstanceConvertTest, FormRoundTripsThroughTheRecord) {
  // The expected offset is Z for UTC0 and +08:00 for any other parameter, so a zone with another
  // offset in kZones would need its own text here.
  const bool utc = std::string(GetParam()) == "UTC0";
  const std::string form_text = std::string(R"({
    "id": "65e6f1ce0123456789abcdef", "name": "m1", "groupId": "g1", "driverType": "modbus",
    "runMode": "one", "user": {"id": "u1"}, "disable": true, "isDriverTemplate": true,
    "device": {"settings": {"ip": "10.0.0.1", "note": "a<b"}}, "template": {"t": [1, 2]},
    "autoReload": {"disable": false, "cronExpression": "0 0 * * * *"},
    "distributed": "all", "createTime": ")") +
                                (utc ? "2024-03-05T10:20:30Z" : "2024-03-05T10:20:30+08:00") +
                                "\"}";
  auto form = MustDecode<DriverInstanceSchema>(form_text.c_str());
  auto record = ToDriverInstance(form);
  ASSERT_TRUE(record.ok()) << record.error().Error();
  EXPECT_EQ(record->user_id, std::optional<std::string>("u1"));
  // Documents are stored compact, with the less-than sign escaped inside strings; the comparison
  // with form_text below shows that the plain character comes back.
  EXPECT_EQ(record->device,
            std::optional<std::string>(R"({"settings":{"ip":"10.0.0.1","note":"a\u003cb"}})"));
  // The column holds the clock reading without an offset, so both texts above give the same value;
  // the offset is added on the way back.
  EXPECT_EQ(ToRow(*record)["createTime"], "2024-03-05 10:20:30");

  auto back = ToDriverInstanceSchema(*record);
  ASSERT_TRUE(back.ok()) << back.error().Error();
  EXPECT_EQ(json(*back), json::parse(form_text));
}

// Booleans missing from the form become a present false in the record, not an unset optional,
// while the user id, device and time stay unset.
TEST_P(InstanceConvertTest, AbsentBooleansAreStoredAsFalse) {
  auto record = ToDriverInstance(MustDecode<DriverInstanceSchema>(R"({"name": "m1"})"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->disable, std::optional<bool>(false));
  EXPECT_EQ(record->is_driver_template, std::optional<bool>(false));
  EXPECT_FALSE(record->user_id.has_value());
  EXPECT_FALSE(record->device.has_value());
  EXPECT_FALSE(record->create_time.has_value());
  EXPECT_EQ(ToRow(*record)["disable"], false);
}

TEST_P(InstanceConvertTest, FailuresCarryTheFieldAndCode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* field;
    DriverInstanceSchema form;
  };
  // Each case spoils one field and leaves the others absent, so the reported field can only come
  // from that one. JSON has no NaN or infinity, so the three documents cannot be encoded.
  std::vector<Case> cases(4);
  cases[0] = {"device", {}};
  cases[0].form.device = json{{"x", nan}};
  cases[1] = {"template", {}};
  cases[1].form.template_config = json{{"x", {1.0, std::numeric_limits<double>::infinity()}}};
  cases[2] = {"createTime", {}};
  cases[2].form.create_time = "2024-03-05T10:20:30.1";
  cases[3] = {"autoReload", {}};
  cases[3].form.auto_reload = json{{"x", -nan}};
  for (const auto& c : cases) {
    auto r = ToDriverInstance(c.form);
    ASSERT_FALSE(r.ok()) << c.field;
    ExpectError(r.error(), 130030018, c.field);
    EXPECT_NE(r.error().ERR, nullptr) << c.field;  // the underlying error is kept
  }

  for (const char* field : {"device", "template", "autoReload"}) {
    DriverInstance record;
    // The std::string on one side makes these comparisons look at the text; two plain char
    // pointers would be compared by address.
    std::optional<std::string>* doc = field == std::string("device")     ? &record.device
                                      : field == std::string("template") ? &record.template_config
                                                                         : &record.auto_reload;
    *doc = "{not json";
    auto f = ToDriverInstanceSchema(record);
    ASSERT_FALSE(f.ok()) << field;
    ExpectError(f.error(), 130030018, field);
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, InstanceConvertTest, ::testing::ValuesIn(kZones));

// ---- instructions ----

class InstructConvertTest : public ZoneTest {};

TEST_P(InstructConvertTest, FormRoundTripsThroughTheRecord) {
  auto form = MustDecode<DriverInstructSchema>(R"({
    "id": "i1", "user": {"id": "u1", "name": "Ann"}, "table": {"id": "t1", "title": "Pumps"},
    "tableData": [{"id": "r1", "name": "P1"}, {"id": "r2"}],
    "command": {"table": "t1", "tableData": "r1", "name": "open", "retry": 2,
                "params": {"v": 1.5}, "paramsScript": "", "signatures": [], "authorizers": []},
    "time": "2024-03-05 10:20:30"})");
  auto record = ToDriverInstruct(form);
  ASSERT_TRUE(record.ok()) << record.error().Error();
  EXPECT_EQ(record->user, "u1");
  EXPECT_EQ(record->table, "t1");
  // Only the ids are kept, as a JSON array of texts: two row objects become ["r1","r2"] and come
  // back as objects with just an id. So the trip back is compared piece by piece, not with the
  // whole form.
  EXPECT_EQ(record->table_data, std::optional<std::string>(R"(["r1","r2"])"));
  EXPECT_FALSE(record->tag.has_value());

  auto back = ToDriverInstructSchema(&*record);
  ASSERT_TRUE(back.ok()) << back.error().Error();
  // The record keeps ids only; names come back from the platform later.
  EXPECT_EQ(json(back->user.value()), (json{{"id", "u1"}}));
  EXPECT_EQ(json(back->table.value()), (json{{"id", "t1"}}));
  EXPECT_EQ(json(*back->table_data), (json{{{"id", "r1"}}, {{"id", "r2"}}}));
  EXPECT_EQ(back->command, form.command);
  // Converting the reduced form again gives an equal record, so reading this record and writing it
  // back changes nothing.
  EXPECT_EQ(ToDriverInstruct(*back).value(), *record);
}

TEST_P(InstructConvertTest, TableDataElementsNeedTextIds) {
  // In turn: a numeric id, no id, a bare text instead of an object, and a null id after a good
  // element, which shows that later elements are checked too.
  const char* bad[] = {R"([{"id": 5}])", R"([{"name": "x"}])", R"(["r1"])",
                       R"([{"id": "r1"}, {"id": null}])"};
  for (const char* td : bad) {
    DriverInstructSchema form;
    form.table_data = json::parse(td).get<std::vector<json>>();
    auto r = ToDriverInstruct(form);
    ASSERT_FALSE(r.ok()) << td;
    ExpectError(r.error(), 130040011, "tableData", "字段不存在或非字符串格式");
  }
}

// An empty list and an absent one are kept apart: the first is stored as the text [] and read back
// as a present, empty list, the second leaves the column unset.
TEST_P(InstructConvertTest, EmptyTableDataIsKept) {
  auto r = ToDriverInstruct(MustDecode<DriverInstructSchema>(R"({"tableData": []})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->table_data, std::optional<std::string>("[]"));
  auto f = ToDriverInstructSchema(&*r);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->table_data.has_value());
  EXPECT_TRUE(f->table_data->empty());
  // Absent stays absent; the table key is written as null.
  auto none = ToDriverInstruct(DriverInstructSchema{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->table_data.has_value());
  EXPECT_EQ(json(ToDriverInstructSchema(&*none).value()), (json{{"table", nullptr}}));
}

TEST_P(InstructConvertTest, FailuresCarryTheFieldAndCode) {
  DriverInstructSchema bad_time;
  bad_time.time = "2024-03-05T10:20:30.1";
  auto r = ToDriverInstruct(bad_time);
  ASSERT_FALSE(r.ok());
  ExpectError(r.error(), 130040010, "time");

  DriverInstructSchema bad_params;
  // The NaN sits in params, but the error names command, the field whose document cannot be
  // encoded.
  bad_params.command = Command{};
  bad_params.command->params = json{{"v", std::nan("")}};
  r = ToDriverInstruct(bad_params);
  ASSERT_FALSE(r.ok());
  ExpectError(r.error(), 130040010, "command");

  auto empty = ToDriverInstructSchema(nullptr);
  ASSERT_FALSE(empty.ok());
  ExpectError(empty.error(), 130040012, "", "数据为空");

  struct Case {
    const char* field;
    DriverInstruct record;
  };
  // The columns hold an array as command, an unclosed object as tag, a number in the id list, and
  // an object in place of that list. Bad stored tableData gets 130040010, while bad tableData in a
  // form gets 130040011.
  std::vector<Case> cases(4);
  cases[0].field = "command";
  cases[0].record.command = "[1]";
  cases[1].field = "tag";
  cases[1].record.tag = "{";
  cases[2].field = "tableData";
  cases[2].record.table_data = R"([5])";
  cases[3].field = "tableData";
  cases[3].record.table_data = R"({"id": "r1"})";
  for (const auto& c : cases) {
    auto f = ToDriverInstructSchema(&c.record);
    ASSERT_FALSE(f.ok()) << c.field;
    ExpectError(f.error(), 130040010, c.field);
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, InstructConvertTest, ::testing::ValuesIn(kZones));

// ---- instruction logs ----

TEST(InstructLogConvertTest, UnreadableTimeIsLeftUnset) {
  // POSIX zone strings count hours west of Greenwich, so CST-8 is eight hours ahead of UTC and is
  // written as +08:00.
  ScopedTZ tz("CST-8");
  DriverInstructLogSchema form{"l1", "驱动管理", "sn", "成功", "desc", "not a time"};
  DriverInstructLog r = ToDriverInstructLog(form);
  EXPECT_FALSE(r.time.has_value());
  EXPECT_EQ(r.serial_no, "sn");
  // The offset in the text does not shift the time: 10:20:30+00:00 comes back as 10:20:30+08:00,
  // the same clock reading with the local offset.
  form.time = "2024-03-05T10:20:30+00:00";
  r = ToDriverInstructLog(form);
  ASSERT_TRUE(r.time.has_value());
  EXPECT_EQ(ToDriverInstructLogSchema(&r).time, "2024-03-05T10:20:30+08:00");
  EXPECT_EQ(json(ToDriverInstructLogSchema(nullptr)), json::object());
}

// ---- events ----

class EventConvertTest : public ZoneTest {};

TEST_P(EventConvertTest, PayloadTypeChoosesDataAndDataType) {
  struct Case {
    const char* payload;  // JSON text, or nullptr for no data
    std::optional<std::string> data;
    std::optional<std::string> data_type;
  };
  // Numbers, whole or not, are stored as float64 with six decimals, so 5 becomes 5.000000 and
  // 0.0000001 becomes 0.000000. Texts are stored without quotes. An empty text, a JSON null and no
  // data all leave both columns unset.
  const Case cases[] = {
      {"2.5", "2.500000", "float64"},
      {"0.0000001", "0.000000", "float64"},
      {"0.0", "0.000000", "float64"},
      {"5", "5.000000", "float64"},
      {"-1e3", "-1000.000000", "float64"},
      {"true", "true", "bool"},
      {"false", "false", "bool"},
      {R"("open")", "open", "string"},
      {R"("")", std::nullopt, std::nullopt},
      {"[1, \"a<\"]", R"([1,"a\u003c"])", "array"},
      {R"({"b": 1, "a": 2})", R"({"a":2,"b":1})", "object"},
      {"null", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DriverEventSchema form;
    form.event = "alarm";
    if (c.payload) form.data = json::parse(c.payload);
    auto r = ToDriverEvent(form);
    ASSERT_TRUE(r.ok()) << (c.payload ? c.payload : "none");
    EXPECT_EQ(r->data, c.data) << (c.payload ? c.payload : "none");
    EXPECT_EQ(r->data_type, c.data_type) << (c.payload ? c.payload : "none");
  }
}

TEST_P(EventConvertTest, StoredDataDecodesByDataType) {
  struct Case {
    const char* data_type;
    const char* data;
    json want;  // null: decoding fails with 130020010
  };
  // The stored type decides how the text is read. A float32 goes through a float, so 0.1 comes
  // back as about 0.100000001. An int takes no fraction, a bool takes short spellings such as T
  // and 1 but no trailing space, and an array or object must hold JSON of just that kind. An empty
  // text is a valid string but not a valid float64.
  const Case cases[] = {
      {"float64", "2.500000", 2.5},
      {"float64", "0.000000", 0.0},
      {"float64", "+1.5", 1.5},
      {"float64", "abc", nullptr},
      {"float64", "", nullptr},
      {"float32", "2.500000", 2.5},
      {"float32", "0.1", static_cast<double>(0.1f)},
      {"int", "42", 42},
      {"int", "-7", -7},
      {"int", "4.2", nullptr},
      {"bool", "true", true},
      {"bool", "T", true},
      {"bool", "1", true},
      {"bool", "False", false},
      {"bool", "0", false},
      {"bool", "yes", nullptr},
      {"bool", "TRUE ", nullptr},
      {"string", "", ""},
      {"string", "x<y", "x<y"},
      {"array", "[1,\"a\"]", json::array({1, "a"})},
      {"array", "{\"a\":1}", nullptr},
      {"array", "[1,", nullptr},
      {"object", "{\"a\":[1]}", json{{"a", {1}}}},
      {"object", "[]", nullptr},
  };
  for (const auto& c : cases) {
    DriverEvent record;
    record.data = c.data;
    record.data_type = c.data_type;
    auto f = ToDriverEventSchema(&record);
    // Null can mark a failure because no case expects a null value from a successful decode.
    if (c.want.is_null()) {
      ASSERT_FALSE(f.ok()) << c.data_type << " " << c.data;
      ExpectError(f.error(), 130020010, "tableData");
      continue;
    }
    ASSERT_TRUE(f.ok()) << c.data_type << " " << c.data << ": " << f.error().Error();
    EXPECT_EQ(f->data, std::optional<json>(c.want)) << c.data_type << " " << c.data;
  }
}

// An unknown type has its own code with neither text nor underlying error, which sets it apart
// from a known type whose data cannot be read.
TEST_P(EventConvertTest, UnknownDataTypeFailsWithoutMessage) {
  DriverEvent record;
  record.data = "1";
  record.data_type = "complex";
  auto f = ToDriverEventSchema(&record);
  ASSERT_FALSE(f.ok());
  ExpectError(f.error(), 130020012, "tableData", "");
  EXPECT_EQ(f.error().ERR, nullptr);
  // Only one of the two columns: nothing is decoded, no error.
  record.data.reset();
  f = ToDriverEventSchema(&record);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->data.has_value());
}

TEST_P(EventConvertTest, FormRoundTripsThroughTheRecord) {
  const bool utc = std::string(GetParam()) == "UTC0";
  const std::string time = utc ? "2024-03-05T10:20:30Z" : "2024-03-05T10:20:30+08:00";
  auto form = MustDecode<DriverEventSchema>(
      (R"({"id": "e1", "event": "alarm", "table": {"id": "t1"}, "tableData": {"id": "r1"},
          "data": 2.5, "time": ")" +
       time + "\"}")
          .c_str());
  auto r = ToDriverEvent(form);
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r->table, "t1");
  EXPECT_EQ(r->table_data, "r1");
  EXPECT_EQ(ToRow(*r)["time"], "2024-03-05 10:20:30");
  auto back = ToDriverEventSchema(&*r);
  ASSERT_TRUE(back.ok());
  // This form has no names or titles to lose, so it must come back whole, including the 2.5 that
  // passed through the text 2.500000.
  EXPECT_EQ(json(*back), json(form));

  auto empty = ToDriverEventSchema(nullptr);
  ASSERT_FALSE(empty.ok());
  ExpectError(empty.error(), 130020008, "", "数据为空");
}

TEST_P(EventConvertTest, FailuresCarryTheFieldAndCode) {
  // An event's tableData is a single object, so an array, even an empty one, fails like an object
  // without a text id.
  for (const char* td : {R"({"id": 5})", R"({"name": "x"})", R"("r1")", "[]"}) {
    DriverEventSchema form;
    form.table_data = json::parse(td);
    auto r = ToDriverEvent(form);
    ASSERT_FALSE(r.ok()) << td;
    ExpectError(r.error(), 130020011, "tableData", "参数中id不存在或非字符串格式");
  }
  DriverEventSchema form;
  form.time = "2024-03-05T10:20:30.1";
  auto r = ToDriverEvent(form);
  ASSERT_FALSE(r.ok());
  ExpectError(r.error(), 130020010, "time");

  // A table without an id leaves the column empty.
  DriverEventSchema no_id;
  // This differs from tableData above, where a missing id is an error.
  no_id.table = platform::TableSchema{};
  no_id.table->title = "Pumps";
  r = ToDriverEvent(no_id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->table, "");
}

INSTANTIATE_TEST_SUITE_P(Zones, EventConvertTest, ::testing::ValuesIn(kZones));

}  // namespace
}  // namespace internal::entity
