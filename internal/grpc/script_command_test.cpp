// Parameter scripts of commands over real gRPC: two projects whose table t1
// carries the same scripts, each project served by its own simulated driver,
// instructions in a real SQLite database, the platform simulator answering
// table descriptions, records and operation logs.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/bll/command.h"
#include "internal/bll/driver.h"
#include "internal/entity/decode.h"
#include "internal/grpc/hub_fixture.h"
#include "internal/store/driver_instruct.h"
#include "scripting/runner.h"
#include "service/registry/uuid.h"

namespace internal::grpc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::driversim::Kind;
using tools::driversim::Mode;

// Answers what the previous call of its environment was given.
constexpr char kRemember[] =
    "function handler(v) { var prev = _state.last; _state.last = v; "
    "return prev === undefined ? 'none' : prev }";

// Describes table t1 with one command per script. A script's handler gets a parameter's value, and
// what it returns is sent to the driver in that value's place, so `{"x":1}` through "reaction"
// becomes `{"x":6}`.
json Table() {
  json commands = json::array();
  auto add = [&](const char* name, const std::string& script) {
    commands.push_back({{"name", name}, {"paramsScript", script}});
  };
  add("remember", kRemember);
  // Returns a plain value while a promise job is still queued, so the leftover job must not
  // disturb the answer.
  add("reaction", "function handler(x) { Promise.resolve().then(() => {}); return 6 }");
  // The rejection has a handler attached, so it must not count as unhandled; 1 gives 2.
  add("handledRejection",
      "function handler(x) { Promise.reject(new Error('e')).then(() => {}, () => {}); "
      "return x + 1 }");
  // The handler's answer is itself a promise, so the runner has to settle it before the parameter
  // is known; 4 gives 8.
  add("async", "async function handler(x) { return (await x) * 2 }");
  // Here the failed import is the handler's own result, while in "importLeft" the handler returns
  // x normally and the import's promise is left rejected with nobody handling it. The two reach
  // the error by different paths.
  add("import", "function handler(x) { return import('fs').then(m => 'loaded') }");
  add("importLeft", "function handler(x) { import('fs').then(() => {}); return x }");
  // 50 << 20 is 52,428,800 characters, far more than an error answer may carry.
  add("hugeThrow", "function handler(x) { throw new Error('x'.repeat(50 << 20)) }");
  return {{"id", "t1"},
          {"title", "pump"},
          {"device", {{"driver", "modbus"}, {"groupId", "g1"}, {"commands", commands}}}};
}

// Runs commands from `bll::Driver::Run` through parameter scripts to simulated drivers connected
// over gRPC. Both projects share one Driver, one script runner and one database, so only the
// project id separates them. Run() issues a command and SentParams() shows what reached that
// project's driver.
class ScriptCommandTest : public apiclient::testing::PlatformTest {
 protected:
  struct Project {
    std::string id;
    std::string service;
    std::unique_ptr<tools::driversim::SimDriver> driver;
  };

  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    sim_ = StartSim({}, apiclient::testing::AllSiblings(),
                    {{"tables", json::array({Table()})},
                     {"records", {{"t1", json::array({{{"id", "r1"}, {"name", "pump 1"}}})}}},
                     {"users", json::array({{{"id", "u1"}, {"name", "Ann"}}})}});
    ASSERT_NE(sim_, nullptr);
    auto client = MakeClient();
    ASSERT_NE(client, nullptr);
    database_.Open(bll::testing::Backend::kSqlite, "script-command");
    if (HasFatalFailure()) return;
    auto db = std::make_shared<service::database::Client>(database_.db);
    logs_ = std::make_shared<store::DriverInstructLog>(db);
    auto runner = scripting::Runner::New({});
    ASSERT_TRUE(runner.ok()) << runner.error().Error();

    bll::DriverDeps deps;
    deps.platform = client;
    deps.instructs = std::make_shared<store::DriverInstruct>(db);
    deps.instruct_logs = logs_;
    deps.scripts = std::move(runner).value();
    bll::DriverOptions options;
    options.reply_timeout = 5s;
    // Eight characters of a random UUID make the project ids differ from one run to the next.
    const std::string run = service::registry::NewRandomUUID().substr(0, 8);
    projects_[0] = {"script-a-" + run, "svc-a", nullptr};
    projects_[1] = {"script-b-" + run, "svc-b", nullptr};
    auto instances = std::make_shared<testing::FakeInstances>();
    // Each project's instance is put in place before its simulated driver connects further down.
    for (const auto& p : projects_) instances->Put(p.id, {p.service, "g1", false}, "g1");
    driver_ = std::make_shared<bll::Driver>(options, instances, std::move(deps));

