// Instructions and their step logs on every database, joined with users,
// tables and records served by the platform simulator.

#include "internal/bll/driver_instruct.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/bll/records_fixture.h"
#include "internal/entity/decode.h"
#include "service/logger/logger.h"

namespace internal::bll {
namespace {

using entity::DriverInstructLog;
using entity::DriverInstructSchema;
using nlohmann::json;
using service::database::QueryOption;
using namespace std::chrono_literals;

// Method names as the simulator records them; they serve both to count calls and to make a single
// method fail.
constexpr char kUserQuery[] = "/core.UserService/Query";
constexpr char kTableGet[] = "/core.TableSchemaService/Get";
constexpr char kDataQuery[] = "/core.TableDataService/Query";

// Builds the business objects over real stores and the simulated platform. Tests create data
// through the helpers and mostly read it back through the objects under test.
class InstructTest : public testing::RecordsFixture {
 protected:
  void SetUp() override {
    RecordsFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before client_ and platform_ are used.
    if (HasFatalFailure()) return;
    instruct_store_ = std::make_shared<store::DriverInstruct>(client_);
    log_store_ = std::make_shared<store::DriverInstructLog>(client_);
    // No executor is given, so platform lookups and totals run one after another on the test's
    // thread. The log object keeps its default, which stores reported steps.
    instructs_ = std::make_shared<DriverInstruct>(instruct_store_, log_store_, platform_);
    logs_ = std::make_shared<bll::DriverInstructLog>(log_store_);
  }

  // Stores an instruction given in its API form; returns its id.
  std::string Instruct(const std::string& form_json) {
    auto form = entity::DecodeText<DriverInstructSchema>(form_json);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A failure yields an empty id.
    EXPECT_TRUE(form.ok()) << form_json;
    if (!form.ok()) return {};
    auto id = instructs_->Create(ctx_, project_, "", *form);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().Error());
    // Create must hand the id back twice, as its result and in the form.
    EXPECT_EQ(form->id, id.ok() ? *id : "");
    return id.ok() ? *id : "";
  }

  // One attempt of `instruct` with serial number `serial`.
  void Relate(const std::string& instruct, const std::string& serial) {
    // Written through the store, as the business objects offer no call that creates a relation.
    // The empty first field is the id, which the store fills in.
    entity::DriverInstructRelation rel{"", instruct, serial};
    auto st = log_store_->CreateInstructLogRelation(ctx_, project_, &rel);
    // A fatal failure here leaves the helper alone; the calling test carries on.
    ASSERT_TRUE(st.ok()) << st.error().Error();
    EXPECT_EQ(rel.id.size(), 24u);
  }

  // A step of attempt `serial` at local time `time`.
  void Step(const std::string& serial, const std::string& status, const std::string& time) {
    // Positional, in the order id, type, serial number, status, description, time.
    entity::DriverInstructLogSchema form{"", "驱动管理", serial, status, "", time};
    auto id = logs_->Create(ctx_, project_, "", form);
    ASSERT_TRUE(id.ok()) << id.error().Error();
  }

  // Runs DriverInstruct::Query, the listing in one read, and not the paged List of the same class.
  service::Result<std::pair<int64_t, std::vector<DriverInstructSchema>>> List(
      const std::string& option_json) {
    auto option = service::database::ParseQueryOption(option_json);
    EXPECT_TRUE(option.ok()) << option_json;
    if (!option.ok()) return std::move(option).error();
    return instructs_->Query(ctx_, project_, *option);
  }

