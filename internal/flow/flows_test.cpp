/*
 * Runs the flow trigger against a simulated platform and checks which flows it asks the engine to
 * run, with which variables, log lines and counts. Each fixture test starts the simulator with a
 * table, its records and a list of flows, fires a command status or driver event, then reads back
 * the calls the simulator recorded. Two clocks are kept apart: one ages the caches and moves when
 * a test advances it, the other is the wall clock for time windows and flow times. A trigger
 * exists only after Start, and a metrics registry must be set before it. The last test covers the
 * column map alone and needs no simulator.
 */
#include "internal/flow/flows.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/cache/platform_fixture.h"
#include "service/database/zone_fixture.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/metrics/samples.h"

namespace internal::flow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::database::Local;

// Full method names as the simulator records them; CallsTo filters its recorded calls by these, so
// a mismatch would make the "no call was made" checks pass for the wrong reason.
constexpr char kRun[] = "/engine.EngineService/Run";
constexpr char kFlowUpdate[] = "/flow.FlowService/Update";
constexpr char kFlowQuery[] = "/flow.FlowService/Query";

const service::Context kBg = service::Context::Background();

// The property "owners" stores its value under the key "dept" and relates to departments. That
// column is what turns a record's "dept" list into the "#$department" variable.
json Table() {
  return json::parse(R"({"id": "t1", "title": "pump", "properties": {
    "name": {"type": "string"},
    "owners": {"type": "array", "key": "dept", "relateTo": "Department"},
    "due": {"type": "string", "format": "datetime"}
  }})");
}

// The creation times are chosen around the fixture's now, 2024-03-14 10:30:15: r1 and 42 were
// created the day before, r2 about two weeks earlier. RecordSelection depends on these distances,
// so changing a date changes which flows start there.
json Records() {
  return json::parse(R"([
    {"id": "r1", "name": "pump 1", "dept": ["d1", "d2"], "createTime": "2024-03-13 09:00:00"},
    {"id": "r2", "name": "pump 2", "dept": [], "createTime": "2024-03-01 09:00:00"},
    {"id": "42", "name": "pump 42", "createTime": "2024-03-13 10:00:00"}
  ])");
}

// A published flow on table t1 that passes the eligibility checks as it stands, so a test alters
// just the field it is about. The node id is derived from the flow id, which lets a run's
// definition be traced back to its flow.
json CommandFlow(const std::string& id, const std::string& status, json commands,
                 json extra_settings = json::object()) {
  json settings = {{"table", {{"id", "t1"}}}, {"cmdStatus", status}, {"command", commands}};
  // A shallow merge: a key in extra_settings replaces the whole value set above, it does not merge
  // into it.
  settings.update(extra_settings);
  return {{"id", id},
          {"type", "指令事件"},
          {"status", "published"},
          {"publishFlow", json::array({{{"id", "node-" + id}}})},
          {"settings", settings}};
}

// Unlike CommandFlow this adds no table or event of its own; the settings are used exactly as
// passed.
json EventFlow(const std::string& id, json settings) {
  return {{"id", id},
          {"type", "驱动事件"},
          {"status", "published"},
          {"publishFlow", json::array({{{"id", "node-" + id}}})},
          {"settings", settings}};
}

json Commands(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back({{"name", n}});
  return out;
}

// Holds the simulator's trigger and both clocks. Advancing clock_ ages cached entries but leaves
// now_ where it is, so a flow list can expire without any time window opening or closing.
class FlowTest : public cache::testing::PlatformCacheTest {
 protected:
  void SetUp() override {
    // Set before now_ is computed below, because the local time given there is read in the current
    // zone.
    service::database::SetZone("UTC0");
    level_ = service::logger::GetLevel();
    // OnCommand writes its first line at debug level, and tests look for it in the captured
    // output; at a higher level the line would be missing.
    service::logger::SetLevel(static_cast<int>(service::logger::Level::kDebug));
    PlatformCacheTest::SetUp();
    // Kept as seconds since the epoch, 1710412215 here. DriverEventTimesAndErrors passes that same
    // number as an event time and expects the same text as for an event without one.
    now_ = Local(2024, 3, 14, 10, 30, 15).time_since_epoch().count();
  }
  void TearDown() override {
    PlatformCacheTest::TearDown();
    // The zone is process-wide and one test switches it to CST-8; resetting it here also covers a
    // test that leaves early through a failed ASSERT.
    service::database::SetZone("UTC0");
    service::logger::SetLevel(level_);
  }

