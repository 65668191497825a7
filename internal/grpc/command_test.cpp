// Commands, tag writes and batch commands over real gRPC: the platform
// simulator answers table descriptions, records, operation logs and flows,
// the instructions go to a real database, and a simulated driver serves the
// routed table on its streams.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/bll/backend_fixture.h"
#include "internal/bll/batch_logs.h"
#include "internal/bll/command.h"
#include "internal/bll/driver.h"
#include "internal/cache/platform_fixture.h"
#include "internal/entity/decode.h"
#include "internal/flow/flows.h"
#include "internal/grpc/hub_fixture.h"
#include "internal/model/registry.h"
#include "internal/store/driver_instruct.h"
#include "scripting/runner.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/metrics/samples.h"
#include "service/workpool/executor.h"

namespace internal::grpc {
namespace {

using service::metrics::Moved;
using service::metrics::Samples;

using namespace std::chrono_literals;
using bll::testing::Backend;
using nlohmann::json;
using tools::driversim::Behaviour;
using tools::driversim::Kind;
using tools::driversim::Mode;

// Full gRPC method names, the keys under which the platform simulator's answer to one method can
// be replaced.
constexpr char kFlowRun[] = "/engine.EngineService/Run";
constexpr char kRecordQuery[] = "/core.TableDataService/QueryByTableId";

// Describes a table whose commands each serve a case: "open" also exists in the record, "set"
// scales 0..100 to 0..4000, "times10" computes its parameters, "fixed" has a script but a plain
// text as params, and "broken" throws. The "from" members tell in the driver's received body
// whether the table's or the record's definition was used.
json Table(const std::string& id) {
  json table = json::parse(R"({"title": "pump", "properties": {
    "name": {"type": "string"},
    "owners": {"type": "array", "key": "dept", "relateTo": "Department"}
  }})");
  table["id"] = id;
  table["device"] = json::parse(R"({
    "driver": "modbus", "groupId": "g1",
    "tags": [{"id": "speed", "from": "table"}, {"id": "setpoint"}],
    "commands": [
      {"name": "open", "from": "table"},
      {"name": "set", "form": [{"type": "number",
        "tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 0, "maxRaw": 4000}}]},
      {"name": "times10", "paramsScript": "function handler(x) { return x * 10 }"},
      {"name": "fixed", "paramsScript": "function handler(x) { return x * 10 }",
       "params": "as defined"},
      {"name": "broken", "paramsScript": "function handler(x) { throw new Error('bad input') }"}
    ]})");
  return table;
}

// The record repeats "open" and "speed" with another "from" and adds "recordOnly" and "recordTag",
// which the table lacks. Tests thus see both the precedence of the table and the fallback to the
// record.
json Record(const std::string& id) {
  return {
      {"id", id}, {"name", "pump " + id}, {"dept", json::array({"d1"})}, {"device", json::parse(R"({
             "commands": [{"name": "open", "from": "record"}, {"name": "recordOnly"}],
             "tags": [{"id": "speed", "from": "record"}, {"id": "recordTag"}]})")}};
}

// One published flow per table and status ("<status>@<table>"), listening
// to every command of the tests.
json Flows() {
  json flows = json::array();
  for (const char* table : {"t1", "t2"}) {
    for (const char* status : {"send", "success", "fail"}) {
      json commands = json::array();
      // A command whose name is missing here starts no flow, which the failure cases use with
      // "nope".
      for (const char* name : {"open", "set", "times10", "fixed", "broken", "recordOnly"}) {
        commands.push_back({{"name", name}});
      }
      // The status stands before the '@' of the id because Triggered cuts it out there to tell
      // which flow ran.
      flows.push_back(
          {{"id", std::string(status) + "@" + table},
           {"type", "指令事件"},
           {"status", "published"},
           {"publishFlow", json::array({{{"id", "node"}}})},
           {"settings",
            {{"table", {{"id", table}}}, {"cmdStatus", status}, {"command", commands}}}});
    }
  }
  return flows;
}

// What a test may change about the hub; Build({}) gives the plain one. Tests fill it with
// designated initializers, which C++ wants in the order of declaration, so moving a field can
// break their calls.
struct Settings {
  bool close_instruct = false;
  bool close_log = false;
  std::chrono::seconds batch_ttl{3600};
  size_t batch_parallel = 0;
  int64_t retry_limit = 0;
  size_t max_message = 0;    // largest message to a driver; the provider's default when 0
  bool executor = false;     // reads side by side on the workers
  bool metrics = false;      // counted into a fresh registry (metrics_)
  bool shared_logs = false;  // batch progress also written to Redis (batch_logs_)
};

// Spells a series the way the registry prints it. The result is compared as a map key, so label
// order and quoting must match exactly.
std::string CommandSeries(const std::string& kind, const std::string& outcome,
                          const std::string& trigger = "user") {
  return "driver_commands_total{kind=\"" + kind + "\",outcome=\"" + outcome + "\",trigger_type=\"" +
         trigger + "\"}";
}

// Holds the whole cast of a command's path: platform simulator, database with its stores, hub with
// provider and server, and a simulated driver. SetUp starts the platform and the database once per
// test and ends with a plain hub. A test that needs other settings calls Build again, which
// replaces the hub and the driver but keeps the platform's logs and flow runs and the rows already
// stored, so counts run on across builds.
class CommandTest : public cache::testing::PlatformCacheTest {
 protected:
  // The script runner is shared by the tests of a suite and handed to each hub. A test only
  // borrows it through the dependencies, and it is released when the suite ends.
  static void SetUpTestSuite() {
    auto runner = scripting::Runner::New({});
    ASSERT_TRUE(runner.ok()) << runner.error().Error();
    scripts_ = std::move(runner).value();
  }
  static void TearDownTestSuite() { scripts_.reset(); }

  // SetUp calls this, not the constructor, so the override of the parameterised suite takes
  // effect.
  virtual Backend DB() const { return Backend::kSqlite; }

  void SetUp() override {
    PlatformCacheTest::SetUp();
    // A failed ASSERT returns just from the function it stands in, so SetUp has to ask before it
    // goes on with a half-built fixture.
    if (HasFatalFailure()) return;
    json records = json::array();
    // Table t1 has r1 to r3 and t2 has r9 alone. Tests rely on r7 being absent.
    for (const char* id : {"r1", "r2", "r3"}) records.push_back(Record(id));
    StartPlatform({{"tables", json::array({Table("t1"), Table("t2")})},
                   {"records", {{"t1", records}, {"t2", json::array({Record("r9")})}}},
                   {"flows", Flows()},
                   {"users", json::array({{{"id", "u1"}, {"name", "Ann"}}})}});
    if (HasFatalFailure()) return;
    database_.Open(DB(), "command");
    if (HasFatalFailure()) return;
    // Requests run under the project the test database was opened for, so the rows they write can
    // be read back with the same name.
    project_ = database_.project;
    auto db = std::make_shared<service::database::Client>(database_.db);
    instructs_ = std::make_shared<store::DriverInstruct>(db);
    logs_ = std::make_shared<store::DriverInstructLog>(db);
    Build({});
  }

  void TearDown() override {
    // The hub goes before the database and the platform, because its workers and stores may still
    // be using both.
    Teardown();
    database_.Close();
    PlatformCacheTest::TearDown();
  }

  // Takes the hub down from the outside in: first the driver's streams, then the server with a
  // short grace, then the workers, and last the objects they called into. The null checks let it
  // run before the first Build and after a test has dropped the driver itself.
  void Teardown() {
    if (sim_driver_) sim_driver_->Shutdown();
    sim_driver_.reset();
    if (server_) server_->Stop(200ms);
    server_.reset();
    if (workers_) workers_->Stop();
    provider_.reset();
    driver_.reset();
  }

  // A hub with `s`, a driver serving instance "svc1" connected, and table t1
  // routed to it (t2 is not).
  void Build(Settings s) {
    // Makes a second Build in one test possible: the old hub is gone before its replacement is
    // wired up.
    Teardown();
    flow::Deps fd;
    fd.redis = redis_;
    fd.platform = client_;
    fd.data = data_;
    bll::DriverDeps deps;
    deps.platform = client_;
    deps.flows = std::make_shared<flow::Trigger>(std::move(fd));
    deps.instructs = instructs_;
    deps.instruct_logs = logs_;
    deps.scripts = scripts_;
    deps.close_driver_instruct = s.close_instruct;
    deps.close_log_with_service = s.close_log;
    // A new registry per build starts the counts at zero; without metrics the hub gets a null
    // pointer.
    metrics_ = s.metrics ? std::make_shared<service::metrics::Registry>() : nullptr;
    deps.metrics = metrics_;
    // Process id and build number keep the keys apart from those of other test processes and of
    // earlier builds in the same Redis.
    batch_logs_prefix_ =
        "command-test:" + std::to_string(::getpid()) + ":" + std::to_string(++builds_) + ":";
    if (s.shared_logs) deps.batch_logs = SharedLogs();
    bll::DriverOptions options;
    // Bounds the tests with a silent driver: such a command fails after two seconds.
    options.reply_timeout = 2s;
    options.batch_parallel = s.batch_parallel;
    options.batch_log_ttl = s.batch_ttl;
    options.retry_limit = s.retry_limit;
    // The start stream is accepted for a stored instance only.
    auto instances = std::make_shared<testing::FakeInstances>();
    instances->Put(project_, {"svc1", "g1", false}, "g1");
    workers_ = std::make_shared<service::WorkerPool>(4, 256);
    if (s.executor) deps.executor = std::make_shared<service::Executor>(workers_);
    // The dependencies are moved away here, so anything a setting adds to them must be set above.
    driver_ = std::make_shared<bll::Driver>(options, instances, std::move(deps));
    ProviderDeps pd = testing::CommandProviderDeps(driver_, workers_, sinks_reloader_);
    if (s.max_message > 0) pd.max_message_bytes = s.max_message;
    auto served = testing::ServeProvider(std::move(pd));
    provider_ = std::move(served.provider);
    server_ = std::move(served.server);
    ASSERT_NE(server_, nullptr);

    sim_driver_ = std::make_unique<tools::driversim::SimDriver>(
        tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(server_->Port())),
        testing::Ident("svc1", project_));
    // The start stream gets a fixed answer, while the three command streams echo the body they
    // receive. An echoed answer therefore shows what the hub sent.
    sim_driver_->SetBehaviour(Kind::kStart, {Mode::kFixed});
    for (Kind k : {Kind::kRun, Kind::kWriteTag, Kind::kBatchRun}) {
      sim_driver_->SetBehaviour(k, {Mode::kEcho});
    }
    sim_driver_->OpenAll();
    // Connecting is asynchronous; the loop allows 500 steps of 5 ms, two and a half seconds,
    // before the check below fails.
    for (int i = 0; i < 500 && driver_->Sessions() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(driver_->Sessions(), 1u);
    // Every stream is registered once the stream-set-off reload was asked.
    ASSERT_TRUE(sinks_reloader_->WaitCalls(reloads_ + 1, 5s));
    ++reloads_;
    std::this_thread::sleep_for(20ms);
    entity::DriverInstanceSchema inst;
    inst.id = "svc1";
    inst.group_id = "g1";
    inst.driver_type = "modbus";
    inst.run_mode = "one";
    inst.distributed = "average";
    entity::TableSchema t1;
    t1.id = "t1";
    // Routes t1 alone. Commands to t2 pass the table and record reads and then find no service,
    // which the "not routed" cases need.
    auto routed = driver_->ReloadGroup(ctx_, project_, {inst}, std::nullopt, {t1});
    ASSERT_TRUE(routed.ok()) << routed.error().Error();
    ASSERT_EQ(driver_->ServiceOfTable(project_, "t1"), std::optional<std::string>("svc1"));
  }

  // Makes the driver answer an error on one stream until its behaviour is set again. The hub
  // reports it with its own code, kCodeDriverFailed, and passes the driver's text on.
  void FailDriver(Kind kind, const std::string& error = "device offline") {
    Behaviour b;
    b.mode = Mode::kError;
    b.code = 500;
    b.error = error;
    sim_driver_->SetBehaviour(kind, b);
  }

  // Calls the hub directly with a command decoded from JSON, as a request body would be, so tests
  // can write requests as literals. The trigger type decides on operation logs and metric labels;
  // the fixed address comes back in the log's "remoteAddr".
  service::Result<json> Run(const json& cmd, const std::string& trigger = "user") {
    auto decoded = entity::Decode<entity::Command>(cmd);
    EXPECT_TRUE(decoded.ok()) << cmd.dump();
    if (!decoded.ok()) return std::move(decoded).error();
    return driver_->Run(ctx_, trigger, "10.0.0.9", project_, "u1", *decoded);
  }

  service::Result<json> Write(const json& write) {
    auto decoded = entity::Decode<entity::WriteTag>(write);
    EXPECT_TRUE(decoded.ok()) << write.dump();
    if (!decoded.ok()) return std::move(decoded).error();
    return driver_->WriteTag(ctx_, "user", "10.0.0.9", project_, "u1", *decoded);
  }

  // Success means that the batch was accepted and yields its id. How the devices fared is read
  // afterwards through GetBatchRunLog.
  service::Result<std::string> Batch(const json& config) {
    auto decoded = entity::Decode<entity::BatchRunConfig>(config);
    EXPECT_TRUE(decoded.ok()) << config.dump();
    if (!decoded.ok()) return std::move(decoded).error();
    return driver_->BatchRun(ctx_, "user", "10.0.0.9", "u1", project_, *decoded);
  }

  // Listings without projection answer ids only: the columns are named.
  std::vector<entity::DriverInstruct> Instructions() {
    service::database::QueryOption all;
    all.project = {"id", "user", "table", "tableData", "command", "tag", "time"};
    auto page = instructs_->Query(ctx_, project_, all);
    EXPECT_TRUE(page.ok()) << page.error().Error();
    return page.ok() ? page->second : std::vector<entity::DriverInstruct>{};
  }
  std::vector<entity::DriverInstructLog> Steps() {
    service::database::QueryOption all;
    all.project = {"id", "type", "serialNo", "status", "desc", "time"};
    auto page = logs_->Query(ctx_, project_, all);
    EXPECT_TRUE(page.ok()) << page.error().Error();
    return page.ok() ? page->second : std::vector<entity::DriverInstructLog>{};
  }
  std::vector<entity::DriverInstructRelation> Relations() {
    auto page = logs_->QueryRelations(ctx_, project_, {});
    EXPECT_TRUE(page.ok()) << page.error().Error();
    return page.ok() ? page->second : std::vector<entity::DriverInstructRelation>{};
  }

  // The statuses of the flows started so far ("send", "success", "fail").
  std::vector<std::string> Triggered() const {
    std::vector<std::string> out;
    for (const auto& run : sim_->FlowRuns()) {
      // "send@t1" becomes "send". An id without '@' is kept whole, since substr accepts npos as a
      // length.
      std::string id = run.element.value("id", "?");
      out.push_back(id.substr(0, id.find('@')));
    }
    return out;
  }

  // The command bodies the driver received on `kind`.
  std::vector<json> Sent(Kind kind) const {
    std::vector<json> out;
    // Parsing makes comparisons independent of member order and spacing; a body that is not JSON
    // throws and fails the test.
    for (const auto& r : sim_driver_->ReceivedOn(kind)) out.push_back(json::parse(r.body));
    return out;
  }

  // Batch progress in the test Redis under this build's prefix, as every hub
  // of a cluster would have it.
  std::shared_ptr<bll::BatchLogs> SharedLogs() const {
    return std::make_shared<bll::BatchLogs>(redis_, batch_logs_prefix_, 20ms);
  }

  // Waits until the batch's progress has `n` members.
  json WaitProgress(const std::string& batch, size_t n) {
    // Polls for up to 2000 steps of 10 ms, about 20 seconds, and then returns whatever is there.
    // It reports no failure of its own, so callers have to check the size or content.
    json got;
    for (int i = 0; i < 2000; ++i) {
      got = driver_->GetBatchRunLog(ctx_, batch);
      if (got.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }

  // One variable for both suites: the parameterised one inherits it, and each suite creates and
  // releases the runner for itself.
  static inline std::shared_ptr<scripting::Runner> scripts_;
  const service::Context ctx_ = service::Context::Background();
  bll::testing::BackendDatabase database_;
  std::shared_ptr<store::DriverInstruct> instructs_;
  std::shared_ptr<store::DriverInstructLog> logs_;
  size_t reloads_ = 0;
  std::shared_ptr<testing::RecordingReloader> sinks_reloader_ =
      std::make_shared<testing::RecordingReloader>();
  std::shared_ptr<bll::Driver> driver_;
  std::shared_ptr<service::metrics::Registry> metrics_;
  std::string batch_logs_prefix_;
  int builds_ = 0;
  std::shared_ptr<service::WorkerPool> workers_;
  std::unique_ptr<DriverProvider> provider_;
  std::unique_ptr<service::server::GrpcServer> server_;
  std::unique_ptr<tools::driversim::SimDriver> sim_driver_;
};

// The stores' part runs on each database.
class CommandStoreTest : public CommandTest, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend DB() const override { return GetParam(); }
};

TEST_P(CommandStoreTest, CommandReachesTheDriverAndLeavesItsRecords) {
  auto answer = Run({{"table", "t1"},
                     {"tableData", "r1"},
                     {"name", "open"},
                     {"params", {{"speed", 5}}},
                     {"signatures", {{{"username", "ann"}, {"causeDescription", "test"}}}},
                     {"authorizers", {"u2"}}});
  ASSERT_TRUE(answer.ok()) << answer.error().Error();
  // The echo driver answers with what it received: the table's definition
  // with the request's parameters.
  EXPECT_EQ(*answer, json::parse(R"({"name": "open", "from": "table", "params": {"speed": 5}})"));
  auto received = sim_driver_->ReceivedOn(Kind::kRun);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].table_id, "t1");
  EXPECT_EQ(received[0].id, "r1");
  const std::string serial = received[0].serial_no;
  EXPECT_EQ(serial.size(), 36u);

  auto instructs = Instructions();
  ASSERT_EQ(instructs.size(), 1u);
  EXPECT_EQ(instructs[0].id.size(), 24u);
  EXPECT_EQ(instructs[0].user, "u1");
  EXPECT_EQ(instructs[0].table, "t1");
  // The record ids are stored as the text of a JSON array, even for a single record, so batch and
  // device commands share the column.
  EXPECT_EQ(instructs[0].table_data, std::optional<std::string>(R"(["r1"])"));
  ASSERT_TRUE(instructs[0].command.has_value());
  EXPECT_EQ(json::parse(*instructs[0].command)["name"], "open");
  auto relations = Relations();
  ASSERT_EQ(relations.size(), 1u);
  // The relation is the link between the stores: it joins the instruction's id to the serial
  // number, which the step and the message to the driver carry too.
  EXPECT_EQ(relations[0].instructid, instructs[0].id);
  EXPECT_EQ(relations[0].serial_no, serial);
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].serial_no, serial);
  EXPECT_EQ(steps[0].type, "驱动管理");
  EXPECT_EQ(steps[0].status, "成功");
  EXPECT_EQ(steps[0].desc, "指令执行成功");