    workers_ = std::make_shared<service::WorkerPool>(4, 256);
    // The provider gets the same `reloader_` the fixture keeps, which lets SetUp wait for the
    // reloads that connecting drivers cause.
    ProviderDeps pd = testing::CommandProviderDeps(driver_, workers_, reloader_);
    auto served = testing::ServeProvider(std::move(pd));
    provider_ = std::move(served.provider);
    server_ = std::move(served.server);
    ASSERT_NE(server_, nullptr);

    for (auto& p : projects_) {
      p.driver = std::make_unique<tools::driversim::SimDriver>(
          tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(server_->Port())),
          testing::Ident(p.service, p.id));
      p.driver->SetBehaviour(Kind::kStart, {Mode::kFixed});
      p.driver->SetBehaviour(Kind::kRun, {Mode::kEcho});
      p.driver->OpenAll();
    }
    // OpenAll opens several streams per driver, but they belong to one session each, so two
    // drivers make 2.
    ASSERT_TRUE(apiclient::testing::WaitFor([&] { return driver_->Sessions() == 2; }, 5s));
    // Every stream is registered once the reloads their start streams set off
    // were asked for.
    ASSERT_TRUE(reloader_->WaitCalls(2, 5s));
    std::this_thread::sleep_for(20ms);
    for (const auto& p : projects_) {
      entity::DriverInstanceSchema inst;
      inst.id = p.service;
      inst.group_id = "g1";
      inst.driver_type = "modbus";
      inst.run_mode = "one";
      inst.distributed = "average";
      entity::TableSchema t1;
      t1.id = "t1";
      // Gives t1 to the project's only instance, so the route has one possible outcome. Without it
      // a command on t1 would have no known service to go to.
      auto routed = driver_->ReloadGroup(ctx_, p.id, {inst}, std::nullopt, {t1});
      ASSERT_TRUE(routed.ok()) << routed.error().Error();
      // Both projects name their table t1, so the lookup has to depend on the project id as well
      // as the table.
      ASSERT_EQ(driver_->ServiceOfTable(p.id, "t1"), std::optional<std::string>(p.service));
    }
  }

  // Stops from the outside in: the simulated drivers close first, then the server, then the
  // workers, and only then are the provider, the Driver and the database released. The null checks
  // cover a SetUp that stopped half way.
  void TearDown() override {
    for (auto& p : projects_) {
      if (p.driver) p.driver->Shutdown();
      p.driver.reset();
    }
    if (server_) server_->Stop(200ms);
    server_.reset();
    if (workers_) workers_->Stop();
    provider_.reset();
    driver_.reset();
    database_.Close();
    PlatformTest::TearDown();
  }

  // Decodes the command from JSON, then runs it on row r1 as user u1. ASSERT macros need a void
  // function, so a failed decode is recorded with EXPECT and handed back as the error.
  service::Result<json> Run(const Project& p, const std::string& command, const json& params) {
    auto decoded = entity::Decode<entity::Command>(
        {{"table", "t1"}, {"tableData", "r1"}, {"name", command}, {"params", params}});
    EXPECT_TRUE(decoded.ok());
    if (!decoded.ok()) return std::move(decoded).error();
    return driver_->Run(ctx_, "user", "10.0.0.9", p.id, "u1", *decoded);
  }

  // The parameters of the run requests `p`'s driver received.
  std::vector<json> SentParams(const Project& p) const {
    std::vector<json> out;
    for (const auto& r : p.driver->ReceivedOn(Kind::kRun)) {
      // A request without "params" yields a null value rather than being skipped, so the size of
      // the result equals the number of run requests.
      out.push_back(json::parse(r.body).value("params", json()));
    }
    return out;
  }

  const service::Context ctx_ = service::Context::Background();
  platformsim::PlatformSim* sim_ = nullptr;
  bll::testing::BackendDatabase database_;
  std::shared_ptr<store::DriverInstructLog> logs_;
  // Created with the fixture, so it exists before SetUp passes it to the provider.
  std::shared_ptr<testing::RecordingReloader> reloader_ =
      std::make_shared<testing::RecordingReloader>();
  std::shared_ptr<bll::Driver> driver_;
  std::shared_ptr<service::WorkerPool> workers_;
  std::unique_ptr<DriverProvider> provider_;
  std::unique_ptr<service::server::GrpcServer> server_;
  Project projects_[2];
};