  // Starts the simulator with the table, its records and `flows`.
  void Start(json flows) {
    // Builds new caches with each trigger, so a test begins with no flow list, record or table in
    // memory. The first trigger therefore has to ask the platform.
    StartPlatform({{"tables", json::array({Table()})},
                   {"records", {{"t1", Records()}}},
                   {"flows", std::move(flows)}});
    Deps deps;
    deps.redis = redis_;
    deps.platform = client_;
    deps.data = data_;
    // All three caches share the fixture's clock, so one Advance ages them together.
    deps.tables = std::make_shared<cache::TableCache>(clock_.Func());
    deps.records = std::make_shared<cache::TableDataCache>(clock_.Func());
    deps.flows = std::make_shared<FlowTypeCache>(clock_.Func());
    // Reads now_ at each call, not once, so the trigger follows any later change. It captures the
    // fixture, which owns the trigger and so outlives it.
    deps.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    };
    deps.metrics = registry_;
    trigger_ = std::make_unique<Trigger>(std::move(deps));
  }

  // The defaults make a valid message for record r1 and command "open"; tests erase or replace one
  // field to make it invalid.
  json Message(const std::string& status, json command = {{"name", "open"}}, json record = "r1") {
    return {
        {"tableDataId", record}, {"tableId", "t1"}, {"command", command}, {"cmdStatus", status}};
  }

  // Calls TriggerCommand directly, so the status comes back to the test and the
  // CommandFlowMayListen shortcut in OnCommand is not taken.
  service::Status Command(const std::string& status, json record = "r1") {
    return trigger_->TriggerCommand(kBg, project_, "user", "u1",
                                    Message(status, {{"name", "open"}}, record));
  }

  // Ids of the flows in the order the engine was asked to run them. Since this reads the recorded
  // calls, a loop over several cases has to call ClearCalls first or it also sees the earlier
  // runs.
  std::vector<std::string> StartedFlows() const {
    std::vector<std::string> out;
    for (const auto& run : sim_->FlowRuns()) out.push_back(run.element.value("id", "?"));
    return out;
  }

  int level_ = 0;
  std::atomic<int64_t> now_{0};
  std::shared_ptr<service::metrics::Registry> registry_;  // set before Start to count
  std::unique_ptr<Trigger> trigger_;
};

// The value of one series in the exposition text; 0 when it is absent.
double Sample(const std::string& text, const std::string& series) {
  return service::metrics::SampleOr(service::metrics::ParseSamples(text), series, 0);
}

// Pins the whole request sent to the engine: definition, element, variables and project header.
TEST_F(FlowTest, CommandFlowStartsWithItsVariables) {
  Start(json::array({CommandFlow("f1", "success", Commands({"open", "close", "open"}))}));
  ASSERT_TRUE(Command("success").ok());
  auto runs = sim_->FlowRuns();
  ASSERT_EQ(runs.size(), 1u);  // two commands of one name start one flow
  const auto& run = runs[0];
  EXPECT_EQ(run.project, project_);
  EXPECT_EQ(run.definition, json::parse(R"([{"id": "node-f1"}])"));
  EXPECT_EQ(run.element["id"], "f1");
  EXPECT_EQ(run.element["type"], "command");
  EXPECT_EQ(run.element["_config"],
            CommandFlow("f1", "success", Commands({"open", "close", "open"}))["settings"]);
  EXPECT_EQ(run.variables["#project"], project_);
  // The start stamp is written in UTC with a trailing Z, while the "time" variable below is local
  // time without a zone.
  const std::string started = run.variables["#startTimestamp"];
  EXPECT_TRUE(started.ends_with("Z")) << started;
  // The flow's own variables sit under its id. The two departments come from r1's "dept" list,
  // ["d1", "d2"], each becoming an entry keyed by its id.
  EXPECT_EQ(run.variables["f1"], json::parse(R"({
    "time": "2024-03-14 10:30:15",
    "#$table": {"id": "t1", "_tableName": "table"},
    "#$department": {"d1": {"id": "d1", "_tableName": "dept"}, "d2": {"id": "d2", "_tableName": "dept"}},
    "#$tableData": {"id": "r1", "_tableName": "t1"},
    "cmdName": "open",
    "__triggerType__": "user",
    "__user__": "u1"
  })"));
  EXPECT_EQ(sim_->CallsTo(kRun)[0].Header("x-request-project"), project_);
}

// A flow must match on both status and command. "send" misses f1 by status and f2 by command,
// "fail" misses both by status, and only "success" with "open" fits f1.
TEST_F(FlowTest, SuccessFlowIsNotStartedBySendOrFail) {
  Start(json::array({CommandFlow("f1", "success", Commands({"open"})),
                     CommandFlow("f2", "send", Commands({"close"}))}));
  ASSERT_TRUE(Command("send").ok());
  ASSERT_TRUE(Command("fail").ok());
  EXPECT_TRUE(StartedFlows().empty());
  ASSERT_TRUE(Command("success").ok());
  EXPECT_EQ(StartedFlows(), std::vector<std::string>{"f1"});
}