  auto logs = sim_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["type"], "发送指令");
  EXPECT_EQ(logs[0]["message"],
            "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>");
  EXPECT_EQ(logs[0]["table"]["id"], "t1");
  EXPECT_EQ(logs[0]["tableData"]["id"], "r1");
  EXPECT_EQ(logs[0]["user"]["id"], "u1");
  EXPECT_EQ(logs[0]["remoteAddr"], "10.0.0.9");
  // The log keeps name and parameters, without the definition's other members such as "from".
  EXPECT_EQ(logs[0]["data"], json::parse(R"({"name": "open", "params": {"speed": 5}})"));
  EXPECT_EQ(logs[0]["signatures"][0]["username"], "ann");
  EXPECT_EQ(logs[0]["authorizers"], json::array({"u2"}));
  // The order matters: "send" starts before the driver is asked, "success" after it has answered.
  EXPECT_EQ(Triggered(), (std::vector<std::string>{"send", "success"}));
}

// A retry of 2 means one attempt plus two repeats. Each of the three has its own serial number,
// instruction, step, operation log and pair of flows, and the caller gets the text of the last
// failure.
TEST_P(CommandStoreTest, RetriesMakeFreshAttemptsAndAnswerTheLastError) {
  FailDriver(Kind::kRun);
  auto answer = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}, {"retry", 2}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Code, bll::kCodeDriverFailed);
  EXPECT_EQ(answer.error().Error(), "device offline");
  std::set<std::string> serials;
  for (const auto& r : sim_driver_->ReceivedOn(Kind::kRun)) serials.insert(r.serial_no);
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_EQ(Instructions().size(), 3u);
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 3u);
  for (const auto& s : steps) {
    EXPECT_EQ(s.status, "失败");
    EXPECT_EQ(s.desc, "device offline");
    // Ties a step to an attempt the driver really saw, without assuming in which order the rows
    // are listed.
    EXPECT_TRUE(serials.count(s.serial_no)) << s.serial_no;
  }
  auto triggered = Triggered();
  EXPECT_EQ(std::count(triggered.begin(), triggered.end(), "fail"), 3);
  EXPECT_EQ(std::count(triggered.begin(), triggered.end(), "send"), 3);
  auto logs = sim_->Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[2]["message"], "<span style=\"color: red\">device offline</span>");
}

