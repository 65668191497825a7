/*
 * Pins how the entity records travel between JSON text and C++ values: which keys are written,
 * which inputs are refused and with which error. Most tests build a table of cases and run one
 * check over it, so a new rule usually means one more row. The direct paths, ConfigDocumentText
 * for writing and DecodeTableList for reading, are compared with helpers here that go through a
 * whole JSON tree, and the two must agree in bytes, values and errors. A few fixed expectations
 * stand beside those comparisons, so that both sides cannot drift together unnoticed.
 */
#include "internal/entity/requests.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/entity/decode.h"
#include "internal/entity/schemas.h"
#include "service/json/json.h"

namespace internal::entity {
namespace {

using nlohmann::json;

// Decodes `text` as T and encodes it again; the result must equal the input.
template <class T>
std::function<void()> RoundTrip(const char* text) {
  // Only the pointer is captured, so `text` must outlive the returned function; the string
  // literals passed below do.
  return [text] {
    json in = json::parse(text);
    auto v = Decode<T>(in);
    // A failed ASSERT returns from this lambda alone, so the remaining cases still run, and `*v`
    // is never read from a failed result.
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().Error();
    // Compares JSON values, not text: key order and white space do not count, and an integer
    // equals the same number as a float, so "progress":100 matches a member written as 100.0.
    EXPECT_EQ(json(*v), in) << text;
  };
}

// Each text has to hold every key its record writes, even the empty ones, because an extra key in
// the output breaks the equality. Log and InstallInfo appear twice, with and without their
// optional members, to cover both forms.
TEST(RequestRecordTest, EveryRecordRoundTripsThroughJSON) {
  // std::function hides the record type, which lets cases for different records share one array.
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
  // Command leaves out no key: unset params come out as null and empty lists as [], so a reader
  // can count on all eight keys.
  EXPECT_EQ(json(Command{}), json::parse(R"({"table":"","tableData":"","name":"","retry":0,
      "params":null,"paramsScript":"","signatures":[],"authorizers":[]})"));
  EXPECT_EQ(json(DriverInstanceConfig{}),
            json::parse(R"({"id":"","name":"","driverType":"","device":null,"tables":[]})"));
  // Except the members marked optional.
  EXPECT_EQ(json(InstallInfo{}), json::parse(R"({"id":""})"));
  EXPECT_EQ(json(DownloadStage{}), json::parse(R"({"progress":0.0,"url":""})"));
  // Only "time" is missing from a default Log, while the equally empty "desc" is written as "".
  EXPECT_EQ(json(Log{}), json::parse(R"({"serialNo":"","status":"","desc":""})"));
}

// The bytes each form writes where its members are empty, by the rule of
// each member: omitted when empty, omitted only when null, or null when
// absent.
TEST(RequestRecordTest, EmptyMembersFollowTheirOwnRule) {
  // An object that is present but empty counts as empty, so "device" is dropped. "autoReload"
  // holds one member and stays, even though that member is false.
  DriverInstanceSchema instance;
  instance.device = json::object();
  instance.auto_reload = json::object({{"disable", false}});
  DriverInstructSchema instruct;
  // emplace() makes the list present with no items, and the key is still left out. The command
  // made the same way is written in full, because a present record does not count as empty when
  // all its members are.
  instruct.table_data.emplace();
  instruct.command.emplace();
  DriverEventSchema event;
  // The same {} goes into two members with different rules: "tableData" disappears and "data" is
  // kept as a payload.
  event.table_data = json::object();
  event.data = json::object();
  DriverEventSchema null_data;
  // Stores a JSON null inside the optional, unlike std::nullopt, which would clear it. Both end up
  // without a "data" key.
  null_data.data = nullptr;
  Log timed;
  // A time that was set is written even when it is 0; only an unset one is left out, as the
  // default Log above shows.
  timed.time = 0;
  struct Case {
    json encoded;
    const char* want;
  };
  // These are compared as dumped text, and nlohmann::json keeps object keys sorted, so each
  // expected string lists its keys alphabetically: "desc", "serialNo", "status", "time" for a Log,
  // whatever the order in the struct.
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
  // Filled by position; the third value, "reload", has no JSON key and must not show up in the
  // output.
  DriverInstanceAutoReload a{true, "@daily", "reload"};
  EXPECT_EQ(json(a), json::parse(R"({"disable":true,"cronExpression":"@daily"})"));
  DriverInfo info;
  info.group_name = "g";
  // Both spellings are checked because the catalogue reader at the end of these tests fills this
  // member from "GroupName", and neither form may leak into what is written.
  EXPECT_FALSE(json(info).contains("groupName"));
  EXPECT_FALSE(json(info).contains("GroupName"));
}

TEST(RequestRecordTest, WrongMemberTypesFailAsRequestParsing) {
  struct Case {
    std::function<service::Status()> decode;
    const char* what;
  };
  // Brings results of different record types down to one Status, so that one table can hold them
  // all. The result is taken by value, which allows its error to be moved out.
  auto status = [](auto result) -> service::Status {
    if (result.ok()) return service::Ok();
    return std::move(result).error();
  };
  // The numeric rows mark the limits of "retry": 2.5 has no integer value, and 1e300 and -1e19 lie
  // outside int64, whose lowest value is about -9.22e18. They must be refused rather than rounded
  // or wrapped. Broken syntax is expected to give the same code and status as a wrong type.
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
    // The code and the status are spelled out as numbers, so changing either one in the decoder
    // shows up here. The message is only required to be non-empty, which leaves its wording free.
    EXPECT_EQ(st.error().Code, 100020001) << c.what;
    EXPECT_EQ(st.error().StatusCode, 400) << c.what;
    EXPECT_FALSE(st.error().Message.empty()) << c.what;
  }
  // Absent and null members keep their defaults.
  auto cmd = DecodeText<Command>(R"({"retry":null,"name":null,"retry2":"x"})");
  // An unknown key such as "retry2" is ignored whatever its type. Null is harmless for these
  // Command members, but not for every record: a null "disable" in DriverInstanceAutoReload is
  // among the refused rows above.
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
  // Filled by position as id, name, device, disable, off, so this record is enabled but off.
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

// The configuration document as it was written before the direct writer:
// an ordered tree, then its text.
std::string TreeDocumentText(const DriverInstanceConfig& c) {
  // Serves as the reference for ConfigDocumentText: slower to build but simple, since the order
  // lives in the tree and the escaping in one shared function.
  return service::ToJSONKeepingOrder(ToOrderedJSON(c));
}

// Runs both writers over the same records and requires identical bytes. The records are chosen for
// places where two writers could differ: separators, number formats, escapes, nulls and invalid
// UTF-8.
TEST(RequestRecordTest, ConfigDocumentTextMatchesTheOrderedTree) {
  auto device = [](json settings, std::vector<json> tags) {
    DeviceSchema d;
    d.driver = "modbus";
    d.group_id = "g<1>";
    d.settings = std::move(settings);
    d.tags = std::move(tags);
    d.commands = {json{{"name", "start"}, {"form", json::array()}}};
    // List items need not be objects; null, a number and a string have to pass through as they
    // are.
    d.events = {nullptr, json(1.5), json("x")};
    return d;
  };
  DriverInstanceConfig empty;
  DriverInstanceConfig no_tables;
  no_tables.id = "s1";
  no_tables.name = "泵站 \"北\" \\ 1";
  no_tables.driver_type = "modbus";
  // Mixes a null member, nested objects and an array of integers and floats, with 1e300 to
  // exercise exponent formatting.
  no_tables.device = json{{"z", nullptr}, {"a", {{"deep", {1, -2, 3.25, 1e300}}}}};
  DriverInstanceConfig full = no_tables;
  // Leaves the device absent, while `odd` below holds a device that is present with a JSON null.
  // Both states are covered.
  full.device.reset();
  for (int t = 0; t < 3; ++t) {
    TableSchema table;
    table.id = "t" + std::to_string(t);
    // 18446744073709551615 is the largest unsigned 64-bit value and does not fit a signed one, so
    // a writer that treated all integers as signed would print it wrongly.
    table.device = device({{"port", 502}, {"big", 18446744073709551615ULL}, {"neg", -7}},
                          {json{{"id", "speed"}, {"addr", "4000\u00b1"}}, json::array()});
    for (int d = 0; d < 4; ++d) {
      TableDataSchema rec;
      rec.id = table.id + "-" + std::to_string(d);
      rec.name = d % 2 ? "设备 <" + std::to_string(d) + ">" : "dev & co";
      // Floats must be printed with the same digits by both writers: for d = 3 the product is
      // 0.30000000000000004, not 0.3.
      rec.device.settings = {{"slave", d}, {"ratio", 0.1 * d}};
      // Device 1 is disabled, device 2 is off and the others are neither, so swapping the two
      // flags would change the text.
      rec.disable = d == 1;
      rec.off = d == 2;
      table.devices.push_back(std::move(rec));
    }
    full.tables.push_back(std::move(table));
  }
  DriverInstanceConfig odd;
  // The length covers three letters and four control characters: 0x01, 0x1f, tab and newline.
  odd.id = std::string("ctl\x01\x1f\t\n", 7);
  // The last two bytes begin a three-byte character that never ends, so the writer meets the end
  // of the string in the middle of a sequence.
  odd.name = "bad \xff\xfe utf-8 \xe6\xb3";  // invalid bytes are replaced
  odd.driver_type = "emoji \xf0\x9f\x98\x80 \u2028";
  odd.device = json(nullptr);
  TableSchema odd_table;
  odd_table.device.settings = nullptr;
  // Puts the same troubles inside free-form JSON, and in keys as well as values: a cut-off
  // two-byte character, a cut-off key, and a key with angle brackets.
  odd_table.device.tags = {json(std::string("k\xc3", 2)), json{{"\xe2\x80", "v"}, {"<k>", "&"}}};
  odd.tables.push_back(odd_table);
  odd.tables.push_back(TableSchema{});

  struct Case {
    const char* what;
    const DriverInstanceConfig* doc;
  } cases[] = {{"empty record", &empty},
               {"no tables, nested device", &no_tables},
               {"tables with devices", &full},
               {"control characters, invalid UTF-8, null members", &odd}};
  for (const auto& c : cases) {
    const std::string direct = ConfigDocumentText(*c.doc);
    EXPECT_EQ(direct, TreeDocumentText(*c.doc)) << c.what;
    // Agreement alone would not notice both writers forgetting to escape, so the raw character is
    // looked for separately.
    EXPECT_EQ(direct.find('<'), std::string::npos) << c.what;
  }
  EXPECT_EQ(ConfigDocumentText(empty),
            R"({"id":"","name":"","driverType":"","device":null,"tables":[]})");
}

// A view names a range of tables held elsewhere, and its text must equal that of a record that
// owns copies of the same tables.
TEST(RequestRecordTest, ConfigDocumentViewWritesItsShareAsACopyWould) {
  std::vector<TableSchema> tables;
  // Table t gets t devices, so the shares include a table without devices (t0) as well as one with
  // four (t4).
  for (int t = 0; t < 5; ++t) {
    TableSchema table;
    table.id = "t" + std::to_string(t);
    table.device.driver = "modbus";
    table.device.settings = {{"port", 502 + t}};
    table.device.tags = {json{{"id", "speed"}, {"address", "4000" + std::to_string(t)}}};
    for (int d = 0; d < t; ++d) {
      TableDataSchema rec;
      rec.id = table.id + "-" + std::to_string(d);
      rec.name = d % 2 ? "泵 <" + std::to_string(d) + ">" : "dev";
      rec.device.settings = {{"slave", d}};
      rec.off = d == 1;
      table.devices.push_back(std::move(rec));
    }
    tables.push_back(std::move(table));
  }
  const json device = {{"host", "10.0.0.1"}, {"a&b", {1, 2}}};
  // `from` and `count` select the share: 1 and 3 give t1 to t3, and 2 and 0 give an empty list in
  // the middle of the vector.
  struct Case {
    const char* what;
    size_t from, count;
    bool with_device;
  } cases[] = {{"every table", 0, 5, true},
               {"a share in the middle", 1, 3, false},
               {"the last table alone", 4, 1, true},
               {"no table", 2, 0, false}};
  for (const auto& c : cases) {
    DriverInstanceConfig copy;
    copy.id = "64f000000000000000000001";
    copy.name = "inst \"1\"";
    copy.driver_type = "modbus";
    if (c.with_device) copy.device = device;
    copy.tables.assign(tables.begin() + static_cast<ptrdiff_t>(c.from),
                       tables.begin() + static_cast<ptrdiff_t>(c.from + c.count));
    ConfigDocumentView view;
    view.id = copy.id;
    view.name = copy.name;
    view.driver_type = copy.driver_type;
    // A null pointer stands for no device and must be written just as the record's absent device
    // is.
    view.device = c.with_device ? &device : nullptr;
    // The span points into `tables` and copies nothing, so the vector must neither change nor go
    // away while the view is in use.
    view.tables = std::span<const TableSchema>(tables).subspan(c.from, c.count);
    const std::string text = ConfigDocumentText(view);
    EXPECT_EQ(text, ConfigDocumentText(copy)) << c.what;
    // And it reads back as the copy.
    auto back = DecodeText<DriverInstanceConfig>(text);
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error().Error();
    EXPECT_EQ(*back, copy) << c.what;
  }
}

// The answer read as before: the whole text parsed into a tree, then each
// item decoded.
service::Result<std::vector<TableSchema>> TreeTableList(std::string_view text,
                                                        const UndecodableText& undecodable) {
  json answer;
  // Parsing the whole text comes first, so a syntax error anywhere wins over a wrong type in an
  // earlier item.
  if (std::string why; !service::ParseJSON(text, &answer, &why)) return undecodable(why);
  // Null passes this check and then yields no items in the loop, so the answer "null" becomes an
  // empty list, not an error.
  if (!answer.is_null() && !answer.is_array()) {
    return service::InternalError("json: cannot read " + std::string(answer.type_name()) +
                                  " into a list of tables");
  }
  std::vector<TableSchema> tables;
  for (const auto& item : answer) {
    auto decoded = Decode<TableSchema>(item);
    // Stops at the first item that fails, and its error becomes the error of the whole list.
    if (!decoded.ok()) return std::move(decoded).error();
    tables.push_back(std::move(*decoded));
  }
  return tables;
}

// Nests `depth` arrays: [[...]].
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestRecordTest, TableListReadsAsTheParsedTree) {
  // The code 7 marks errors made by the caller's function, which tells them apart from the default
  // used when no maker is given.
  const UndecodableText undecodable = [](const std::string& why) {
    return service::New400Response(7, "not JSON: %s", why);
  };
  // Items nested to the reader's bound: the list, the table, its device and
  // settings take four levels.
  const std::string at_bound =
      R"([{"device":{"settings":{"a":)" + Nested(service::kMaxJSONDepth - 4) + "}}}]";
  // One array deeper than at_bound: four levels plus kMaxJSONDepth - 3 makes kMaxJSONDepth + 1,
  // which must be refused.
  const std::string past_bound =
      R"([{"device":{"settings":{"a":)" + Nested(service::kMaxJSONDepth - 3) + "}}}]";
  std::string many = "[";
  // Builds 40 tables of five devices each, with only device 3 disabled. std::to_string gives "f"
  // six decimals, so table 1 holds 0.500000, a float even where the value is whole.
  for (int t = 0; t < 40; ++t) {
    if (t > 0) many += ',';
    many += R"({"id":"t)" + std::to_string(t) + R"(","device":{"driver":"modbus","groupId":"g",)" +
            R"("settings":{"port":502,"f":)" + std::to_string(t * 0.5) +
            R"(},"tags":[{"id":"a"}]},)" + R"("devices":[)";
    for (int d = 0; d < 5; ++d) {
      if (d > 0) many += ',';
      many += R"({"id":"r)" + std::to_string(d) + R"(","name":"设备","device":{"settings":)" +
              R"({"slave":)" + std::to_string(d) + R"(}},"disable":)" +
              (d == 3 ? "true" : "false") + "}";
    }
    many += "]}";
  }
  many += "]";

  // `ok` is stated for each row, so the two readers cannot be wrong together. The repeated-key
  // rows are the subtle ones: with "device":{"driver":5} followed by "device":{"driver":"x"}, the
  // tree keeps only the last value, so the direct reader may not fail on the 5. A later object
  // also replaces the earlier one whole: after "device":{"events":[4]}, the driver and tags read
  // before must be back at their defaults.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      // Lists that decode.
      {"null", true},
      {" [ ] ", true},
      {many, true},
      {R"([{"id":"t1","device":{"driver":"modbus","groupId":"g1","settings":{"port":502,"x":1.5,
          "big":18446744073709551615,"neg":-3,"deep":[{"a":[null,true]}]},"tags":[{"id":"a"}],
          "commands":[],"events":[null,1,"x",[],{}]},"devices":[{"id":"r1","name":"泵 \u6cf5\n",
          "device":{"settings":{"slave":1}},"disable":false,"off":true}]}])",
       true},
      {R"([{"id":"t1","extra":{"a":[1,{"b":[2]}]},"device":{"other":[[{}]],"driver":"m"},
          "devices":[{"id":"r","more":[{"x":{}}]}]}])",
       true},
      {R"([{"i\u0064":"t1"},{}])", true},
      // A repeated key counts with its last value, null included.
      {R"([{"id":5,"id":"t1"}])", true},
      {R"([{"id":"t1","id":null}])", true},
      {R"([{"device":{"driver":5},"device":{"driver":"x"}}])", true},
      {R"([{"devices":[1],"devices":[{"id":"a"}]}])", true},
      {R"([{"device":{"settings":{"a":1},"settings":{"b":{"c":2}}}}])", true},
      {R"([{"device":{"settings":{"a":1,"a":[2]}}}])", true},
      {R"([{"device":{"driver":"a","groupId":"g","settings":{"x":1},"tags":[1],"commands":[2],
          "events":[3]},"device":{"events":[4]}},{"devices":[{"device":{"tags":[1],
          "settings":{"s":1}},"device":{}}]}])",
       true},
      {R"([{"devices":[{"off":"x","off":true}]}])", true},
      {R"([{"id":"t","device":{"driver":"x"},"device":5}])", false},
      // Null members keep their defaults.
      {R"([{"id":null,"device":null,"devices":null}])", true},
      {R"([{"device":{"driver":null,"settings":null,"tags":null},"devices":[{"disable":null}]}])",
       true},
      // Members of the wrong type, at each level.
      {"{}", false},
      {"5", false},
      {R"("x")", false},
      {"true", false},
      {"[null]", false},
      {"[5]", false},
      {R"([[]])", false},
      {R"([{"id":5}])", false},
      {R"([{"id":{"a":[1]}}])", false},
      {R"([{"device":5}])", false},
      {R"([{"device":[]}])", false},
      {R"([{"devices":{}}])", false},
      {R"([{"devices":[5]}])", false},
      {R"([{"devices":[null]}])", false},
      {R"([{"devices":[{"id":1}]}])", false},
      {R"([{"devices":[{"id":"a"},{"name":3},{"off":"x"}]}])", false},
      {R"([{"devices":[{"disable":"yes"}]}])", false},
      {R"([{"device":{"settings":[]}}])", false},
      {R"([{"device":{"settings":5}}])", false},
      {R"([{"device":{"tags":{}}}])", false},
      {R"([{"device":{"events":"x"}}])", false},
      {R"([{"devices":[{"device":{"groupId":true}}]}])", false},
      // The first failing member in the record's own order, the first item.
      {R"([{"devices":5,"id":5}])", false},
      {R"([{"device":{"events":1,"driver":2}}])", false},
      {R"([{"devices":[{"device":{"tags":1}}],"device":{"commands":1}}])", false},
      {R"([{"id":1},{"id":2}])", false},
      {R"([{"id":"ok"},{"device":3},{"id":4}])", false},
      // Text that does not parse fails as such, wherever it is.
      {"", false},
      {"[", false},
      {"[{]", false},
      {"[1,]", false},
      {"[] x", false},
      {"nul", false},
      {R"([{"id":1},{"id": ])", false},
      {R"([{"id":"t","device":{"driver":"x"}})", false},
      {at_bound, true},
      {past_bound, false},
      {R"([{"id":1},)" + Nested(service::kMaxJSONDepth) + "]", false},
      {"{\"a\":" + Nested(service::kMaxJSONDepth) + "}", false},
  };
  for (const auto& c : cases) {
    // Shortens the failure message, as some texts hold 40 tables or deep nesting; substr accepts
    // texts shorter than 120.
    const std::string shown = c.text.substr(0, 120);
    auto direct = DecodeTableList(c.text, undecodable);
    auto tree = TreeTableList(c.text, undecodable);
    // Has to be an ASSERT, because the branches below read both results as values or both as
    // errors.
    ASSERT_EQ(direct.ok(), tree.ok()) << shown;
    EXPECT_EQ(direct.ok(), c.ok) << shown;
    if (direct.ok()) {
      EXPECT_EQ(*direct, *tree) << shown;
    } else {
      // Equal messages prove that both readers picked the same failure. For `[{"id":1},{"id": ]`
      // that is the syntax error, so the direct reader cannot simply return at the first bad
      // member.
      EXPECT_EQ(direct.error().Error(), tree.error().Error()) << shown;
      EXPECT_EQ(direct.error().Code, tree.error().Code) << shown;
      EXPECT_EQ(direct.error().StatusCode, tree.error().StatusCode) << shown;
    }
  }
  // The large list holds what it says; without a maker, text that does not
  // parse is a request-parsing error.
  auto tables = DecodeTableList(many);
  ASSERT_TRUE(tables.ok());
  ASSERT_EQ(tables->size(), 40u);
  EXPECT_EQ((*tables)[39].devices.size(), 5u);
  // Checks the far end of the list, the last device of the last table, where a value left over
  // from an earlier item would show.
  EXPECT_EQ((*tables)[39].devices[4].device.settings, json({{"slave", 4}}));
  EXPECT_TRUE((*tables)[39].devices[3].disable);
  auto bad = DecodeTableList("[");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code, kCodeParseRequest);
  // A readable text of the wrong kind does not go through the maker; its message names the JSON
  // type found.
  EXPECT_EQ(DecodeTableList(R"({"a":1})").error().Error(),
            "json: cannot read object into a list of tables");
}

// The catalogue spells its keys "Name" and "DriverId", where DriverInfo's own JSON uses "name" and
// "driverId". This is also where group_name gets its value, though it is never written back.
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
  // The capitalised form is type-checked too: a number for "Name" fails instead of leaving the
  // name empty.
  EXPECT_FALSE(DriverInfoFromCatalogue(json::parse(R"({"Name":5})")).ok());
}

}  // namespace
}  // namespace internal::entity