TEST_F(FlowTest, WarmCachesMakeNoCallButRun) {
  Start(json::array({CommandFlow("f1", "send", Commands({"open"}))}));
  ASSERT_TRUE(Command("send").ok());
  // Taken after the first trigger, which filled the flow, record and table caches; from here the
  // only new call should be the run itself.
  const size_t calls = sim_->Calls().size();
  const auto redis_reads =
      trigger_->deps().records->Stats().redis_reads + trigger_->deps().tables->Stats().redis_reads;
  ASSERT_TRUE(Command("send").ok());
  auto all = sim_->Calls();
  ASSERT_EQ(all.size(), calls + 1);
  EXPECT_EQ(all.back().method, kRun);
  // The second trigger does not even read redis: the record and the table are answered from
  // memory.
  EXPECT_EQ(
      trigger_->deps().records->Stats().redis_reads + trigger_->deps().tables->Stats().redis_reads,
      redis_reads);
}

// The end of a window is exclusive, so a flow ending exactly now has expired. The first trigger
// updates the platform and marks the cached copy invalid; the second sees that mark and sends no
// other update.
TEST_F(FlowTest, ExpiredFlowIsMarkedOnceAndSkipped) {
  json expired = CommandFlow("f1", "send", Commands({"open"}));
  expired["endTime"] = "2024-03-14 10:30:15";  // now is the end: expired
  Start(json::array({expired}));
  ASSERT_TRUE(Command("send").ok());
  ASSERT_TRUE(Command("send").ok());
  auto updates = sim_->CallsTo(kFlowUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].request["id"], "f1");
  EXPECT_EQ(updates[0].request["data"], json({{"invalid", true}}));
  // After the list is fetched again the platform's copy says invalid.
  clock_.Advance(60s);
  ASSERT_TRUE(Command("send").ok());
  // One query filled the cache at the start and one followed its expiry. The update count stays at
  // 1 because the newly fetched copy already carries the invalid flag.
  EXPECT_EQ(sim_->CallsTo(kFlowQuery).size(), 2u);
  EXPECT_EQ(sim_->CallsTo(kFlowUpdate).size(), 1u);
  EXPECT_TRUE(StartedFlows().empty());
}