// A database that refuses the relation leaves no instruction behind: both
// are stored in one transaction. The command still answers and logs.
TEST_P(CommandStoreTest, RefusedRelationLeavesNoInstruction) {
  // Stores one complete set of rows before the trigger exists, so the counts of 1 below mean that
  // the refused command added nothing.
  ASSERT_TRUE(Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}}).ok());
  {
    // The lease lives in a block of its own, so the session is given back before the next command
    // needs the database.
    auto lease = database_.db->Acquire(ctx_);
    ASSERT_TRUE(lease.ok()) << lease.error().Error();
    const std::string table = service::database::TableAddress(
        database_.db->Dialect(), project_, entity::DriverInstructRelation::Table().name);
    // Each database has its own way of failing an insert from a trigger: SQLite raises an abort,
    // PostgreSQL needs a function that throws, and MySQL signals an SQL state.
    switch (GetParam()) {
      case Backend::kSqlite:
        lease->Session() << "CREATE TRIGGER refuse_relation BEFORE INSERT ON " + table +
                                " BEGIN SELECT RAISE(ABORT, 'refused'); END";
        break;
      case Backend::kPostgres:
        lease->Session() << "CREATE FUNCTION " + project_ +
                                ".refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; "
                                "END $$ LANGUAGE plpgsql";
        lease->Session() << "CREATE TRIGGER refuse_relation BEFORE INSERT ON " + table +
                                " FOR EACH ROW EXECUTE FUNCTION " + project_ + ".refuse()";
        break;
      case Backend::kMySQL:
        lease->Session() << "CREATE TRIGGER " + project_ + ".refuse_relation BEFORE INSERT ON " +
                                table +
                                " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                                "'refused'";
        break;
    }
  }
  auto refused = Run({{"table", "t1"}, {"tableData", "r2"}, {"name", "open"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code, bll::kCodeInstructStore) << refused.error().Error();
  EXPECT_EQ(Instructions().size(), 1u);
  EXPECT_EQ(Relations().size(), 1u);
  // No step is written either, as there is no instruction it could belong to.
  EXPECT_EQ(Steps().size(), 1u);
  // Nothing was sent, and the operation log says why.
  EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kRun).size(), 1u);
  auto logs = sim_->Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[1]["message"].get<std::string>().find("color: red"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Databases, CommandStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres, Backend::kMySQL),
                         bll::testing::BackendName);

// The table description and the record are read at once: the platform
// answers the table's read only once the record's read has arrived. Read
// one after the other, the held read waits in vain.
TEST_F(CommandTest, TableAndRecordAreReadSideBySide) {
  platformsim::Behaviour hold;
  hold.wait_for = "/core.TableDataService/QueryByTableId";
  // With workers both reads are under way, so the held answer is released long before its ten
  // seconds. Without them the record read waits for the table's, which runs into the limit. That
  // limit is short because it is really waited out.
  const struct {
    bool executor;
    std::chrono::milliseconds limit;
    bool succeeds;
  } cases[] = {{true, 10s, true}, {false, 300ms, false}};
  for (const auto& c : cases) {
    Build({.executor = c.executor});
    hold.delay = c.limit;
    sim_->SetBehaviour("/core.TableSchemaService/Get", hold);
    // Forgets the earlier calls, so that a record read of the previous case is not taken for the
    // one awaited now.
    sim_->ClearCalls();
    auto answer = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}});
    sim_->ClearBehaviours();
    EXPECT_EQ(answer.ok(), c.succeeds) << (answer.ok() ? "" : answer.error().Error());
    if (!c.succeeds && !answer.ok()) {
      EXPECT_EQ(answer.error().Code, bll::kCodeTableSchema);
      // Nothing was stored for a command whose table could not be read.
      EXPECT_EQ(Instructions().size(), 1u);
    }
  }
}

TEST_F(CommandTest, AttemptsFollowRetry) {
  FailDriver(Kind::kRun);
  // A negative retry still makes one attempt: never a success that did not
  // reach the device.
  const struct {
    int retry;
    size_t attempts;
  } cases[] = {{0, 1}, {-1, 1}, {-5, 1}, {1, 2}};
  // The simulator's list is not cleared between cases, so the expected count adds up: 1, 2, 3 and
  // then 5.
  size_t total = 0;
  for (const auto& c : cases) {
    auto answer = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}, {"retry", c.retry}});
    EXPECT_FALSE(answer.ok()) << "retry " << c.retry;
    total += c.attempts;
    EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kRun).size(), total) << "retry " << c.retry;
  }
}