// The steps alternate between the projects. If `_state` were shared, B's first call would receive
// "secret of A" instead of "none". The second round shows that state does last between calls of
// one project: A then receives its own first value.
TEST_F(ScriptCommandTest, TwoProjectsWithTheSameScriptNeverShareItsState) {
  const Project& a = projects_[0];
  const Project& b = projects_[1];
  // Each step: the project, what it sends, what its driver must receive.
  const struct {
    const Project* project;
    const char* sent;
    const char* received;
  } steps[] = {
      {&a, "secret of A", "none"},
      {&b, "value of B", "none"},
      {&a, "second of A", "secret of A"},
      {&b, "second of B", "value of B"},
  };
  for (const auto& s : steps) {
    auto answer = Run(*s.project, "remember", {{"v", s.sent}});
    ASSERT_TRUE(answer.ok()) << s.sent << ": " << answer.error().Error();
    auto sent = SentParams(*s.project);
    ASSERT_FALSE(sent.empty()) << s.sent;
    // The driver gets the script's return value, which is the value sent one step earlier, not the
    // one just sent.
    EXPECT_EQ(sent.back(), json({{"v", s.received}})) << s.sent;
  }
  // Beyond the last request checked in each step, this searches the whole history of each driver
  // for text of the other project.
  for (const auto& params : SentParams(b)) {
    EXPECT_EQ(params.dump().find("of A"), std::string::npos) << params.dump();
  }
  for (const auto& params : SentParams(a)) {
    EXPECT_EQ(params.dump().find("of B"), std::string::npos) << params.dump();
  }
}

TEST_F(ScriptCommandTest, PromiseJobsAndImportAnswerOrFailWithoutHarmingTheHub) {
  const Project& a = projects_[0];
  const struct {
    const char* command;
    json params;
    json received;     // by the driver, when the command succeeds
    const char* text;  // else part of the error's text
  } cases[] = {
      {"reaction", {{"x", 1}}, {{"x", 6}}, nullptr},
      {"handledRejection", {{"x", 1}}, {{"x", 2}}, nullptr},
      {"async", {{"x", 4}}, {{"x", 8}}, nullptr},
      {"import", {{"x", 1}}, nullptr, "import"},
      {"importLeft", {{"x", 1}}, nullptr, "unhandled promise rejection: "},
  };
  // Counts the successful commands only, so it ends at 3 after the five cases. A failed script
  // must leave the driver's request count where it was.
  size_t sent = 0;
  for (const auto& c : cases) {
    auto answer = Run(a, c.command, c.params);
    if (c.text == nullptr) {
      ASSERT_TRUE(answer.ok()) << c.command << ": " << answer.error().Error();
      ++sent;
      auto params = SentParams(a);
      ASSERT_EQ(params.size(), sent) << c.command;
      EXPECT_EQ(params.back(), c.received) << c.command;
    } else {
      // A script failure is answered as a 400 with the script code, and the command stops before
      // anything goes to the driver.
      ASSERT_FALSE(answer.ok()) << c.command;
      EXPECT_EQ(answer.error().StatusCode, 400) << c.command;
      EXPECT_EQ(answer.error().Code, bll::kCodeScript) << c.command;
      EXPECT_THAT(answer.error().Error(), ::testing::HasSubstr(c.text)) << c.command;
      EXPECT_EQ(SentParams(a).size(), sent) << c.command;
    }
    // The hub still serves the other project.
    auto other = Run(projects_[1], "async", {{"x", 1}});
    // This command goes to the second project's driver, so it does not change the count kept for
    // the first.
    ASSERT_TRUE(other.ok()) << c.command << ": " << other.error().Error();
  }
}

TEST_F(ScriptCommandTest, AHugeThrownTextIsCutInTheAnswerAndTheStepLog) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = Run(projects_[0], "hugeThrow", {{"x", 1}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Code, bll::kCodeScript);
  const std::string text = answer.error().Error();
  const std::string mark(scripting::kTruncatedMark);
  EXPECT_THAT(text, ::testing::StartsWith("Error: xxx"));
  EXPECT_THAT(text, ::testing::EndsWith(mark));
  // The limit applies to the text without the mark, hence the sum of both sizes.
  EXPECT_LE(text.size(), scripting::kMaxErrorText + mark.size());
  // Bounds the whole call, including the script's work of building the huge string.
  EXPECT_LT(took, 5s);

  service::database::QueryOption all;
  all.project = {"id", "serialNo", "status", "desc"};
  auto steps = logs_->Query(ctx_, projects_[0].id, all);
  ASSERT_TRUE(steps.ok()) << steps.error().Error();
  // The failed command leaves exactly one step in the log, and its description must equal the cut
  // text of the answer, so the full text is not stored either.
  ASSERT_EQ(steps->second.size(), 1u);
  EXPECT_EQ(steps->second[0].desc, text);
}

}  // namespace
}  // namespace internal::grpc