  std::shared_ptr<store::DriverInstruct> instruct_store_;
  std::shared_ptr<store::DriverInstructLog> log_store_;
  std::shared_ptr<DriverInstruct> instructs_;
  std::shared_ptr<bll::DriverInstructLog> logs_;
};

// Flattens the logs to "serial:status" in their listed order, so one comparison covers grouping,
// order and completeness.
std::vector<std::string> Statuses(const DriverInstructSchema& form) {
  std::vector<std::string> out;
  for (const auto& log : form.logs) out.push_back(log.serial_no + ":" + log.status);
  return out;
}

// Checks the log part of the join by itself: relations lead from an instruction to its attempts,
// and the attempts to their steps.
TEST_P(InstructTest, ListingWithoutProjectionCarriesIdsAndTheLogsOfEveryAttempt) {
  const std::string a = Instruct(
      R"({"user": {"id": "u1"}, "table": {"id": "t1"}, "tableData": [{"id": "r1"}],
          "time": "2024-03-01T10:00:00+08:00"})");
  const std::string b = Instruct(R"({"time": "2024-03-02T10:00:00+08:00"})");
  // Two attempts of a, their steps stored out of time order; b has none.
  Relate(a, "s-first");
  Relate(a, "s-second");
  Step("s-second", "retry-late", "2024-03-01T10:00:09+08:00");
  Step("s-first", "late", "2024-03-01T10:00:05+08:00");
  Step("s-second", "retry-early", "2024-03-01T10:00:07+08:00");
  Step("s-first", "early", "2024-03-01T10:00:01+08:00");
  // No relation names this serial number, so the step must not turn up in any instruction.
  Step("s-orphan", "unrelated", "2024-03-01T10:00:00+08:00");

  auto listed = List(R"({"withCount": true, "sort": {"time": 1}})");
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  EXPECT_EQ(listed->first, 2);
  ASSERT_EQ(listed->second.size(), 2u);
  const auto& first = listed->second[0];
  EXPECT_EQ(first.id, a);
  // Only the id was selected: no user, table, records or time.
  EXPECT_FALSE(first.user.has_value());
  EXPECT_FALSE(first.table.has_value());
  EXPECT_FALSE(first.table_data.has_value());
  EXPECT_EQ(first.time, "");
  // Attempts come in relation order and steps by time within each. Stored as :09, :05, :07, :01,
  // they are listed as :01, :05 for s-first and then :07, :09 for s-second.
  EXPECT_EQ(Statuses(first),
            (std::vector<std::string>{"s-first:early", "s-first:late", "s-second:retry-early",
                                      "s-second:retry-late"}));
  EXPECT_EQ(first.logs[0].time, "2024-03-01T10:00:01+08:00");
  EXPECT_EQ(first.logs[0].type, "驱动管理");
  EXPECT_EQ(listed->second[1].id, b);
  EXPECT_TRUE(listed->second[1].logs.empty());
  // Nothing to enrich without the columns: no platform calls.
  EXPECT_EQ(CallsTo(kUserQuery) + CallsTo(kTableGet) + CallsTo(kDataQuery), 0u);

  // The total counts the filter, not the page.
  auto paged = List(R"({"withCount": true, "sort": {"time": -1}, "limit": 1})");
  ASSERT_TRUE(paged.ok()) << paged.error().Error();
  EXPECT_EQ(paged->first, 2);
  ASSERT_EQ(paged->second.size(), 1u);
  EXPECT_EQ(paged->second[0].id, b);
}