TEST_F(CommandTest, DefinitionsAndParameters) {
  // For "set", 50 of 0..100 becomes 2000 of 0..4000, 150 is held at the upper limit and becomes
  // 4000, and the text passes through. For "times10" the script runs once per parameter, so 2 and
  // 3.5 become 20 and 35. "fixed" gets no parameters from the request, so the definition's own
  // text is sent, and the script has no object to work on.
  const struct {
    const char* name;
    json cmd;
    json sent;  // what the driver received
  } cases[] = {
      {"table's definition wins over the record's",
       {{"name", "open"}},
       json::parse(R"({"name": "open", "from": "table"})")},
      {"the record's definition when the table has none",
       {{"name", "recordOnly"}, {"params", {{"a", 1}}}},
       json::parse(R"({"name": "recordOnly", "params": {"a": 1}})")},
      {"numbers scaled, a text unchanged",
       {{"name", "set"}, {"params", {{"level", 50}, {"mode", "auto"}, {"high", 150}}}},
       {{"name", "set"},
        {"form", Table("t1")["device"]["commands"][1]["form"]},
        {"params", {{"level", 2000.0}, {"mode", "auto"}, {"high", 4000.0}}}}},
      {"script over every parameter",
       {{"name", "times10"}, {"params", {{"a", 2}, {"b", 3.5}}}},
       {{"name", "times10"},
        {"paramsScript", "function handler(x) { return x * 10 }"},
        {"params", {{"a", 20}, {"b", 35}}}}},
      {"no request params and a definition's params not an object: script skipped",
       {{"name", "fixed"}},
       {{"name", "fixed"},
        {"paramsScript", "function handler(x) { return x * 10 }"},
        {"params", "as defined"}}},
  };
  for (const auto& c : cases) {
    json cmd = c.cmd;
    cmd["table"] = "t1";
    cmd["tableData"] = "r1";
    auto answer = Run(cmd);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().Error();
    // The newest body belongs to this case, as the cases run one after another on one stream.
    EXPECT_EQ(Sent(Kind::kRun).back(), c.sent) << c.name;
  }
}

TEST_F(CommandTest, EvaluatedParametersReachTheLogsButNotTheInstruction) {
  auto answer =
      Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "times10"}, {"params", {{"a", 2}}}});
  ASSERT_TRUE(answer.ok()) << answer.error().Error();
  auto logs = sim_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  // The log shows 20, the value that was sent, while the instruction below keeps 2, the value that
  // was asked for. The row is stored from the request, not from the evaluated parameters.
  EXPECT_EQ(logs[0]["data"]["params"], json({{"a", 20}}));
  auto instructs = Instructions();
  ASSERT_EQ(instructs.size(), 1u);
  ASSERT_TRUE(instructs[0].command.has_value());
  EXPECT_EQ(json::parse(*instructs[0].command)["params"], json({{"a", 2}}));
}

TEST_F(CommandTest, FailuresAnswerTheirCodes) {
  // Together the cases show how far a command gets. A bad parameter or script fails before "send"
  // is triggered, a missing route after it. Except for the unknown table, an instruction has been
  // stored by the time the command fails.
  const struct {
    const char* name;
    json cmd;
    int code;
    const char* message;               // start of the error text
    size_t instructions;               // stored by the attempt
    std::vector<std::string> started;  // flows started, by status
  } cases[] = {
      {"unknown command",
       {{"table", "t1"}, {"tableData", "r1"}, {"name", "nope"}},
       bll::kCodeNoCommand,
       "未找到指令",
       1,
       {}},  // no flow listens to "nope"
      {"missing record",
       {{"table", "t1"}, {"tableData", "r7"}, {"name", "open"}},
       bll::kCodeNoRecord,
       "未查询到 t1 设备 r7 记录",
       1,
       {}},  // the trigger finds no record
      {"null numeric parameter",
       {{"table", "t1"}, {"tableData", "r1"}, {"name", "set"}, {"params", {{"level", nullptr}}}},
       130010020,
       "原始值为空",
       1,
       {"fail"}},
      {"script throws",
       {{"table", "t1"}, {"tableData", "r1"}, {"name", "broken"}, {"params", {{"a", 1}}}},
       bll::kCodeScript,
       "",
       1,
       {"fail"}},
      // Routing comes after the instruction and the "send" trigger.
      {"table nobody routed",
       {{"table", "t2"}, {"tableData", "r9"}, {"name", "open"}},
       bll::kCodeNotRouted,
       "未找到运行设备采集的驱动服务",
       1,
       {"send", "fail"}},
      {"unknown table",
       {{"table", "t404"}, {"tableData", "r1"}, {"name", "open"}},
       bll::kCodeTableSchema,
       "",
       0,
       {}},
  };
  size_t instructions = 0;
  for (const auto& c : cases) {
    // Earlier cases have left flow runs behind, so their number is taken first and that many
    // entries are dropped from the front before comparing.
    const size_t runs = sim_->FlowRuns().size();
    auto answer = Run(c.cmd);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().StatusCode, 400) << c.name;
    EXPECT_EQ(answer.error().Code, c.code) << c.name << ": " << answer.error().Error();
    // A prefix test: rfind from position 0 matches at the start or not at all. An empty expected
    // message accepts any text, for errors whose wording is not fixed here.
    EXPECT_EQ(answer.error().Error().rfind(c.message, 0), 0u)
        << c.name << ": " << answer.error().Error();
    // Counts up over the cases, since the rows stay in the store; an unknown table adds none.
    instructions += c.instructions;
    EXPECT_EQ(Instructions().size(), instructions) << c.name;
    auto triggered = Triggered();
    triggered.erase(triggered.begin(), triggered.begin() + static_cast<long>(runs));
    EXPECT_EQ(triggered, c.started) << c.name;
  }
  // None of these failures may reach the device, not even the one that got as far as "send".
  EXPECT_TRUE(sim_driver_->ReceivedOn(Kind::kRun).empty());
  // The failed attempts' steps say why.
  for (const auto& s : Steps()) EXPECT_EQ(s.status, "失败");
}

TEST_F(CommandTest, SwitchesSkipInstructionsAndServiceLogs) {
  // The two switches are independent: one drops instructions, relations and steps for whoever
  // asks, the other just the operation logs of commands with trigger type "service". Both commands
  // still reach the driver.
  Build({.close_instruct = true, .close_log = true});
  auto user = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}}, "user");
  ASSERT_TRUE(user.ok()) << user.error().Error();
  auto service = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}}, "service");
  ASSERT_TRUE(service.ok()) << service.error().Error();
  EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kRun).size(), 2u);
  EXPECT_TRUE(Instructions().empty());
  EXPECT_TRUE(Relations().empty());
  EXPECT_TRUE(Steps().empty());
  // Only the user's command wrote an operation log.
  EXPECT_EQ(sim_->Logs().size(), 1u);
}

TEST_F(CommandTest, ServiceCommandsLogWhenNotSwitchedOff) {
  auto service = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}}, "service");
  ASSERT_TRUE(service.ok()) << service.error().Error();
  EXPECT_EQ(sim_->Logs().size(), 1u);
}

TEST_F(CommandTest, DriverThatNeverAnswersIsBoundedByTheReplyLimit) {
  // The driver takes the command and stays silent, so the reply limit set in Build ends the
  // exchange. The attempt still gets its step, with the timeout as the reason.
  sim_driver_->SetBehaviour(Kind::kRun, {Mode::kSilent});
  auto answer = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Code, bll::kCodeReplyTimeout);
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].desc, "发送grpc请求响应超时");
}