// Each flow in the first table differs from a startable one by a single change, so its log line
// shows that this very check stopped it. The flows in the second table must all start, in list
// order.
TEST_F(FlowTest, EligibilityChecksSkipWithTheirLogLines) {
  struct Case {
    const char* id;
    json change;
    const char* line;  // command trigger's log line
  };
  const std::vector<Case> cases = {
      {"draft", {{"status", "draft"}}, "流程(draft)未发版"},
      {"invalid", {{"invalid", true}}, "流程(invalid)已经失效"},
      {"disabled", {{"disable", true}}, "流程(disabled)已经被禁用"},
      {"nopub", {{"publishFlow", json::array()}}, "流程(nopub)未发布"},
      {"deleted", {{"isDelete", true}}, "流程(deleted)已经被回收"},
      {"early",
       {{"startTime", "2024-03-14 10:30:16"}},
       "流程(early)的定时任务开始时间未到，不执行"},
      {"badstart", {{"startTime", "14/03/2024"}}, "开始时间范围字段值格式错误:14/03/2024"},
      {"badend", {{"endTime", "2024-3-1"}}, "时间范围字段值格式错误:2024-3-1"},
  };
  // Time windows of every layout that has begun and not ended.
  const std::vector<std::pair<const char*, const char*>> windows = {
      {"2024", "2025"},
      {"2024-03", "2024-04"},
      {"2024-03-14", "2024-03-15"},
      {"2024-03-14 10:30:15", "2024-03-14 10:30:16"},
      {"2024-03-14T10:30:00+08:00", "2024-03-14T10:31:00Z"},
      {"2024-03-14T10:30:15.000Z", "2024-03-14T10:30:16.999999+08:00"},
  };
  json flows = json::array();
  for (const auto& c : cases) {
    json f = CommandFlow(c.id, "send", Commands({"open"}));
    f.update(c.change);
    flows.push_back(f);
  }
  std::vector<std::string> expected;
  // The windows are compared by their clock digits. In the last one, 10:30:16.999999+08:00 would
  // be 02:30:16 UTC with the offset applied, long before now, yet the flow is expected to start.
  for (size_t i = 0; i < windows.size(); ++i) {
    json f = CommandFlow("window" + std::to_string(i), "send", Commands({"open"}));
    f["startTime"] = windows[i].first;
    f["endTime"] = windows[i].second;
    flows.push_back(f);
    expected.push_back("window" + std::to_string(i));
  }
  Start(flows);
  service::logger::CapturedOutput out;
  ASSERT_TRUE(Command("send").ok());
  EXPECT_EQ(StartedFlows(), expected);
  const std::string text = out.Text();
  for (const auto& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.line;
  // A malformed end time skips the flow but does not count as expiry, so the platform is not told
  // to mark it invalid.
  EXPECT_TRUE(sim_->CallsTo(kFlowUpdate).empty());
}

// Settings of the wrong shape make a command flow match nothing, without ending the trigger:
// "good" comes last in the list and still starts. Driver events differ, see
// DriverEventSettingOfTheWrongShapeEndsTheTrigger.
TEST_F(FlowTest, MistypedSettingsMatchNothing) {
  // Replaces the settings as a whole. CommandFlow's extra settings could not do this, as they are
  // merged into an object that is already well formed.
  auto with = [](const char* id, json settings) {
    json f = CommandFlow(id, "send", Commands({"open"}));
    f["settings"] = std::move(settings);
    return f;
  };
  json no_settings = CommandFlow("none", "send", Commands({"open"}));
  no_settings.erase("settings");
  Start(json::array({
      no_settings,
      with("text", "settings"),
      with("tabletext", {{"table", "t1"}, {"cmdStatus", "send"}, {"command", Commands({"open"})}}),
      with("statusnumber",
           {{"table", {{"id", "t1"}}}, {"cmdStatus", 1}, {"command", Commands({"open"})}}),
      with("commandtext", {{"table", {{"id", "t1"}}}, {"cmdStatus", "send"}, {"command", "open"}}),
      with("commandnames",
           {{"table", {{"id", "t1"}}}, {"cmdStatus", "send"}, {"command", {"open"}}}),
      CommandFlow("good", "send", Commands({"open"})),
  }));
  ASSERT_TRUE(Command("send").ok());
  EXPECT_EQ(StartedFlows(), std::vector<std::string>{"good"});
}

TEST_F(FlowTest, RecordSelection) {
  // With now on 2024-03-14, the relative value "前1天" selects all of 2024-03-13. Records r1 and 42
  // fall inside that day and r2 does not; the name condition then removes 42.
  json range = CommandFlow("range", "send", Commands({"open"}),
                           {{"selectType", "范围定义"},
                            {"query", {{"createTime", "前1天"}, {"name", {{"$ne", "pump 42"}}}}}});
  // The listed id is the number 42 while the stored record's id is the text "42"; the two must
  // still match.
  json listed =
      CommandFlow("listed", "send", Commands({"open"}),
                  {{"selectType", "记录选择"}, {"selectRecord", json::parse(R"([{"id": 42}])")}});
  // A query that is not an object, like a selectRecord that is not a list below, selects no record
  // and lets the other flows go on.
  json not_object = CommandFlow("notobject", "send", Commands({"open"}),
                                {{"selectType", "范围定义"}, {"query", "createTime"}});
  json not_list = CommandFlow("notlist", "send", Commands({"open"}),
                              {{"selectType", "记录选择"}, {"selectRecord", {{"id", "r1"}}}});
  // A selectType that is neither a range nor a record list puts no limit on the record, so this
  // flow starts in each case.
  json all = CommandFlow("all", "send", Commands({"open"}), {{"selectType", "其他"}});
  Start(json::array({range, listed, not_object, not_list, all}));

  struct Case {
    json record;
    std::vector<std::string> started;
  };
  const Case cases[] = {
      {"r1", {"range", "all"}},  // created yesterday
      {"r2", {"all"}},           // created two weeks ago
      {42, {"listed", "all"}},   // numeric id matches the listed one; excluded by name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    // Drops the previous record's runs, so StartedFlows reports this case alone.
    sim_->ClearCalls();
    ASSERT_TRUE(Command("send", c.record).ok());
    EXPECT_EQ(StartedFlows(), c.started);
  }
  // The query went out with its relative time rewritten.
  auto queries = sim_->CallsTo("/core.TableDataService/Query");
  // Only the calls of the last case, record 42, are left here, because each pass clears the
  // earlier ones.
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0].request["table"], "t1");
  // The day becomes a half-open range: midnight of the 13th is in, midnight of the 14th is out.
  EXPECT_EQ(queries[0].request["query"]["filter"]["createTime"],
            json({{"$gte", "2024-03-13 00:00:00"}, {"$lt", "2024-03-14 00:00:00"}}));
}