// The relation with an empty serial number causes two warnings: one when the relation is skipped,
// and one when instruction a is then found to have no attempts. Instruction b shows that the rest
// of the listing is unaffected.
TEST_P(InstructTest, RelationsWithoutSerialNumbersAreSkippedWithAWarning) {
  const std::string a = Instruct(R"({"time": "2024-03-01T10:00:00+08:00"})");
  const std::string b = Instruct(R"({"time": "2024-03-01T11:00:00+08:00"})");
  Relate(a, "");
  Relate(b, "s-b");
  Step("s-b", "done", "2024-03-01T11:00:01+08:00");
  service::logger::CapturedOutput out;
  // The level is global to the logger, so it is remembered and put back right after the listing,
  // before an assertion can leave the test.
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(4);
  auto listed = List(R"({"sort": {"time": 1}})");
  service::logger::SetLevel(level);
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  ASSERT_EQ(listed->second.size(), 2u);
  EXPECT_TRUE(listed->second[0].logs.empty());
  EXPECT_EQ(Statuses(listed->second[1]), (std::vector<std::string>{"s-b:done"}));
  EXPECT_NE(out.Text().find("serialNo不存在"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("无流水号"), std::string::npos) << out.Text();
}

// a and b share user u1 and table t1 but address different records, while c has a user and table
// of its own. This covers both the merging of ids into few calls and the sorting of results back
// to their instructions.
TEST_P(InstructTest, ListingJoinsUsersTablesAndOnlyEachInstructionsOwnRecords) {
  const std::string a = Instruct(
      R"({"user": {"id": "u1"}, "table": {"id": "t1"}, "tableData": [{"id": "r1"}],
          "time": "2024-03-01T10:00:00+08:00"})");
  const std::string b = Instruct(
      R"({"user": {"id": "u1"}, "table": {"id": "t1"}, "tableData": [{"id": "r2"}],
          "time": "2024-03-01T11:00:00+08:00"})");
  const std::string c = Instruct(
      R"({"user": {"id": "u9"}, "table": {"id": "t2"}, "tableData": [{"id": "r3"}],
          "time": "2024-03-01T12:00:00+08:00"})");
  // Counting starts here, so the numbers at the end belong to the one listing.
  sim_->ClearCalls();

  auto listed = List(R"({"project": {"user": 1, "table": 1, "tableData": 1, "time": 1},
                         "sort": {"time": 1}})");
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  ASSERT_EQ(listed->second.size(), 3u);
  const auto& fa = listed->second[0];
  const auto& fb = listed->second[1];
  const auto& fc = listed->second[2];
  EXPECT_EQ(fa.id, a);
  ASSERT_TRUE(fa.user && fa.table && fa.table_data);
  EXPECT_EQ(fa.user->name, "alice");
  EXPECT_EQ(fa.table->others.value("name", ""), "pump");
  ASSERT_EQ(fa.table_data->size(), 1u);
  // The records come projected to id and name ("location" stays on the platform).
  EXPECT_EQ((*fa.table_data)[0], json({{"id", "r1"}, {"name", "pump 1"}}));
  // r1 and r2 were fetched by the same query, so finding r2 alone shows that b did not receive the
  // record of a.
  ASSERT_TRUE(fb.table_data);
  ASSERT_EQ(fb.table_data->size(), 1u);
  EXPECT_EQ((*fb.table_data)[0].value("id", ""), "r2");
  EXPECT_EQ(fb.id, b);
  // A user the platform does not know keeps its bare id.
  EXPECT_EQ(fc.id, c);
  ASSERT_TRUE(fc.user);
  EXPECT_EQ(fc.user->id, "u9");
  EXPECT_EQ(fc.user->name, "");
  EXPECT_EQ(fc.table->others.value("name", ""), "valve");

  // A fixed number of sibling calls: one user query, per table one
  // description and one record query.
  EXPECT_EQ(CallsTo(kUserQuery), 1u);
  EXPECT_EQ(CallsTo(kTableGet), 2u);
  EXPECT_EQ(CallsTo(kDataQuery), 2u);
  // The unknown user was asked for along with u1 in the single query; its bare id is not the
  // result of leaving it out.
  auto asked = sim_->CallsTo(kUserQuery)[0].request;
  EXPECT_NE(asked.dump().find("u9"), std::string::npos) << asked.dump();
}