TEST_F(CommandTest, TagWrites) {
  // Tags are looked up as commands are: the table's "speed" wins over the record's, and
  // "recordTag" is found in the record alone. The parameter is merged into the definition and may
  // be a bare number or an object.
  auto table_tag = Write({{"table", "t1"}, {"tableData", "r1"}, {"id", "speed"}, {"params", 7}});
  ASSERT_TRUE(table_tag.ok()) << table_tag.error().Error();
  auto object = Write(
      {{"table", "t1"}, {"tableData", "r1"}, {"id", "recordTag"}, {"params", {{"x", {1, 2}}}}});
  ASSERT_TRUE(object.ok()) << object.error().Error();
  auto sent = Sent(Kind::kWriteTag);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json::parse(R"({"id": "speed", "from": "table", "params": 7})"));
  EXPECT_EQ(sent[1], json::parse(R"({"id": "recordTag", "params": {"x": [1, 2]}})"));
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].desc, "数据点写入执行成功");
  auto instructs = Instructions();
  ASSERT_EQ(instructs.size(), 2u);
  // An instruction row holds either a command or a tag, and the other column stays empty.
  EXPECT_FALSE(instructs[0].command.has_value());
  ASSERT_TRUE(instructs[0].tag.has_value());
  auto logs = sim_->Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["type"], "发送指令");
  EXPECT_EQ(logs[0]["data"], json::parse(R"({"id": "speed", "params": 7})"));
  EXPECT_FALSE(logs[0].contains("signatures"));
  // A tag write carries no command name: its triggers start no flow.
  EXPECT_TRUE(Triggered().empty());

  const struct {
    const char* name;
    json write;
    int status, code;
    const char* message;
  } failures[] = {
      {"unknown tag",
       {{"table", "t1"}, {"tableData", "r1"}, {"id", "nope"}},
       400,
       bll::kCodeNoTag,
       "未找到数据点"},
      {"missing record",
       {{"table", "t1"}, {"tableData", "r7"}, {"id", "speed"}},
       400,
       bll::kCodeNoRecord,
       "未查询到 t1 设备 r7 记录"},
      {"unrouted",
       {{"table", "t2"}, {"tableData", "r9"}, {"id", "speed"}},
       400,
       bll::kCodeNotRouted,
       "未找到运行设备采集的驱动服务"},
  };
  // The messages are compared whole here, which is possible as these texts are built from the
  // request alone.
  for (const auto& f : failures) {
    auto answer = Write(f.write);
    ASSERT_FALSE(answer.ok()) << f.name;
    EXPECT_EQ(answer.error().StatusCode, f.status) << f.name;
    EXPECT_EQ(answer.error().Code, f.code) << f.name;
    EXPECT_EQ(answer.error().Error(), f.message) << f.name;
  }
}

TEST_F(CommandTest, TagWriteRecordReadFailureIsPlain) {
  platformsim::Behaviour broken;
  broken.fail = true;
  broken.info = "records unavailable";
  // Stays in force for the rest of the test, so the tag write and the command below meet the same
  // failing read and differ just in how they report it.
  sim_->SetBehaviour(kRecordQuery, broken);
  auto answer = Write({{"table", "t1"}, {"tableData", "r1"}, {"id", "speed"}, {"params", 1}});
  ASSERT_FALSE(answer.ok());
  // The error's code is the plain status number and not one of the hub's own codes, so a client
  // cannot tell this case by code alone.
  EXPECT_EQ(answer.error().Code, 400);
  EXPECT_EQ(answer.error().Error().rfind("查询表[t1]数据[r1]错误, ", 0), 0u)
      << answer.error().Error();
  // A command's read failure has a code of its own.
  auto cmd = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}});
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().Code, bll::kCodeRecordRead);
}

TEST_F(CommandTest, BatchThatCannotStartAnswersWhyAndLogsIt) {
  // The query is a text holding JSON, so "{" reaches the hub as a string and fails there. The mode
  // is compared with its case, which makes "ALL" unknown.
  const struct {
    const char* name;
    json config;
    int code;
  } cases[] = {
      {"no table", {{"type", "all"}, {"tableDataIds", {"r1"}}}, bll::kCodeBatchNoTable},
      {"neither ids nor query", {{"tableId", "t1"}, {"type", "all"}}, bll::kCodeBatchQuery},
      {"query that does not decode",
       {{"tableId", "t1"}, {"type", "all"}, {"query", "{"}},
       bll::kCodeBatchQuery},
      {"query selecting nothing",
       {{"tableId", "t1"}, {"type", "all"}, {"query", R"({"filter": {"id": "none"}})"}},
       bll::kCodeBatchNoRecords},
      {"mode in other case",
       {{"tableId", "t1"}, {"type", "ALL"}, {"tableDataIds", {"r1"}}},
       bll::kCodeBatchType},
  };
  size_t logs = 0;
  for (const auto& c : cases) {
    json config = c.config;
    config["command"] = {{"name", "open"}};
    auto id = Batch(config);
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_EQ(id.error().Code, c.code) << c.name << ": " << id.error().Error();
    auto written = sim_->Logs();
    // A refused batch still writes exactly one operation log, with the same text the caller gets
    // and without the colour markup of device commands.
    ASSERT_EQ(written.size(), ++logs) << c.name;
    EXPECT_EQ(written.back()["type"], "批量发送指令") << c.name;
    EXPECT_EQ(written.back()["message"], id.error().Error()) << c.name;
  }
  // Refused batches must not leave progress records behind, as nobody received an id to ask for
  // them.
  EXPECT_EQ(driver_->BatchLogs(), 0u);
}

TEST_F(CommandTest, BatchAllSendsOneInstructionPerAttempt) {
  FailDriver(Kind::kBatchRun);
  auto id = Batch({{"tableId", "t1"},
                   {"tableDataIds", {"r1", "r2"}},
                   {"type", "all"},
                   {"command", {{"name", "open"}, {"retry", 1}}}});
  // The call succeeds although the driver refused both attempts: the id is the answer, and the
  // failure is found in the progress.
  ASSERT_TRUE(id.ok()) << id.error().Error();
  EXPECT_EQ(id->size(), 36u);
  auto received = sim_driver_->ReceivedOn(Kind::kBatchRun);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_NE(received[0].serial_no, received[1].serial_no);
  // An "all" batch has one member, "batchRun", in place of one per record, and it holds the
  // outcome of the last attempt.
  EXPECT_EQ(driver_->GetBatchRunLog(ctx_, *id), json({{"batchRun", "device offline"}}));
  auto instructs = Instructions();
  ASSERT_EQ(instructs.size(), 2u);
  EXPECT_EQ(instructs[0].table_data, std::optional<std::string>(R"(["r1","r2"])"));
  auto logs = sim_->Logs();
  // One log per attempt, each naming both records, matching the two instructions above.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["tableDatas"], json::parse(R"([{"id": "r1"}, {"id": "r2"}])"));
  EXPECT_TRUE(Triggered().empty());  // a batch instruction triggers no flows

  sim_driver_->SetBehaviour(Kind::kBatchRun, {Mode::kEcho});
  // Selects the records by query instead of by ids. The parameters are scaled as for a single
  // command: 25 of 0..100 becomes 1000 of 0..4000.
  auto ok = Batch({{"tableId", "t1"},
                   {"query", R"({"filter": {"id": "r3"}})"},
                   {"type", "all"},
                   {"command", {{"name", "set"}, {"params", {{"level", 25}}}}}});
  ASSERT_TRUE(ok.ok()) << ok.error().Error();
  EXPECT_EQ(driver_->GetBatchRunLog(ctx_, *ok), json({{"batchRun", "指令执行成功！"}}));
  EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kBatchRun).back().ids, std::vector<std::string>{"r3"});
  EXPECT_EQ(Sent(Kind::kBatchRun).back()["params"], json({{"level", 1000.0}}));
}

TEST_F(CommandTest, BatchSyncRunsEachRecordInOrder) {
  // The table and record named inside the command must not count: the batch puts its own table and
  // the current record in their place. The missing r7 in the middle shows that a failing member
  // does not stop those after it.
  auto id =
      Batch({{"tableId", "t1"},
             {"tableDataIds", {"r1", "r7", "r3"}},
             {"type", "sync"},
             {"command", {{"name", "open"}, {"table", "ignored"}, {"tableData", "ignored"}}}});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  auto progress = WaitProgress(*id, 3);
  EXPECT_EQ(progress, json({{"r1", "指令执行成功！"},
                            {"r7", "未查询到 t1 设备 r7 记录"},
                            {"r3", "指令执行成功！"}}));
  auto received = sim_driver_->ReceivedOn(Kind::kRun);
  // r7 fails at the record read, so two messages reach the driver, in the order of the ids.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].id, "r1");
  EXPECT_EQ(received[1].id, "r3");
  // Device commands trigger their flows.
  auto triggered = Triggered();
  EXPECT_EQ(std::count(triggered.begin(), triggered.end(), "success"), 2);
  // An unknown batch id is answered with an empty object, not with an error.
  EXPECT_EQ(driver_->GetBatchRunLog(ctx_, "never-issued"), json::object());
}

TEST_F(CommandTest, BatchAsyncGivesEveryRecordOneMemberOnBoundedThreads) {
  Build({.batch_parallel = 4});
  // The records are not in the table: each device command stops at the
  // record read, which keeps the test fast while every member is written.
  json ids = json::array();
  for (int i = 0; i < 1000; ++i) ids.push_back("x" + std::to_string(i));
  auto id = Batch({{"tableId", "t1"},
                   {"tableDataIds", ids},
                   {"type", "async"},
                   {"command", {{"name", "open"}, {"retry", -1}}}});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  auto progress = WaitProgress(*id, 1000);
  ASSERT_EQ(progress.size(), 1000u);
  // Each outcome names its own record, so results that were mixed up between threads would show
  // here.
  for (const auto& [record, outcome] : progress.items()) {
    EXPECT_EQ(outcome, "未查询到 t1 设备 " + record + " 记录");
  }
  // A thousand members share at most the four threads allowed, rather than getting one each.
  EXPECT_LE(driver_->BatchThreads(), 4u);
  // One instruction per member, although the retry is negative and the record is missing: a member
  // makes one attempt, and its row is stored before the record is found to be absent.
  EXPECT_EQ(Instructions().size(), 1000u);
}