// A record list that is present but empty is an error, unlike one of the wrong type, and it ends
// the whole trigger: "later" would match but is not reached.
TEST_F(FlowTest, EmptyRecordSelectionEndsTheTrigger) {
  Start(json::array({CommandFlow("empty", "send", Commands({"open"}),
                                 {{"selectType", "记录选择"}, {"selectRecord", json::array()}}),
                     CommandFlow("later", "send", Commands({"open"}))}));
  auto st = Command("send");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error(), "记录选择长度为0");
  EXPECT_TRUE(StartedFlows().empty());
}

TEST_F(FlowTest, NewFlowIsSeenWithin60Seconds) {
  Start(json::array());
  // Caches the empty list. An empty answer is kept for the full lifetime like any other, which is
  // why the new flow stays unseen at 59 seconds.
  ASSERT_TRUE(Command("send").ok());
  auto fixture = sim_->Fixture();
  fixture["flows"].push_back(CommandFlow("fresh", "send", Commands({"open"})));
  sim_->SetFixture(fixture);
  clock_.Advance(59s);
  ASSERT_TRUE(Command("send").ok());
  EXPECT_TRUE(StartedFlows().empty());
  // Brings the age to exactly 60 seconds, at which the entry no longer counts as live and the list
  // is queried again.
  clock_.Advance(1s);
  ASSERT_TRUE(Command("send").ok());
  EXPECT_EQ(StartedFlows(), std::vector<std::string>{"fresh"});
}

// Each message breaks one field, and the error names it. A tag write fails here too, since its
// command carries "tagId" where "name" is required.
TEST_F(FlowTest, CommandMessageValidation) {
  Start(json::array({CommandFlow("f1", "send", Commands({"open"}))}));
  struct Case {
    json message;
    const char* error;
  };
  json no_record = Message("send");
  no_record.erase("tableDataId");
  json table_number = Message("send");
  table_number["tableId"] = 1;
  json status_missing = Message("send");
  status_missing.erase("cmdStatus");
  const Case cases[] = {
      {no_record, "数据消息中tableDataId字段不存在或类型错误"},
      {table_number, "数据消息中tableId字段不存在或类型错误"},
      {Message("send", "open"), "数据消息中command字段不存在或类型错误"},
      {Message("send", {{"tagId", "speed"}, {"value", 1}}),
       "数据消息中command对象中name字段不存在或类型错误"},
      {status_missing, "数据消息中cmdStatus字段不存在或类型错误"},
  };
  for (const auto& c : cases) {
    auto st = trigger_->TriggerCommand(kBg, project_, "user", "u1", c.message);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().Error(), c.error);
  }
  // The message is checked before anything is fetched, so a bad one costs no call to the platform.
  EXPECT_TRUE(sim_->Calls().empty());
}

TEST_F(FlowTest, TagWriteTriggerFailsValidationAndIsLogged) {
  Start(json::array({CommandFlow("f1", "send", Commands({"open"}))}));
  service::logger::CapturedOutput out;
  const json write_tag = {{"id", "r1"}, {"table", "t1"}, {"tagId", "speed"}, {"value", 3}};
  // No flow list is cached yet, so CommandFlowMayListen answers true and the request gets as far
  // as message validation. OnCommand returns nothing and no failures vector is given, so the error
  // can be seen only in the log.
  trigger_->OnCommand(kBg, "user", project_, "u1", "t1", json("r1"), "send", write_tag);
  const std::string text = out.Text();
  EXPECT_NE(text.find("查询指令,流程触发"), std::string::npos) << text;
  EXPECT_NE(text.find("指令流程触发失败,数据消息中command对象中name字段不存在或类型错误"),
            std::string::npos)
      << text;
  EXPECT_TRUE(StartedFlows().empty());
}

// Once the project's command flows are known, a status change that no flow
// names (another table, another status) reads neither the record nor the
// table; one that a flow names still does.
TEST_F(FlowTest, StatusChangesNoFlowNamesReadNothing) {
  Start(json::array({CommandFlow("f1", "send", Commands({"open"}))}));
  ASSERT_TRUE(Command("send").ok());  // the flows are cached from here on
  const json command = {{"name", "open"}};
  // Records and tables never read before: the caches cannot answer them.
  const struct {
    const char* table;
    const char* record;
    const char* status;
    bool reads;
  } cases[] = {
      {"t9", "r1", "send", false}, {"t1", "r7", "success", false}, {"t1", "r8", "send", true}};
  for (const auto& c : cases) {
    sim_->ClearCalls();
    // The first case differs from f1 by table, the second by status, and both stop before any
    // read. The third matches f1, so its record is looked up; r8 does not exist, but that failure
    // is only logged and the call has been made.
    trigger_->OnCommand(kBg, "user", project_, "u1", c.table, json(c.record), c.status, command);
    EXPECT_EQ(!sim_->Calls().empty(), c.reads) << c.table << " " << c.status;
  }
}