// Fails one platform method at a time and lists the same instruction again, to tell failures that
// are only logged from the one that reaches the caller.
TEST_P(InstructTest, EnrichmentFailuresLeaveBareIdsAndUserFailuresFailTheListing) {
  Instruct(R"({"user": {"id": "u1"}, "table": {"id": "t1"}, "tableData": [{"id": "r1"}]})");
  const std::string projection = R"({"project": {"user": 1, "table": 1, "tableData": 1}})";

  sim_->SetBehaviour(kTableGet, {.fail = true, .info = "表不存在", .detail = "no table"});
  service::logger::CapturedOutput out;
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(4);
  auto listed = List(projection);
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  ASSERT_EQ(listed->second.size(), 1u);
  EXPECT_EQ(listed->second[0].table->id, "t1");
  EXPECT_TRUE(listed->second[0].table->others.empty());
  EXPECT_EQ((*listed->second[0].table_data)[0], json({{"id", "r1"}}));
  EXPECT_NE(out.Text().find("查询表错误"), std::string::npos) << out.Text();
  // Without a description the lookup of the table stops, so its records are not requested at all.
  EXPECT_EQ(CallsTo(kDataQuery), 0u);

  sim_->ClearBehaviours();
  // Now the description arrives and the records do not: the table is filled in and the record
  // keeps its bare id.
  sim_->SetBehaviour(kDataQuery, {.fail = true, .info = "数据错误", .detail = "no data"});
  listed = List(projection);
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  EXPECT_EQ(listed->second[0].table->others.value("name", ""), "pump");
  EXPECT_EQ((*listed->second[0].table_data)[0], json({{"id", "r1"}}));
  EXPECT_NE(out.Text().find("查询表[t1]数据错误"), std::string::npos) << out.Text();
  service::logger::SetLevel(level);

  sim_->ClearBehaviours();
  // Users are handled more strictly than tables: the listing returns an error and no instructions.
  sim_->SetBehaviour(kUserQuery, {.fail = true, .info = "用户错误", .detail = "no users"});
  listed = List(projection);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().StatusCode, 400);
  EXPECT_EQ(listed.error().Code, kCodeInstructUser);
}

TEST_P(InstructTest, TimeFilterTakesOnlyDateAndTimeOfDay) {
  // The two instructions lie one second apart, on either side of midnight at +08:00. A filter from
  // 2024-01-01 00:00:00 therefore selects only the second, which also shows that filter times are
  // read as local time; read as UTC the bound would be 08:00 local and select neither.
  Instruct(R"({"time": "2023-12-31T23:59:59+08:00"})");
  const std::string late = Instruct(R"({"time": "2024-01-01T00:00:00+08:00"})");
  struct Case {
    const char* filter;
    int code;  // 0: accepted
    size_t listed;
  } cases[] = {
      {R"({"time": {"$gte": "2024-01-01 00:00:00"}})", 0, 1},
      {R"({"time": {"$gte": "2023-01-01 00:00:00", "$lt": "2025-01-01 00:00:00"}})", 0, 2},
      {R"({"time": {"$gte": "2024-01-01"}})", kCodeInstructListTime, 0},
      {R"({"time": {"$gte": "2024-01-01T00:00:00"}})", kCodeInstructListTime, 0},
      {R"({"time": {"$gte": "2024-01-01 00:00:00+08:00"}})", kCodeInstructListTime, 0},
      {R"({"time": {"$gte": "2024-13-01 00:00:00"}})", kCodeInstructListTime, 0},
  };
  // Refused are a missing time of day, a "T" separator, a zone suffix and month 13: the form must
  // match exactly and the date must exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto listed = List(std::string(R"({"filter": )") + c.filter + "}");
    if (c.code != 0) {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().StatusCode, 400);
      EXPECT_EQ(listed.error().Code, c.code);
      continue;
    }
    ASSERT_TRUE(listed.ok()) << listed.error().Error();
    ASSERT_EQ(listed->second.size(), c.listed);
    // The later instruction is the last row whether it is listed alone or with the other.
    EXPECT_EQ(listed->second.back().id, late);
  }

  // The stores wrap the same failure with their own codes.
  auto bad = service::database::ParseQueryOption(R"({"filter": {"time": {"$lt": "2024"}}})");
  ASSERT_TRUE(bad.ok());
  auto by_store = instruct_store_->Query(ctx_, project_, *bad);
  ASSERT_FALSE(by_store.ok());
  EXPECT_EQ(by_store.error().Code, store::kCodeInstructTime);
  auto by_logs = logs_->Query(ctx_, project_, *bad);
  ASSERT_FALSE(by_logs.ok());
  EXPECT_EQ(by_logs.error().Code, store::kCodeInstructLogTime);
}