// Counts the lines of `text` that hold `part`.
size_t Lines(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character after a match, so a text line that holds `part` twice counts twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(CommandTest, FailuresOfABatchAreSummedUpInOneLineEach) {
  platformsim::Behaviour broken;
  broken.fail = true;
  broken.info = "flow engine down";
  sim_->SetBehaviour(kFlowRun, broken);
  FailDriver(Kind::kRun);
  service::logger::CapturedOutput out;
  // The level is shared by the process, so it is remembered here and put back at the end for the
  // tests that follow.
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(3);  // warnings and errors
  // A single command logs each flow that failed to start ("send" and "fail").
  auto single = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}});
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(Lines(out.Text(), "推进到下一阶段失败"), 2u) << out.Text();

  auto id = Batch({{"tableId", "t1"},
                   {"tableDataIds", {"r1", "r2", "r3"}},
                   {"type", "sync"},
                   {"command", {{"name", "open"}}}});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  ASSERT_EQ(WaitProgress(*id, 3).size(), 3u);
  const std::string members = "batch " + *id + ": 3 of 3 devices failed; the first: device offline";
  // The summary may come after the last member's progress, so it is awaited for up to 200 steps of
  // 10 ms.
  for (int i = 0; i < 200 && Lines(out.Text(), members) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string text = out.Text();
  EXPECT_EQ(Lines(text, members), 1u) << text;
  // Three members, each with a failed "send" and a failed "fail" trigger, make six.
  EXPECT_EQ(Lines(text, "batch " + *id + ": 6 flow triggers failed; the first: "), 1u) << text;
  // No line per member: the single command's two and the summary's first.
  EXPECT_EQ(Lines(text, "推进到下一阶段失败"), 3u) << text;
  service::logger::SetLevel(level);
}

TEST_F(CommandTest, BatchProgressExpiresAndLateWritesMakeNoRecord) {
  // With a lifetime of zero a progress record is expired as soon as it is looked at, which makes
  // writes by the running tasks late ones.
  Build({.batch_ttl = 0s});
  auto all = Batch({{"tableId", "t1"},
                    {"tableDataIds", {"r1"}},
                    {"type", "all"},
                    {"command", {{"name", "open"}}}});
  ASSERT_TRUE(all.ok()) << all.error().Error();
  EXPECT_EQ(driver_->GetBatchRunLog(ctx_, *all), json::object());
  // The async tasks write after their record expired.
  auto async = Batch({{"tableId", "t1"},
                      {"tableDataIds", {"r1", "r2", "r3"}},
                      {"type", "async"},
                      {"command", {{"name", "open"}}}});
  ASSERT_TRUE(async.ok()) << async.error().Error();
  ASSERT_TRUE(sim_driver_->WaitReceived(Kind::kRun, 3, 5s));
  // The steps show that the members got past their exchange with the driver; only then is it
  // telling that no progress has come back.
  for (int i = 0; i < 200 && Steps().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(driver_->GetBatchRunLog(ctx_, *async), json::object());
  EXPECT_EQ(driver_->BatchLogs(), 0u);
}

// A hub of the cluster that did not run the batch: no driver, the same Redis.
std::shared_ptr<bll::Driver> OtherHub(std::shared_ptr<bll::BatchLogs> logs) {
  bll::DriverDeps deps;
  // The shared progress is all this hub is given. It has no platform, stores or scripts, so it can
  // answer for progress but could not run a command.
  deps.batch_logs = std::move(logs);
  return std::make_shared<bll::Driver>(bll::DriverOptions{},
                                       std::make_shared<testing::FakeInstances>(), std::move(deps));
}

TEST_F(CommandTest, AnotherHubReadsTheBatchProgress) {
  Build({.shared_logs = true});
  // Has to follow Build, since each build changes the key prefix and the second hub must read
  // under the same one.
  auto other = OtherHub(SharedLogs());
  for (const char* mode : {"sync", "all"}) {
    SCOPED_TRACE(mode);
    auto id = Batch({{"tableId", "t1"},
                     {"tableDataIds", {"r1", "r7", "r3"}},
                     {"type", mode},
                     {"command", {{"name", "open"}}}});
    ASSERT_TRUE(id.ok()) << id.error().Error();
    // An "all" batch finishes with the one member "batchRun", a "sync" batch with one per record.
    const json here = WaitProgress(*id, std::string(mode) == "all" ? 1 : 3);
    json there;
    // Redis is written after the hub's own record, so the other hub may lag; it gets 300 steps of
    // 10 ms to show the same content.
    for (int i = 0; i < 300 && there != here; ++i) {
      there = other->GetBatchRunLog(ctx_, *id);
      if (there != here) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(there, here);
    // The shared record ends when the hub's own does.
    auto ttl = redis_->Do(ctx_, {"PTTL", batch_logs_prefix_ + *id});
    ASSERT_TRUE(ttl.ok()) << ttl.error().Error();
    // PTTL answers in milliseconds. The record was given 3600 seconds, and the lower bound leaves
    // 100 seconds for the batch and the polling.
    EXPECT_GT(ttl->integer, 3500 * 1000);
    EXPECT_LE(ttl->integer, 3600 * 1000);
  }
  EXPECT_EQ(other->GetBatchRunLog(ctx_, "never-issued"), json::object());
  EXPECT_EQ(other->GetBatchRunLog(ctx_, std::string(100, 'x')), json::object());
}

TEST_F(CommandTest, AnExpiredBatchLeavesNoSharedRecord) {
  // Combines an immediate expiry with shared progress: a late write that recreated the key in
  // Redis would show an ended batch to the other hubs.
  Build({.batch_ttl = 0s, .shared_logs = true});
  auto other = OtherHub(SharedLogs());
  auto id = Batch({{"tableId", "t1"},
                   {"tableDataIds", {"r1", "r2", "r3"}},
                   {"type", "async"},
                   {"command", {{"name", "open"}}}});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  ASSERT_TRUE(sim_driver_->WaitReceived(Kind::kRun, 3, 5s));
  for (int i = 0; i < 200 && Steps().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  // Past the writer's gathering: anything it would write is written.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(other->GetBatchRunLog(ctx_, *id), json::object());
  // Asks Redis for the key itself as well, since an empty answer from the other hub could also
  // come from a record without members.
  auto exists = redis_->Exists(ctx_, {batch_logs_prefix_ + *id});
  ASSERT_TRUE(exists.ok());
  EXPECT_EQ(*exists, 0);
}

TEST_F(CommandTest, RetryIsCappedByTheLimit) {
  Build({.retry_limit = 3});
  FailDriver(Kind::kRun);
  auto answer =
      Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}, {"retry", 1000000000}});
  ASSERT_FALSE(answer.ok());
  // The limit caps the repeats, not the attempts: one attempt plus three repeats makes four.
  EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kRun).size(), 4u);
  EXPECT_EQ(Instructions().size(), 4u);
  EXPECT_EQ(sim_->Logs().size(), 4u);
}

TEST_F(CommandTest, AttemptsEndWhenTheCallerHasGone) {
  // Raises the cap out of the way, so that it is the caller's departure and not the retry limit
  // that ends the attempts.
  Build({.retry_limit = 1000000000});
  FailDriver(Kind::kRun);
  // A sibling's command over gRPC whose caller gives up after a moment.
  auto stub = driver::DriverService::NewStub(
      tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(server_->Port())));
  ::grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 300ms);
  // The metadata names the user and the project in place of the arguments that Run passes
  // directly, so the instructions can be counted in the same project.
  call.AddMetadata("authorization", "user:u1");
  call.AddMetadata("x-request-project", project_);
  api::UpdateRequest req;
  req.set_data(R"({"table": "t1", "tableData": "r1", "name": "open", "retry": 1000000000})");
  api::Response resp;
  auto st = stub->ChangeCommand(&call, req, &resp);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_FALSE(sim_driver_->ReceivedOn(Kind::kRun).empty());
  // At most the attempt under way when the caller went still finishes.
  std::this_thread::sleep_for(300ms);
  // Both counts are taken after the last attempt had time to finish and compared again half a
  // second later; if the retries went on, they would grow.
  const size_t attempts = sim_driver_->ReceivedOn(Kind::kRun).size();
  const size_t rows = Instructions().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kRun).size(), attempts);
  EXPECT_EQ(Instructions().size(), rows);
  // The attempt under way may have stored its instruction and met the
  // caller's deadline before sending.
  EXPECT_LE(rows, attempts + 1);
}