// Separates failures that end the trigger (an unknown record, an unreachable flow service) from a
// refused run, which is logged while the trigger still answers ok.
TEST_F(FlowTest, CommandTriggerFailures) {
  Start(json::array({CommandFlow("f1", "send", Commands({"open"}))}));
  auto st = Command("send", "nope");
  ASSERT_FALSE(st.ok());
  // rfind at position 0 is a starts-with test; the rest of the message is the platform's own text
  // and is left unchecked.
  EXPECT_EQ(st.error().Error().rfind("获取当前模型(t1)的资产(nope)失败:查询接口错误,", 0), 0u)
      << st.error().Error();

  // The flow engine refuses: logged, the trigger itself succeeds.
  platformsim::Behaviour refuse;
  refuse.fail = true;
  refuse.info = "engine down";
  sim_->SetBehaviour(kRun, refuse);
  service::logger::CapturedOutput out;
  ASSERT_TRUE(Command("send").ok());
  EXPECT_NE(out.Text().find("流程(f1)推进到下一阶段失败:流程触发失败:"), std::string::npos)
      << out.Text();

  // The flow service down: nothing cached yet for another project.
  sim_->Stop();
  st = trigger_->TriggerCommand(kBg, project_ + "-other", "user", "u1", Message("send"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error().rfind("获取执行指令流程失败: 按类型查询流程错误,查询接口错误,", 0),
            0u)
      << st.error().Error();
}

// An event flow must match table and event id, and the record if it names one. "record" names r1;
// "table" has an empty tableData and so accepts any record of t1; the other three each miss on one
// setting.
TEST_F(FlowTest, DriverEventFlows) {
  const json flows = json::array({
      EventFlow(
          "record",
          {{"tableData", {{"id", "r1"}}}, {"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}}),
      EventFlow(
          "other",
          {{"tableData", {{"id", "r2"}}}, {"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}}),
      EventFlow("table",
                {{"tableData", ""}, {"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}}),
      EventFlow("otherevent", {{"table", {{"id", "t1"}}}, {"event", {{"id", "door"}}}}),
      EventFlow("othertable", {{"table", {{"id", "t9"}}}, {"event", {{"id", "alarm"}}}}),
  });
  Start(flows);
  service::logger::CapturedOutput out;
  const json event = {
      {"table", "t1"}, {"id", "r1"}, {"eventId", "alarm"}, {"data", {{"level", 3}}}};
  ASSERT_TRUE(trigger_->TriggerDriverEvent(kBg, project_, event).ok());
  EXPECT_EQ(StartedFlows(), (std::vector<std::string>{"record", "table"}));
  EXPECT_FALSE(trigger_->NoDriverEventFlow(project_));
  EXPECT_NE(out.Text().find("非事件触发资产或模型"), std::string::npos);
  auto run = sim_->FlowRuns().at(0);
  EXPECT_EQ(run.element["type"], "driverEvent");
  // The event's data is stored under the event id, here "alarm". Trigger type and user are empty,
  // and there is no department variable although r1 has departments.
  EXPECT_EQ(run.variables["record"], json::parse(R"({
    "time": "2024-03-14 10:30:15",
    "#$table": {"id": "t1", "_tableName": "table"},
    "#$tableData": {"id": "r1", "_tableName": "t1"},
    "alarm": {"level": 3},
    "__triggerType__": "",
    "__user__": ""
  })"));
}

TEST_F(FlowTest, DriverEventTimesAndErrors) {
  Start(json::array({EventFlow("f1", {{"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}})}));
  struct TimeCase {
    json time;
    const char* utc;
    const char* cst;
  };
  // The size of the number decides its unit: 1000000000000 is still read as seconds, one more is
  // read as milliseconds and gives 2001-09-09.
  const TimeCase times[] = {
      {json(1000000000000), "33658-09-27 01:46:40", "33658-09-27 09:46:40"},  // seconds
      {json(1000000000001), "2001-09-09 01:46:40", "2001-09-09 09:46:40"},    // milliseconds
      {json(1710412215), "2024-03-14 10:30:15", "2024-03-14 18:30:15"},
      {json(), "2024-03-14 10:30:15", "2024-03-14 18:30:15"},  // absent: now
  };
  // POSIX zone strings count hours west of UTC, so CST-8 is eight hours ahead: 10:30:15 in UTC0 is
  // written as 18:30:15. The flow's "time" follows the process zone at the moment of the trigger.
  for (const char* zone : {"UTC0", "CST-8"}) {
    service::database::SetZone(zone);
    for (const auto& c : times) {
      SCOPED_TRACE(std::string(zone) + " " + c.time.dump());
      sim_->ClearCalls();
      json event = {{"table", "t1"}, {"id", "r1"}, {"eventId", "alarm"}};
      // A null time in the table means the key is left out of the event, which exercises the
      // fallback to now.
      if (!c.time.is_null()) event["time"] = c.time;
      ASSERT_TRUE(trigger_->TriggerDriverEvent(kBg, project_, event).ok());
      auto runs = sim_->FlowRuns();
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].variables["f1"]["time"], std::string(zone) == "UTC0" ? c.utc : c.cst);
    }
  }
  service::database::SetZone("UTC0");

  struct ErrCase {
    json event;
    const char* prefix;
  };
  // Empty ids are reported one by one, and a missing eventId reads the same as an empty one. Only
  // the last case gets as far as looking up the record.
  const ErrCase errors[] = {
      {{{"table", ""}, {"id", "r1"}, {"eventId", "alarm"}}, "表id为空"},
      {{{"table", "t1"}, {"id", ""}, {"eventId", "alarm"}}, "设备id为空"},
      {{{"table", "t1"}, {"id", "r1"}}, "事件id为空"},
      {{{"table", "t1"}, {"id", "nope"}, {"eventId", "alarm"}},
       "获取当前表[t1]资产[nope]失败:查询接口错误,"},
  };
  for (const auto& c : errors) {
    auto st = trigger_->TriggerDriverEvent(kBg, project_, c.event);
    ASSERT_FALSE(st.ok()) << c.prefix;
    EXPECT_EQ(st.error().Error().rfind(c.prefix, 0), 0u) << st.error().Error();
  }
}

// Whether an event may skip its trigger is known only from a live cached
// list: an empty one says yes; none cached says no (a list with flows: see
// DriverEventFlows).
TEST_F(FlowTest, NoDriverEventFlowOnlyWhenAnEmptyListIsCached) {
  Start(json::array());
  EXPECT_FALSE(trigger_->NoDriverEventFlow(project_)) << "nothing cached yet";
  // The trigger starts nothing but still succeeds; its purpose here is to load the project's flow
  // list, which turns "not known" into "known to be empty".
  ASSERT_TRUE(
      trigger_
          ->TriggerDriverEvent(kBg, project_, {{"table", "t1"}, {"id", "r1"}, {"eventId", "alarm"}})
          .ok());
  EXPECT_TRUE(trigger_->NoDriverEventFlow(project_));
  EXPECT_FALSE(trigger_->NoDriverEventFlow(project_ + "-other"));
  clock_.Advance(kFlowListLifetime);
  EXPECT_FALSE(trigger_->NoDriverEventFlow(project_)) << "the cached list expired";
}

// An "event" setting that is text and not an object is an error for the whole trigger. "bad" is
// listed first so that the matching "good" shows nothing after it is started.
TEST_F(FlowTest, DriverEventSettingOfTheWrongShapeEndsTheTrigger) {
  Start(
      json::array({EventFlow("bad", {{"table", {{"id", "t1"}}}, {"event", "alarm"}}),
                   EventFlow("good", {{"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}})}));
  auto st = trigger_->TriggerDriverEvent(kBg, project_,
                                         {{"table", "t1"}, {"id", "r1"}, {"eventId", "alarm"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error(), "节点配置中事件id格式错误");
  EXPECT_TRUE(StartedFlows().empty());
}

TEST_F(FlowTest, StartFlowNeedsADefinition) {
  Start(json::array());
  // A null definition is refused before the engine is asked.
  auto st = trigger_->StartFlow(kBg, json(), project_, "command", "f1", "", "", json::object(),
                                json::object());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Error(), "流程配置为空");
  EXPECT_TRUE(sim_->CallsTo(kRun).empty());
}

TEST_F(FlowTest, EachTriggerCountsOneOutcomeOfItsSource) {
  // Start copies this pointer into the trigger's dependencies; set any later, the trigger would
  // have no counts.
  registry_ = std::make_shared<service::metrics::Registry>();
  Start(json::array({CommandFlow("f1", "send", Commands({"open"})),
                     EventFlow("e1", {{"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}})}));
  ASSERT_NE(trigger_->Counts(), nullptr);
  auto event = [this](const char* record, const char* event_id) {
    return trigger_->TriggerDriverEvent(kBg, project_,
                                        {{"table", "t1"}, {"id", record}, {"eventId", event_id}});
  };
  const json open = {{"name", "open"}};
  struct Case {
    const char* name;
    bool engine_refuses;
    std::function<void()> run;
    const char* source;
    const char* outcome;
    size_t runs;  // flows the engine was asked to run
  };
  // The order matters. The first case caches the command flows, which lets the t9 case be dropped
  // without a lookup, and the refusing cases come last because the engine's refusal is not undone.
  const Case cases[] = {
      {"status a flow listens to", false, [&] { EXPECT_TRUE(Command("send").ok()); }, "command",
       "started", 1},
      {"status no flow listens to", false, [&] { EXPECT_TRUE(Command("success").ok()); }, "command",
       "dropped", 0},
      {"table no cached flow names", false,
       [&] { trigger_->OnCommand(kBg, "user", project_, "u1", "t9", json("r1"), "send", open); },
       "command", "dropped", 0},
      {"unknown record", false, [&] { EXPECT_FALSE(Command("send", "nope").ok()); }, "command",
       "failed", 0},
      {"event a flow listens to", false, [&] { EXPECT_TRUE(event("r1", "alarm").ok()); }, "event",
       "started", 1},
      {"event no flow listens to", false, [&] { EXPECT_TRUE(event("r1", "door").ok()); }, "event",
       "dropped", 0},
      {"event of an unknown record", false, [&] { EXPECT_FALSE(event("nope", "alarm").ok()); },
       "event", "failed", 0},
      // The trigger answers ok; the flow it started did not.
      {"engine refuses a command flow", true, [&] { EXPECT_TRUE(Command("send").ok()); }, "command",
       "failed", 1},
      {"engine refuses an event flow", true, [&] { EXPECT_TRUE(event("r1", "alarm").ok()); },
       "event", "failed", 1},
  };
  auto series = [](const char* source, const char* outcome) {
    return std::string("driver_flow_triggers_total{source=\"") + source + "\",outcome=\"" +
           outcome + "\"}";
  };
  service::logger::CapturedOutput quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.engine_refuses) {
      platformsim::Behaviour refuse;
      refuse.fail = true;
      sim_->SetBehaviour(kRun, refuse);
    }
    // Counts add up over the cases, so each one is judged by the difference between two
    // expositions.
    const std::string before = registry_->Expose();
    sim_->ClearCalls();
    c.run();
    // Counts requests to the engine, refused ones included, which is why the refusing cases expect
    // 1.
    EXPECT_EQ(sim_->CallsTo(kRun).size(), c.runs);
    const std::string after = registry_->Expose();
    for (const char* source : {"event", "command"}) {
      for (const char* outcome : {"started", "dropped", "failed"}) {
        // Checks all six series each time: the expected one must rise by exactly 1 and the other
        // five must not move, so a trigger counted twice or under the wrong source fails.
        const bool moved = std::string(source) == c.source && std::string(outcome) == c.outcome;
        EXPECT_EQ(Sample(after, series(source, outcome)) - Sample(before, series(source, outcome)),
                  moved ? 1 : 0)
            << source << " " << outcome;
      }
    }
  }
}

// "a" is found under its key "owners", while the others have no key and keep their property names.
// "relateTo": "Department" is stored as "dept".
TEST(ColumnMapTest, KeysTargetsAndKinds) {
  auto columns = BuildColumnMap(json::parse(R"({"properties": {
    "a": {"type": "array", "key": "owners", "relateTo": "Department"},
    "b": {"type": "object", "relate": {"id": "t9", "fields": [{"key": "dept"}, {"key": "x"}]}},
    "c": {"type": "string", "format": "custom", "layout": "2006", "fieldType": "select",
          "enum1": [1], "enum_title1": ["one"]},
    "d": {"type": "number", "dbType": "int"},
    "e": {"type": "string", "format": "date"},
    "f": {"type": "string"}
  }})"));
  ASSERT_TRUE(columns.ok()) << columns.error().Error();
  ASSERT_EQ(columns->count("owners"), 1u);
  EXPECT_EQ(columns->at("owners").relate_to, "dept");
  EXPECT_TRUE(columns->at("owners").IsDept());
  EXPECT_EQ(columns->at("b").relate_id, "t9");
  // "b" has no relateTo; it counts as a department column because one of its related fields has
  // the key "dept".
  EXPECT_TRUE(columns->at("b").IsDept());
  // A "custom" format with a layout counts as a time, as "date" does for "e"; a plain string such
  // as "f" does not.
  EXPECT_TRUE(columns->at("c").IsTime());
  EXPECT_EQ(columns->at("c").enum_title1, json::parse(R"(["one"])"));
  EXPECT_EQ(columns->at("d").db_type, "int");
  EXPECT_TRUE(columns->at("e").IsTime());
  EXPECT_FALSE(columns->at("f").IsTime());
  EXPECT_FALSE(BuildColumnMap(json::parse(R"({"properties": [1]})")).ok());
}

}  // namespace
}  // namespace internal::flow