// Follows Get through its three platform steps, first with all of them succeeding, then with an
// instruction that lacks a table, then with each step failing in turn.
TEST_P(InstructTest, GetResolvesTableUserAndOnlyTheFirstRecord) {
  const std::string id = Instruct(
      R"({"user": {"id": "u2"}, "table": {"id": "t1"},
          "tableData": [{"id": "r1"}, {"id": "r2"}, {"id": "r4"}],
          "command": {"name": "start"}, "time": "2024-03-01T10:00:00+08:00"})");
  auto got = instructs_->Get(ctx_, project_, id);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->user->name, "bob");
  EXPECT_EQ(got->table->others.value("name", ""), "pump");
  ASSERT_EQ(got->table_data->size(), 3u);
  EXPECT_EQ((*got->table_data)[0].value("name", ""), "pump 1");
  // The second and third record keep their place and their bare ids; just the first was read from
  // the platform.
  EXPECT_EQ((*got->table_data)[1], json({{"id", "r2"}}));
  EXPECT_EQ((*got->table_data)[2], json({{"id", "r4"}}));
  EXPECT_EQ(got->time, "2024-03-01T10:00:00+08:00");
  ASSERT_TRUE(got->command);
  EXPECT_EQ(got->command->name, "start");

  // Records without a table cannot be read.
  const std::string orphan = Instruct(R"({"tableData": [{"id": "r1"}]})");
  auto bare = instructs_->Get(ctx_, project_, orphan);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Code, kCodeInstructNoTable);
  EXPECT_EQ(bare.error().Message, kMsgInstructNoTable);

  // Platform failures carry the step's code.
  struct Case {
    const char* method;
    int code;
  } cases[] = {{kTableGet, kCodeInstructTable},
               {"/core.TableDataService/Get", kCodeInstructRecord},
               {"/core.UserService/Get", kCodeInstructUser}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Clearing first lets the steps ahead of the failing one succeed. The user step comes last, so
    // its code can appear only if table and record were read.
    sim_->ClearBehaviours();
    sim_->SetBehaviour(c.method, {.fail = true, .info = "失败", .detail = "failed"});
    auto failed = instructs_->Get(ctx_, project_, id);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().StatusCode, 400);
    EXPECT_EQ(failed.error().Code, c.code);
  }
}

// Takes one record through its whole life under a fixed id: inserted by Replace, changed by
// Update, removed by Delete. The store is read directly in between, to see the record without
// platform lookups.
TEST_P(InstructTest, ReplaceInsertsAMissingIdAndStoresRefuseNoRecord) {
  Instruct(R"({"table": {"id": "t1"}})");
  DriverInstructSchema form;
  form.table = entity::platform::TableSchema{"t2", "", json::object()};
  form.time = "2024-05-01T08:00:00+08:00";
  // No record has this id yet, so success here means that Replace inserted it.
  auto replaced = instructs_->Replace(ctx_, project_, "0123456789abcdef01234567", form);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();
  auto got = instruct_store_->Get(ctx_, project_, "0123456789abcdef01234567");
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->id, "0123456789abcdef01234567");
  EXPECT_EQ(got->table, "t2");

  DriverInstructSchema change;
  // Only the user is set; the table read back below must still be t2, which tells Update apart
  // from Replace.
  change.user = entity::platform::UserSchema{"u1", "", json::object()};
  ASSERT_TRUE(instructs_->Update(ctx_, project_, "0123456789abcdef01234567", change).ok());
  got = instruct_store_->Get(ctx_, project_, "0123456789abcdef01234567");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->user, "u1");
  EXPECT_EQ(got->table, "t2");

  ASSERT_TRUE(instructs_->Delete(ctx_, project_, "0123456789abcdef01234567").ok());
  got = instruct_store_->Get(ctx_, project_, "0123456789abcdef01234567");
  // Reading a deleted record is not an error: the store returns a record with an empty id, and
  // that is how absence is recognised.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, "");

  // Stores refuse a missing record with their own codes.
  struct Case {
    service::Status st;
    int code;
    const char* message;
  } cases[] = {
      {instruct_store_->Create(ctx_, project_, nullptr), store::kCodeInstructEmpty, "数据为空"},
      {log_store_->Create(ctx_, project_, nullptr), store::kCodeInstructLogEmpty, "数据为空"},
      {log_store_->CreateInstructLogRelation(ctx_, project_, nullptr), store::kCodeRelationEmpty,
       "关系数据为空"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.ok());
    EXPECT_EQ(c.st.error().Code, c.code);
    EXPECT_EQ(c.st.error().Message, c.message);
  }
}