TEST_F(CommandTest, StopEndsBackgroundBatchesAndMarksWhatDidNotRun) {
  // With a single batch thread, r1's endless retries keep r2 and r3 from starting, so the stop
  // meets one member that ran and two that did not.
  Build({.batch_parallel = 1, .retry_limit = 1000000000});
  FailDriver(Kind::kRun);
  FailDriver(Kind::kBatchRun);
  auto sync = Batch({{"tableId", "t1"},
                     {"tableDataIds", {"r1", "r2", "r3"}},
                     {"type", "sync"},
                     {"command", {{"name", "open"}, {"retry", 1000000000}}}});
  ASSERT_TRUE(sync.ok()) << sync.error().Error();
  ASSERT_TRUE(sim_driver_->WaitReceived(Kind::kRun, 3, 5s));  // r1 retrying
  // An "all" batch retries on its caller's thread.
  auto all = std::async(std::launch::async, [&] {
    return Batch({{"tableId", "t1"},
                  {"tableDataIds", {"r1", "r2"}},
                  {"type", "all"},
                  {"command", {{"name", "open"}, {"retry", 1000000000}}}});
  });
  ASSERT_TRUE(sim_driver_->WaitReceived(Kind::kBatchRun, 2, 5s));

  auto stopped = std::async(std::launch::async, [&] { driver_->Stop(); });
  // Stop has to return while both batches still have about a billion retries left, so it must
  // interrupt them rather than wait them out.
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(all.wait_for(10s), std::future_status::ready);
  auto all_id = all.get();
  // Being stopped does not turn an accepted batch into an error; the caller still gets the id and
  // can read the outcome.
  ASSERT_TRUE(all_id.ok()) << all_id.error().Error();

  // Nothing more reaches the driver or the stores.
  const size_t runs = sim_driver_->ReceivedOn(Kind::kRun).size();
  const size_t batches = sim_driver_->ReceivedOn(Kind::kBatchRun).size();
  const size_t rows = Instructions().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kRun).size(), runs);
  EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kBatchRun).size(), batches);
  EXPECT_EQ(Instructions().size(), rows);
  // The attempts under way at the stop (one of each batch) may have stored
  // their instruction and then met the stop before sending.
  EXPECT_LE(rows, runs + batches + 2);

  auto progress = driver_->GetBatchRunLog(ctx_, *sync);
  ASSERT_TRUE(progress.contains("r1")) << progress.dump();
  // r1 was tried, so it reports how its attempts ended and not that it was abandoned.
  EXPECT_NE(progress["r1"], bll::kMsgBatchAbandoned);
  EXPECT_EQ(progress["r2"], bll::kMsgBatchAbandoned);
  EXPECT_EQ(progress["r3"], bll::kMsgBatchAbandoned);
  EXPECT_TRUE(driver_->GetBatchRunLog(ctx_, *all_id).contains("batchRun"));
  // A batch asked for while stopping runs nothing.
  auto late = Batch({{"tableId", "t1"},
                     {"tableDataIds", {"r1"}},
                     {"type", "async"},
                     {"command", {{"name", "open"}}}});
  // The request is accepted even now, and its member is marked as abandoned, so a client polling
  // the id finds an end instead of waiting.
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(WaitProgress(*late, 1), json({{"r1", bll::kMsgBatchAbandoned}}));
  EXPECT_EQ(sim_driver_->ReceivedOn(Kind::kRun).size(), runs);
}

TEST_F(CommandTest, TooLargeForTheDriverIsRefusedBeforeSendingAndTheSessionStays) {
  // 64 << 10 is the 65536 of the error text, and the 307200 bytes of the parameter alone exceed
  // it.
  Build({.max_message = 64 << 10});
  const json params = {{"blob", std::string(300 << 10, 'x')}};
  auto answer = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}, {"params", params}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Code, bll::kCodeSendFailed);
  EXPECT_NE(answer.error().Error().find("larger than the 65536 bytes a driver accepts"),
            std::string::npos)
      << answer.error().Error();
  EXPECT_TRUE(sim_driver_->ReceivedOn(Kind::kRun).empty());
  // The refusal happens in the hub, so the driver's stream is not broken, and the small command
  // that follows goes through on it.
  EXPECT_EQ(driver_->Sessions(), 1u);
  auto ok = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}, {"params", {{"a", 1}}}});
  ASSERT_TRUE(ok.ok()) << ok.error().Error();

  // The failure's operation log is kept, without the oversized parameters.
  auto logs = sim_->Logs();
  ASSERT_EQ(logs.size(), 2u);
  // The placeholder gives the size of the parameters as serialised JSON, so the log stays small
  // but still tells why the command failed.
  EXPECT_EQ(logs[0]["data"]["params"],
            "(parameters of " + std::to_string(params.dump().size()) + " bytes left out)");
  EXPECT_EQ(logs[0]["message"], "<span style=\"color: red\">" + answer.error().Error() + "</span>");
  EXPECT_EQ(logs[1]["data"]["params"], json({{"a", 1}}));
}

TEST_F(CommandTest, LongErrorTextsAreCutWhereverTheyGo) {
  FailDriver(Kind::kRun, std::string(1 << 20, 'e'));
  auto answer = Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}});
  ASSERT_FALSE(answer.ok());
  // The first kMaxErrorText bytes are kept, followed by a note with the full length of 1048576.
  // The same cut text is expected in the answer, the step and the operation log.
  const std::string cut = std::string(service::kMaxErrorText, 'e') + "…(cut, " +
                          std::to_string(1 << 20) + " bytes in all)";
  EXPECT_EQ(answer.error().Error(), cut);
  EXPECT_EQ(answer.error().Message, cut);
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].desc, cut);
  auto logs = sim_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], "<span style=\"color: red\">" + cut + "</span>");
}