// Sends driver documents through decoding, time handling and storage, and ends with the two ways
// in which a document is not stored.
TEST_P(InstructTest, ReportedStepsAreStoredWithTheirTimeOrNow) {
  // All cases share serial number s1, so each has a status of its own by which its step is found
  // again.
  struct Case {
    const char* name;
    json log;
    bool now;               // stored with the time of arrival
    const char* time = "";  // else this local time
  } cases[] = {
      {"absent", {{"serialNo", "s1"}, {"status", "absent"}}, true},
      {"zero", {{"serialNo", "s1"}, {"status", "zero"}, {"time", 0}}, true},
      {"negative", {{"serialNo", "s1"}, {"status", "negative"}, {"time", -5}}, true},
      {"beyond year 9999",
       {{"serialNo", "s1"}, {"status", "huge"}, {"time", 9007199254740991}},
       true},
      // 2024-03-01 02:00:00.750 UTC: 10:00:00 at +08:00, milliseconds cut.
      {"given",
       {{"serialNo", "s1"}, {"status", "given"}, {"desc", "驱动"}, {"time", 1709258400750}},
       false,
       "2024-03-01T10:00:00+08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored times are whole seconds: an arrival at 12:00:05.900 is kept as 12:00:05, before the
    // moment the call began. The extra second on either side allows for that.
    const auto before = std::chrono::system_clock::now() - 1s;
    ASSERT_TRUE(logs_->HandleCommandLog(ctx_, project_, c.log).ok());
    const auto after = std::chrono::system_clock::now() + 1s;
    auto found = logs_->Query(
        ctx_, project_,
        *service::database::ParseQueryOption(
            json({{"filter", {{"status", c.log["status"]}}}, {"project", {{"time", 1}}}}).dump()));
    ASSERT_TRUE(found.ok()) << found.error().Error();
    // Exactly one match shows that the document was stored once and under its own status.
    ASSERT_EQ(found->second.size(), 1u);
    const auto& log = found->second[0];
    EXPECT_EQ(log.id.size(), 24u);
    if (!c.now) {
      EXPECT_EQ(log.time, c.time);
      continue;
    }
    // Parsed back to a time point, since the arrival can only be checked as a range and not as a
    // fixed text.
    auto t = entity::ParseTimeText(log.time);
    ASSERT_TRUE(t.ok()) << log.time;
    EXPECT_GE(*t, before);
    EXPECT_LE(*t, after);
  }
  // A number where the serial number should be text fails in decoding, so nothing reaches the
  // store.
  auto bad = logs_->HandleCommandLog(ctx_, project_, {{"serialNo", 7}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code, entity::kCodeParseRequest);

  // Closed: acknowledged and not stored.
  bll::DriverInstructLog closed(log_store_, InstructLogging::kClosed);
  ASSERT_TRUE(closed.HandleCommandLog(ctx_, project_, {{"serialNo", "s2"}}).ok());
  QueryOption all;
  all.with_count = true;
  auto counted = logs_->Query(ctx_, project_, all);
  ASSERT_TRUE(counted.ok());
  // Five steps for the five cases above; neither the malformed document nor the one sent to the
  // closed object was added.
  EXPECT_EQ(counted->first, 5);
}

// Runs every test above once per database, with the backend's name as part of the test name.
INSTANTIATE_TEST_SUITE_P(Databases, InstructTest,
                         ::testing::Values(testing::Backend::kSqlite, testing::Backend::kPostgres,
                                           testing::Backend::kMySQL),
                         testing::BackendName);

}  // namespace
}  // namespace internal::bll