TEST_F(CommandTest, SiblingServicesRunCommandsOverTheDriverProtocol) {
  // ChangeCommand and BatchCommand of the provider reach Run and BatchRun
  // with trigger type "service".
  bll::CommandCaller caller{"service", "", project_, "u1"};
  auto out = driver_->ChangeCommand(ctx_, caller,
                                    {{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}});
  ASSERT_TRUE(out.ok()) << out.error().Error();
  // A number where the table's id should be does not decode, so the request fails with the parse
  // code before any command is run.
  auto bad = driver_->ChangeCommand(ctx_, caller, {{"table", 5}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code, entity::kCodeParseRequest);
  auto id = driver_->BatchCommand(ctx_, caller,
                                  {{"tableId", "t1"},
                                   {"tableDataIds", {"r2"}},
                                   {"type", "all"},
                                   {"command", {{"name", "open"}}}});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  EXPECT_EQ(id->size(), 36u);
}

// Each request moves exactly one outcome of its kind and trigger type, once
// whatever its retries, and its kind's duration once; attempts count retries.
TEST_F(CommandTest, EachRequestCountsOneOutcomeOnce) {
  Build({.metrics = true});
  const json open = {{"table", "t1"}, {"tableData", "r1"}, {"name", "open"}};
  // Each case performs its request inside `act`, between two readings of the registry. The order
  // counts: the cases share one hub, and those that change the driver's behaviour for commands set
  // it back to echoing. A trigger type chosen by the caller is counted as "other", so callers
  // cannot create new series.
  const struct {
    const char* name;
    std::function<void()> act;
    std::string series;  // the one driver_commands_total series that moves
    const char* kind;
    double attempts;
  } cases[] = {
      {"command answered", [&] { EXPECT_TRUE(Run(open).ok()); }, CommandSeries("command", "ok"),
       "command", 1},
      {"sibling service's command", [&] { EXPECT_TRUE(Run(open, "service").ok()); },
       CommandSeries("command", "ok", "service"), "command", 1},
      {"a caller's own trigger type", [&] { EXPECT_TRUE(Run(open, "nightly-job").ok()); },
       CommandSeries("command", "ok", "other"), "command", 1},
      {"driver error, retried",
       [&] {
         FailDriver(Kind::kRun);
         json cmd = open;
         // Two repeats after the first attempt: the attempts counter moves by three, the outcome
         // and the duration by one.
         cmd["retry"] = 2;
         EXPECT_FALSE(Run(cmd).ok());
         sim_driver_->SetBehaviour(Kind::kRun, {Mode::kEcho});
       },
       CommandSeries("command", "failed"), "command", 3},
      {"table the platform does not know",
       [&] {
         EXPECT_FALSE(Run({{"table", "t404"}, {"tableData", "r1"}, {"name", "open"}}).ok());
       },
       CommandSeries("command", "failed"), "command", 1},
      {"unknown command",
       [&] {
         EXPECT_FALSE(Run({{"table", "t1"}, {"tableData", "r1"}, {"name", "nope"}}).ok());
       },
       CommandSeries("command", "refused"), "command", 1},
      {"table nobody routed",
       [&] {
         EXPECT_FALSE(Run({{"table", "t2"}, {"tableData", "r9"}, {"name", "open"}}).ok());
       },
       CommandSeries("command", "refused"), "command", 1},
      {"driver that never answers",
       [&] {
         sim_driver_->SetBehaviour(Kind::kRun, {Mode::kSilent});
         auto answer = Run(open);
         ASSERT_FALSE(answer.ok());
         EXPECT_EQ(answer.error().Code, bll::kCodeReplyTimeout);
         sim_driver_->SetBehaviour(Kind::kRun, {Mode::kEcho});
       },
       CommandSeries("command", "timeout"), "command", 1},
      {"tag write answered",
       [&] {
         EXPECT_TRUE(
             Write({{"table", "t1"}, {"tableData", "r1"}, {"id", "speed"}, {"params", 7}}).ok());
       },
       CommandSeries("tag_write", "ok"), "tag_write", 1},
      {"tag write the driver refuses",
       [&] {
         // Not set back, as the tag write after it is refused before it would reach the driver.
         FailDriver(Kind::kWriteTag);
         EXPECT_FALSE(
             Write({{"table", "t1"}, {"tableData", "r1"}, {"id", "speed"}, {"params", 7}}).ok());
       },
       CommandSeries("tag_write", "failed"), "tag_write", 1},
      {"tag write of an unknown tag",
       [&] {
         EXPECT_FALSE(Write({{"table", "t1"}, {"tableData", "r1"}, {"id", "nope"}}).ok());
       },
       CommandSeries("tag_write", "refused"), "tag_write", 1},
      // Last: the driver goes away, and with it every later command.
      {"driver not connected",
       [&] {
         sim_driver_->Shutdown();
         sim_driver_.reset();
         // The hub notices the closed streams some time after the shutdown, so the command waits
         // until no session is left.
         for (int i = 0; i < 500 && driver_->Sessions() > 0; ++i) {
           std::this_thread::sleep_for(5ms);
         }
         ASSERT_EQ(driver_->Sessions(), 0u);
         auto answer = Run(open);
         ASSERT_FALSE(answer.ok());
         EXPECT_EQ(answer.error().Code, model::kCodeServiceNotFound) << answer.error().Error();
       },
       CommandSeries("command", "refused"), "command", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Samples(*metrics_);
    c.act();
    const auto after = Samples(*metrics_);
    // Comparing the whole map shows both that the expected series moved by one and that no other
    // outcome or trigger type moved with it.
    EXPECT_EQ(Moved(before, after, "driver_commands_total"),
              (std::map<std::string, double>{{c.series, 1}}));
    const std::string kind = std::string("{kind=\"") + c.kind + "\"}";
    EXPECT_EQ(
        Moved(before, after, "driver_command_attempts_total"),
        (std::map<std::string, double>{{"driver_command_attempts_total" + kind, c.attempts}}));
    EXPECT_EQ(Moved(before, after, "driver_command_duration_seconds_count"),
              (std::map<std::string, double>{{"driver_command_duration_seconds_count" + kind, 1}}));
  }
}

TEST_F(CommandTest, BatchesCountTheirMembersAndWhileTheyRun) {
  Build({.metrics = true});
  const std::string running = "driver_batches_running";
  // Takes a new reading at each call; indexing answers 0 for a gauge that has no sample yet.
  auto gauge = [&] { return Samples(*metrics_)[running]; };
  EXPECT_EQ(gauge(), 0);
  // Slow answers keep the batch running while it is looked at.
  Behaviour slow{.mode = Mode::kEcho};
  slow.delay = 300ms;
  sim_driver_->SetBehaviour(Kind::kRun, slow);
  auto before = Samples(*metrics_);
  auto id = Batch({{"tableId", "t1"},
                   {"tableDataIds", {"r1", "r7", "r3"}},
                   {"type", "sync"},
                   {"command", {{"name", "open"}}}});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  // The batch counts as running from the moment the call returns, before any member has finished.
  EXPECT_EQ(gauge(), 1);
  ASSERT_EQ(WaitProgress(*id, 3).size(), 3u);
  // The gauge falls after the last member's progress is written, so zero may come a little later
  // than the third member.
  for (int i = 0; i < 500 && gauge() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gauge(), 0);
  auto after = Samples(*metrics_);
  // r7 is not in the table: refused before anything was sent.
  EXPECT_EQ(Moved(before, after, "driver_commands_total"),
            (std::map<std::string, double>{{CommandSeries("batch_member", "ok"), 2},
                                           {CommandSeries("batch_member", "refused"), 1}}));
  // The refused r7 has a duration as well, because it was started; here all three members ran.
  EXPECT_EQ(Moved(before, after, "driver_command_duration_seconds_count"),
            (std::map<std::string, double>{
                {"driver_command_duration_seconds_count{kind=\"batch_member\"}", 3}}));

  // An "all" batch is one request, whatever its members; it runs on the
  // caller's thread and is over when the call returns.
  FailDriver(Kind::kBatchRun);
  // The next comparison starts from the last reading, so the first batch's counts do not show up
  // in it.
  before = after;
  auto all = Batch({{"tableId", "t1"},
                    {"tableDataIds", {"r1", "r2"}},
                    {"type", "all"},
                    {"command", {{"name", "open"}, {"retry", 1}}}});
  ASSERT_TRUE(all.ok()) << all.error().Error();
  EXPECT_EQ(gauge(), 0);
  after = Samples(*metrics_);
  EXPECT_EQ(Moved(before, after, "driver_commands_total"),
            (std::map<std::string, double>{{CommandSeries("batch_all", "failed"), 1}}));
  EXPECT_EQ(
      Moved(before, after, "driver_command_attempts_total"),
      (std::map<std::string, double>{{"driver_command_attempts_total{kind=\"batch_all\"}", 2}}));
  // One that cannot start counts as refused.
  before = after;
  // Has no table id. There is no batch to run, yet the request must appear in the counts.
  EXPECT_FALSE(
      Batch({{"type", "all"}, {"tableDataIds", {"r1"}}, {"command", {{"name", "open"}}}}).ok());
  EXPECT_EQ(Moved(before, Samples(*metrics_), "driver_commands_total"),
            (std::map<std::string, double>{{CommandSeries("batch_all", "refused"), 1}}));
}

// Members a stop keeps from running count as cancelled, as does the one
// whose exchange the stop ended, and no batch counts as running any more:
// neither the one under way nor one still waiting for the pool's thread.
TEST_F(CommandTest, StoppedBatchCountsItsMembersCancelledAndEnds) {
  Build({.batch_parallel = 1, .metrics = true});
  // The silent driver holds r1 in its exchange. The stop must come before the two seconds of the
  // reply limit, or r1 would count as a timeout and not as cancelled.
  sim_driver_->SetBehaviour(Kind::kRun, {Mode::kSilent});
  const auto before = Samples(*metrics_);
  auto id = Batch({{"tableId", "t1"},
                   {"tableDataIds", {"r1", "r2", "r3"}},
                   {"type", "sync"},
                   {"command", {{"name", "open"}}}});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  // Makes sure that r1 has been sent when the stop comes, so exactly one member is under way.
  ASSERT_TRUE(sim_driver_->WaitReceived(Kind::kRun, 1, 5s));
  auto waiting = Batch({{"tableId", "t1"},
                        {"tableDataIds", {"r1", "r2"}},
                        {"type", "async"},
                        {"command", {{"name", "open"}}}});
  ASSERT_TRUE(waiting.ok()) << waiting.error().Error();
  // The second batch waits for the one thread and counts as running all the same.
  EXPECT_EQ(Samples(*metrics_).at("driver_batches_running"), 2);
  driver_->Stop();
  const auto after = Samples(*metrics_);
  EXPECT_EQ(after.at("driver_batches_running"), 0);
  // Five cancelled members: r1, whose exchange was ended, r2 and r3 of the same batch, and both
  // records of the waiting one.
  EXPECT_EQ(Moved(before, after, "driver_commands_total"),
            (std::map<std::string, double>{{CommandSeries("batch_member", "cancelled"), 5}}));
  // Only the member that ran has a duration.
  EXPECT_EQ(Moved(before, after, "driver_command_duration_seconds_count"),
            (std::map<std::string, double>{
                {"driver_command_duration_seconds_count{kind=\"batch_member\"}", 1}}));
}

}  // namespace
}  // namespace internal::grpc
