// Configuration reloads over real gRPC: instances stored on SQLite, tables
// from the platform simulator, simulated drivers receiving their documents
// on their start streams.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_instance.h"
#include "internal/entity/convert.h"
#include "internal/entity/decode.h"
#include "internal/grpc/hub_fixture.h"
#include "internal/store/driver_instance.h"
#include "service/cron/clock.h"
#include "service/json/json.h"
#include "service/metrics/samples.h"

namespace internal::grpc {
namespace {

using service::metrics::Samples;

using namespace std::chrono_literals;
using tools::driversim::Kind;
using tools::driversim::SimDriver;

// `count` tables of `driver` in `group`, each with `devices` records named
// "<table>-d<i>"; table ids are "<prefix><i>".
void AddTables(nlohmann::json& fixture, const std::string& prefix, int count, int devices,
               const std::string& driver, const std::string& group) {
  // The new tables are appended to what the fixture already holds, so repeated calls must use
  // different prefixes. Only the JSON changes here; the simulator sees it after SetFixture. With
  // prefix "t", count 2 and devices 1 the result is tables t0 and t1 with records t0-d0 and t1-d0.
  for (int t = 0; t < count; ++t) {
    std::string id = prefix + std::to_string(t);
    fixture["tables"].push_back({{"id", id},
                                 {"device",
                                  {{"driver", driver},
                                   {"groupId", group},
                                   {"settings", {{"port", 502}}},
                                   {"tags", {{{"id", "speed"}, {"unit", "rpm"}}}},
                                   {"commands", {{{"name", "start"}}}},
                                   {"events", {{{"id", "overheat"}, {"level", 1}}}}}}});
    nlohmann::json records = nlohmann::json::array();
    // The loop index becomes the device's "slave" setting, so records of one table differ in
    // content as well as in id, and a test can change one device's setting alone.
    for (int d = 0; d < devices; ++d) {
      records.push_back({{"id", id + "-d" + std::to_string(d)},
                         {"name", "device " + std::to_string(d)},
                         {"device", {{"settings", {{"slave", d}}}}},
                         {"disable", false},
                         {"off", false}});
    }
    fixture["records"][id] = records;
  }
}

// The series starting with `prefix` whose value differs between two
// readings, with the difference; of histograms only the count (buckets and
// sums depend on the time taken).
std::map<std::string, double> Moved(const std::map<std::string, double>& before,
                                    const std::map<std::string, double>& after,
                                    const std::string& prefix) {
  // The qualified name matters: unqualified, the call would pick this function again and recurse
  // without end.
  auto out = service::metrics::Moved(before, after, prefix);
  // A histogram's "_count{" series passes this filter, which is what lets ReloadDurations be
  // compared exactly. Leaving the buckets and sums in would make expectations depend on how fast
  // the machine runs.
  std::erase_if(out, [](const auto& each) {
    return each.first.find("_bucket{") != std::string::npos ||
           each.first.find("_sum{") != std::string::npos;
  });
  return out;
}

// These three helpers spell series names exactly as the samples do, including label order, because
// the tests use them as map keys. ReloadSeries("http", "ok") gives
// driver_reloads_total{origin="http",outcome="ok"}.
std::string ReloadSeries(const std::string& origin, const std::string& outcome) {
  return "driver_reloads_total{origin=\"" + origin + "\",outcome=\"" + outcome + "\"}";
}
std::string ReloadDurations(const std::string& origin) {
  return "driver_reload_duration_seconds_count{origin=\"" + origin + "\"}";
}
std::string PushSeries(const std::string& outcome) {
  return "driver_reload_pushes_total{outcome=\"" + outcome + "\"}";
}

// Wires a real provider and server around one bll::Driver for each test. A test usually edits
// fixture_, publishes it with SetFixture, stores instances with Seed or SeedGroup, connects
// drivers and calls Settle before it reloads. Settling matters because opening a start stream sets
// off a reload of its own, whose documents and counters would otherwise mix with those the test
// looks at.
class ReloadTest : public apiclient::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
    // here before anything is built on top of it.
    if (HasFatalFailure()) return;
    fixture_ = apiclient::testing::SampleFixture();
    // The sample's own tables and records are dropped, so that a group holds just the tables the
    // test adds and exact counts and ids can be expected.
    fixture_["tables"] = nlohmann::json::array();
    fixture_["records"] = nlohmann::json::object();
    sim_ = StartSim({}, {"core", "spm"}, fixture_);
    ASSERT_NE(sim_, nullptr);
    auto platform = MakeClient();
    ASSERT_NE(platform, nullptr);

    // Open reports trouble as a fatal test failure rather than by a return value, hence the check
    // that follows it.
    database_.Open(bll::testing::Backend::kSqlite, "reload");
    if (HasFatalFailure()) return;
    project_ = database_.project;
    auto records = std::make_shared<service::database::Client>(database_.db);
    store_ = std::make_shared<store::DriverInstance>(records, platform);
    base_ = std::make_shared<bll::DriverInstanceBase>(
        store_, std::make_shared<bll::Operation>(std::make_shared<apiclient::operation::Client>(
                    apiclient::operation::Options{})));

    // Ticks run on the scheduler thread itself, so once the scheduler sleeps
    // again every tick due has finished.
    clock_ = std::make_shared<service::cron::ManualClock>(
        std::chrono::system_clock::from_time_t(1767225630));  // 2026-01-01 00:00:30 UTC
    // The job runs inline instead of being handed to a pool. With a pool, WaitForSleeper could
    // return while a tick was still at work, and tests would read pushes and counters too early.
    auto cron = service::cron::NewCustomCron(
        [](std::function<void()> job) {
          job();
          return true;
        },
        1s, clock_);
    cron_ = cron.first;
    stop_cron_ = cron.second;

    bll::DriverDeps deps;
    deps.instances = base_;
    deps.platform = platform;
    deps.cron = cron_;
    deps.tick_timeout = 10s;
    // The driver writes to the same registry the tests sample, which is how they see reload and
    // push counts.
    deps.metrics = metrics_;
    driver_ = std::make_shared<bll::Driver>(bll::DriverOptions{5s, 0},
                                            bll::StoredInstanceLookup(base_), std::move(deps));
    workers_ = std::make_shared<service::WorkerPool>(8, 1024);
    // One recording object fills the auth, event, command log, record and command roles the
    // provider asks for; these tests need them filled but look at none of them.
    sinks_ = std::make_shared<testing::RecordingSinks>();
    ProviderDeps pd;
    pd.driver = driver_;
    pd.workers = workers_;
    pd.auth = sinks_;
    // The driver is also the provider's reloader, so reloads set off by a start stream and those a
    // test asks for directly meet in the same object.
    pd.reloader = driver_;
    pd.events = sinks_;
    pd.command_logs = sinks_;
    pd.records = sinks_;
    pd.commands = sinks_;
    auto served = testing::ServeProvider(std::move(pd));
    provider_ = std::move(served.provider);
    server_ = std::move(served.server);
    ASSERT_NE(server_, nullptr);
  }

  // Runs even when SetUp gave up half way, hence the null checks. The order matters: the drivers
  // hang up first, the server stops before its worker pool and before the provider it serves, and
  // the schedule stops before driver_ is released, since ticks run on it.
  void TearDown() override {
    for (auto& d : drivers_) d->Shutdown();
    drivers_.clear();
    if (server_) server_->Stop(200ms);
    if (workers_) workers_->Stop();
    if (stop_cron_) stop_cron_();
    provider_.reset();
    driver_.reset();
    base_.reset();
    database_.Close();
    PlatformTest::TearDown();
  }

  // Edits to fixture_ stay local until this is called. A test that changes a table and forgets it
  // would still be reloading the old state.
  void SetFixture() { sim_->SetFixture(fixture_); }

  // Stores an instance and returns its id.
  std::string Seed(nlohmann::json form) {
    // Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The caller then gets an empty id, and the test goes on with a recorded failure.
    auto record = entity::Decode<entity::DriverInstanceSchema>(form);
    EXPECT_TRUE(record.ok()) << form.dump();
    if (!record.ok()) return {};
    // Creating through base_ applies its checks, so a form with an unreadable autoReload setting
    // is refused here. A test that needs such a row has to write it through store_.
    auto id = base_->Create(ctx_, project_, "u1", *record);
    EXPECT_TRUE(id.ok()) << form.dump() << ": " << (id.ok() ? "" : id.error().Error());
    return id.ok() ? *id : "";
  }

  // A group of one head and `nodes` nodes; returns the ids, head first.
  std::vector<std::string> SeedGroup(const std::string& group, int nodes,
                                     const std::string& distributed = "average",
                                     const std::string& driver_type = "modbus") {
    // Only the head carries the distribution and the device settings; nodes carry neither. The ids
    // come back in creation order, and the distribution tests rely on that order to say which
    // instance gets which tables. With nodes 0 the group is the head alone.
    std::vector<std::string> ids;
    ids.push_back(Seed({{"name", group + "-head"},
                        {"groupId", group},
                        {"driverType", driver_type},
                        {"runMode", "cluster"},
                        {"distributed", distributed},
                        {"device", {{"settings", {{"host", "10.0.0.1"}}}}}}));
    for (int i = 0; i < nodes; ++i) {
      ids.push_back(Seed({{"name", group + "-node" + std::to_string(i)},
                          {"groupId", group},
                          {"driverType", driver_type},
                          {"runMode", "node"}}));
    }
    return ids;
  }

  // Connects a simulated driver for instance `id` with its start stream open.
  SimDriver* Connect(const std::string& id, const std::string& driver_type = "modbus") {
    // Each simulated driver is held by unique_ptr, so the returned raw pointer stays valid when
    // the vector grows. It ends when TearDown clears drivers_.
    drivers_.push_back(std::make_unique<SimDriver>(
        tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(server_->Port())),
        testing::Ident(id, project_, driver_type)));
    auto* sim = drivers_.back().get();
    // The count is taken before the stream opens; taken afterwards, a quick connection would
    // already be included and the loop would wait for a second one. The wait is bounded at 500
    // steps of 5 ms, about 2.5 seconds, and a driver still missing is a non-fatal failure. Only
    // the session is awaited, not the reload it sets off.
    const size_t before = driver_->Sessions();
    sim->Open(Kind::kStart);
    for (int i = 0; i < 500 && driver_->Sessions() == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GT(driver_->Sessions(), before) << "driver " << id << " did not connect";
    return sim;
  }

  // Waits until no reload has run for a moment (stream-set-off reloads
  // are asynchronous).
  void Settle() {
    // One idle reading is not enough, because a reload may be about to start. It takes 20 idle
    // polls in a row, about 200 ms, and one busy poll sets the count back to zero. After 3000
    // polls, about 30 seconds, it returns without reporting a failure, so a reload that hangs
    // shows up in later checks.
    for (int quiet = 0, i = 0; quiet < 20 && i < 3000; ++i) {
      std::this_thread::sleep_for(10ms);
      quiet = driver_->ReloadsIdle() ? quiet + 1 : 0;
    }
  }

  // Returns JSON null when nothing arrived on the start stream, so callers that cannot be sure of
  // a document check is_object() first. The ordered type keeps keys in the order the driver
  // received them.
  static nlohmann::ordered_json LastDocument(const SimDriver& sim) {
    auto got = sim.ReceivedOn(Kind::kStart);
    if (got.empty()) return nullptr;
    nlohmann::ordered_json doc;
    std::string err;
    EXPECT_TRUE(service::ParseJSON(got.back().body, &doc, &err)) << err;
    return doc;
  }

  // Needs a document that has "tables": access through a const reference adds no missing key, so
  // null from LastDocument must not be passed in.
  static std::vector<std::string> TableIds(const nlohmann::ordered_json& doc) {
    std::vector<std::string> ids;
    for (const auto& t : doc["tables"]) ids.push_back(t["id"].get<std::string>());
    return ids;
  }

  // Runs on the calling thread and returns the outcome, and the tests read the drivers' documents
  // right afterwards. The counters list it under the origin "http", as opposed to "connection" and
  // "schedule".
  service::Status Reload(const std::string& group) {
    return driver_->Reload(ctx_, "", project_, group);
  }

  // A background context never ends by itself, so reloads made with it are not cut short by their
  // caller. The test about waiting callers builds its own contexts.
  const service::Context ctx_ = service::Context::Background();
  nlohmann::json fixture_;
  platformsim::PlatformSim* sim_ = nullptr;
  bll::testing::BackendDatabase database_;
  std::string project_;
  std::shared_ptr<store::DriverInstance> store_;
  std::shared_ptr<bll::DriverInstanceBase> base_;
  std::shared_ptr<service::cron::ManualClock> clock_;
  std::shared_ptr<service::cron::CustomCron> cron_;
  std::function<void()> stop_cron_;
  std::shared_ptr<service::metrics::Registry> metrics_ =
      std::make_shared<service::metrics::Registry>();
  std::shared_ptr<bll::Driver> driver_;
  std::shared_ptr<service::WorkerPool> workers_;
  std::shared_ptr<testing::RecordingSinks> sinks_;
  std::unique_ptr<DriverProvider> provider_;
  std::unique_ptr<service::server::GrpcServer> server_;
  // Owns the simulated drivers behind the raw pointers that Connect hands out.
  std::vector<std::unique_ptr<SimDriver>> drivers_;
};

TEST_F(ReloadTest, GroupWithoutConnectedInstancesPushesNothingAndKeepsRoutes) {
  AddTables(fixture_, "t", 2, 1, "modbus", "g1");
  SetFixture();
  // The instances exist in the store but none is connected, which is a different error from a
  // group the store does not know.
  SeedGroup("g1", 1);
  auto st = Reload("g1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, bll::kCodeNoRunningInstance);
  EXPECT_EQ(st.error().StatusCode, 400);
  EXPECT_EQ(st.error().Message, "查询的可用驱动实例列表都为空");
  // A reload that reached no driver must not leave a route, or calls for t0 would be directed to
  // an instance that never got the table.
  EXPECT_FALSE(driver_->ServiceOfTable(project_, "t0"));

  // An unknown group is the instance store's error.
  st = Reload("nope");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, bll::kCodeGroupEmpty);
  EXPECT_EQ(st.error().Message, "未查到对应的驱动实例");

  // Group ids asked for from outside leave nothing behind once answered.
  for (int i = 0; i < 20; ++i) (void)Reload("unknown-" + std::to_string(i));
  // Zero covers g1 and "nope" from above as well as the twenty unknown groups: no per-group gate
  // may outlive its requests, or made-up ids would make the map grow without limit.
  EXPECT_EQ(driver_->ReloadGates(), 0u);
}

TEST_F(ReloadTest, ProjectsSharingAGroupIdOnSqliteNeverReachEachOthersDrivers) {
  // On SQLite both projects read the one instance table: project B's
  // reload of g1 sees A's instance too, but A's driver is A's alone.
  AddTables(fixture_, "t", 2, 1, "modbus", "g1");
  SetFixture();
  const std::string a_head = SeedGroup("g1", 0).front();
  auto* a_driver = Connect(a_head);
  Settle();
  // This one document comes from the reload the connection set off; no reload has been asked for
  // yet. It is the baseline for the check after project B's attempt.
  ASSERT_EQ(a_driver->ReceivedOn(Kind::kStart).size(), 1u);
  ASSERT_EQ(driver_->ServiceOfTable(project_, "t0"), std::optional<std::string>(a_head));

  const std::string other = project_ + "-b";
  auto st = driver_->Reload(ctx_, "", other, "g1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, bll::kCodeNoRunningInstance);
  EXPECT_EQ(a_driver->ReceivedOn(Kind::kStart).size(), 1u);
  EXPECT_FALSE(driver_->ServiceOfTable(other, "t0"));

  // A debug request of B for the group reaches no driver of A; A's own does.
  a_driver->Open(Kind::kDebug);
  // Connect waits for a start stream by session count, but this debug stream is opened directly
  // and has no such signal, so a fixed pause gives the server time to take it in.
  std::this_thread::sleep_for(100ms);
  auto debug = driver_->Debug(ctx_, other, "g1", "{}");
  ASSERT_FALSE(debug.ok());
  EXPECT_EQ(debug.error().Code, bll::kCodeSchemaOrDebugFailed);
  EXPECT_TRUE(a_driver->ReceivedOn(Kind::kDebug).empty());
  // The counterpart that gives the refusal above its meaning: the same stream does answer its own
  // project, so B's failure was not just a debug stream that had not opened.
  auto own = driver_->Debug(ctx_, project_, "g1", "{}");
  ASSERT_TRUE(own.ok()) << own.error().Error();
  EXPECT_EQ(a_driver->ReceivedOn(Kind::kDebug).size(), 1u);
}

TEST_F(ReloadTest, AverageDistributionSharesTablesInOrder) {
  struct Case {
    int instances, tables;
    std::vector<size_t> shares;
  };
  // In these cases an instance gets the whole quotient, at least one while tables last, and the
  // last instance takes the remainder. Five tables over two give 5/2 = 2, then 3; seven over three
  // give 2, 2 and 3; two over three give 1, 1 and nothing.
  const std::vector<Case> cases = {
      {2, 5, {2, 3}}, {3, 2, {1, 1, 0}}, {3, 7, {2, 2, 3}}, {1, 3, {3}}, {2, 2, {1, 1}}};
  int n = 0;
  for (const auto& c : cases) {
    // The fixture and the database keep growing from case to case, so each case gets its own group
    // and table prefix and the earlier ones cannot change its shares.
    const std::string group = "avg" + std::to_string(n);
    const std::string prefix = group + "-t";
    SCOPED_TRACE(group);
    AddTables(fixture_, prefix, c.tables, 1, "modbus", group);
    SetFixture();
    auto ids = SeedGroup(group, c.instances - 1);
    std::vector<SimDriver*> sims;
    for (const auto& id : ids) sims.push_back(Connect(id));
    Settle();
    ASSERT_TRUE(Reload(group).ok());

    // Runs on across the instances instead of restarting, which checks that the shares are
    // consecutive slices. For five tables over two instances the first must hold t0 and t1 and the
    // second t2 to t4, each behind the group's prefix.
    size_t next = 0;
    for (size_t i = 0; i < sims.size(); ++i) {
      auto doc = LastDocument(*sims[i]);
      ASSERT_TRUE(doc.is_object()) << "instance " << i << " got no document";
      auto got = TableIds(doc);
      ASSERT_EQ(got.size(), c.shares[i]) << "instance " << i;
      for (const auto& table : got) {
        EXPECT_EQ(table, prefix + std::to_string(next++));
        EXPECT_EQ(driver_->ServiceOfTable(project_, table), ids[i]);
      }
      // A document without tables carries an empty list, never null.
      if (c.shares[i] == 0) {
        EXPECT_NE(sims[i]->ReceivedOn(Kind::kStart).back().body.find(R"("tables":[])"),
                  std::string::npos);
      }
    }
    // Catches tables that were given to nobody, which the per-instance checks alone would not
    // name.
    EXPECT_EQ(next, static_cast<size_t>(c.tables));
    ++n;
  }
}

TEST_F(ReloadTest, AllGivesEveryInstanceEveryTableAndRoutesToTheLast) {
  AddTables(fixture_, "t", 3, 1, "modbus", "g1");
  SetFixture();
  auto ids = SeedGroup("g1", 2, "all");
  std::vector<SimDriver*> sims;
  for (const auto& id : ids) sims.push_back(Connect(id));
  Settle();
  ASSERT_TRUE(Reload("g1").ok());
  for (auto* sim : sims) {
    EXPECT_EQ(TableIds(LastDocument(*sim)), (std::vector<std::string>{"t0", "t1", "t2"}));
  }
  // A route names one instance per table, so when three instances hold the same table one has to
  // win; it is the last in group order.
  for (const char* t : {"t0", "t1", "t2"}) {
    EXPECT_EQ(driver_->ServiceOfTable(project_, t), ids.back());
  }
}

TEST_F(ReloadTest, CustomizedPushesOnlyTheDisabledInstancesEmptyDocuments) {
  AddTables(fixture_, "t", 2, 1, "modbus", "g1");
  SetFixture();
  auto ids = SeedGroup("g1", 1, "customized");
  // Seeded by hand because SeedGroup cannot store a disabled instance.
  std::string off = Seed({{"name", "g1-off"},
                          {"groupId", "g1"},
                          {"driverType", "modbus"},
                          {"runMode", "node"},
                          {"disable", true}});
  std::vector<SimDriver*> sims;
  for (const auto& id : ids) sims.push_back(Connect(id));
  auto* disabled = Connect(off);
  Settle();
  ASSERT_TRUE(Reload("g1").ok());
  // Empty also covers the reloads their own connections set off: with "customized", enabled
  // instances are sent nothing at all, not even an empty document.
  for (auto* sim : sims) EXPECT_TRUE(sim->ReceivedOn(Kind::kStart).empty());
  auto doc = LastDocument(*disabled);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["id"], off);
  EXPECT_TRUE(doc["tables"].is_array() && doc["tables"].empty());
  EXPECT_FALSE(driver_->ServiceOfTable(project_, "t0"));
}

TEST_F(ReloadTest, DocumentLayoutLeavesOutDisabledAndSwitchedOffDevices) {
  // Written out instead of using AddTables because "commands" and "events" are missing on purpose:
  // the document must show them as empty lists.
  fixture_["tables"].push_back({{"id", "t1"},
                                {"device",
                                 {{"driver", "modbus"},
                                  {"groupId", "g1"},
                                  {"settings", {{"port", 502}}},
                                  {"tags", {{{"id", "speed"}}}}}}});
  // r1 leaves out "disable" and "off", which must come out as false. r2 and r3 each set one of the
  // two, and either is enough to drop the device. r4 has a null device and must still appear, with
  // an empty definition in place of null.
  fixture_["records"]["t1"] = nlohmann::json::parse(R"([
    {"id": "r1", "name": "pump 1", "device": {"settings": {"slave": 1}}},
    {"id": "r2", "name": "pump 2", "disable": true},
    {"id": "r3", "name": "pump 3", "off": true},
    {"id": "r4", "name": "pump 4", "device": null}])");
  SetFixture();
  auto ids = SeedGroup("g1", 0);
  auto* sim = Connect(ids[0]);
  Settle();
  ASSERT_TRUE(Reload("g1").ok());
  auto got = sim->ReceivedOn(Kind::kStart);
  ASSERT_FALSE(got.empty());
  const std::string empty_device =
      R"({"driver":"","groupId":"","settings":{},"tags":[],"commands":[],"events":[]})";
  // The raw text is compared, not parsed JSON, so key order and the written-out defaults are part
  // of the check. Adding, renaming or reordering a field of the document breaks this test.
  EXPECT_EQ(
      got.back().body,
      R"({"id":")" + ids[0] + R"(","name":"g1-head","driverType":"modbus",)" +
          R"("device":{"settings":{"host":"10.0.0.1"}},"tables":[{"id":"t1","device":)" +
          R"({"driver":"modbus","groupId":"g1","settings":{"port":502},"tags":[{"id":"speed"}],)" +
          R"("commands":[],"events":[]},"devices":[)" +
          R"({"id":"r1","name":"pump 1","device":{"driver":"","groupId":"","settings":{"slave":1},)" +
          R"("tags":[],"commands":[],"events":[]},"disable":false,"off":false},)" +
          R"({"id":"r4","name":"pump 4","device":)" + empty_device +
          R"(,"disable":false,"off":false}]}]})");
}

TEST_F(ReloadTest, FailedStreamReloadQueuesStartErrorsForTheDriverType) {
  AddTables(fixture_, "t", 1, 1, "modbus", "g1");
  SetFixture();
  // g1 and g2 are separate groups of the same driver type and g3 is of another. That tells an
  // error queued by driver type from one queued by group.
  auto g1 = SeedGroup("g1", 0);
  auto g2 = SeedGroup("g2", 0);
  auto other = SeedGroup("g3", 0, "average", "opcua");
  auto* same_type = Connect(g2[0]);
  auto* other_type = Connect(other[0], "opcua");
  Settle();
  // Their own connections' reloads succeeded; start from empty queues.
  driver::HealthCheckResponse hc;
  // A health check hands over the queued errors and empties the queue of the driver that asks, so
  // the later counts start from zero.
  ASSERT_TRUE(same_type->HealthCheck(&hc).ok());
  ASSERT_TRUE(other_type->HealthCheck(&hc).ok());

  platformsim::Behaviour fail;
  fail.fail = true;
  fail.info = "table service down";
  fail.detail = "maintenance";
  sim_->SetBehaviour("/core.TableSchemaService/QueryDeviceByDriverAndGroup", fail);
  // The query fails from here on, so the reload this connection sets off is the one that fails.
  // The connection itself still succeeds, which is why Connect reports nothing.
  auto* connecting = Connect(g1[0]);
  Settle();

  ASSERT_TRUE(same_type->HealthCheck(&hc).ok());
  ASSERT_EQ(hc.errors_size(), 1);
  EXPECT_EQ(hc.errors(0).code(), driver::Error::Start);
  EXPECT_NE(hc.errors(0).message().find("table service down"), std::string::npos)
      << hc.errors(0).message();
  // The other modbus driver has already read its error, yet this one still finds one of its own:
  // reading one driver's queue does not empty another's.
  ASSERT_TRUE(connecting->HealthCheck(&hc).ok());
  EXPECT_EQ(hc.errors_size(), 1);
  ASSERT_TRUE(other_type->HealthCheck(&hc).ok());
  EXPECT_EQ(hc.errors_size(), 0);

  // The same failure asked for over HTTP queues nothing.
  auto st = Reload("g1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, bll::kCodeQueryTables);
  // The platform still fails here and the caller got the error as a return value. An empty queue
  // shows that the origin of the reload, not the failure alone, decides whether drivers hear of
  // it.
  ASSERT_TRUE(same_type->HealthCheck(&hc).ok());
  EXPECT_EQ(hc.errors_size(), 0);
}

TEST_F(ReloadTest, ACallerThatEndsStopsWaitingForTheReload) {
  AddTables(fixture_, "t", 1, 1, "modbus", "g1");
  SetFixture();
  Connect(SeedGroup("g1", 0).front());
  Settle();
  // A reload that takes long holds the group; a caller behind it whose
  // context ends gets 504 at once and the reload goes on.
  platformsim::Behaviour slow;
  slow.delay = 3000ms;
  sim_->SetBehaviour("/core.TableSchemaService/QueryDeviceByDriverAndGroup", slow);
  auto running = std::async(std::launch::async, [&] { return Reload("g1"); });
  // Gives the first reload time to get into its 3 second query, so that the callers below find the
  // group busy.
  std::this_thread::sleep_for(200ms);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    // The two rounds cover both ways a context ends: cancelled by hand, and run out after 100 ms.
    service::Context caller = service::Context().WithCancel();
    if (!cancel) caller = caller.WithTimeout(100ms);
    // The lambda refers to caller, which is declared first and so destroyed last. The future of
    // std::async waits in its destructor, so the reference holds even if an ASSERT leaves the loop
    // early.
    auto waiting =
        std::async(std::launch::async, [&] { return driver_->Reload(caller, "", project_, "g1"); });
    if (cancel) {
      std::this_thread::sleep_for(100ms);
      caller.Cancel();
    }
    // The bound has to stay below what is left of the slow reload. Waiting starts about 300 ms
    // into the 3000 ms query, so a caller that sat it out would be ready after some 2.7 seconds
    // and miss the 2 seconds.
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    auto st = waiting.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().StatusCode, 504);
  }
  // The reload itself must finish normally; the callers that gave up behind it must not cancel it.
  EXPECT_TRUE(running.get().ok());
}

TEST_F(ReloadTest, ConcurrentReloadsOfAGroupCoalesceIntoOneConsistentAssignment) {
  AddTables(fixture_, "t", 10, 2, "modbus", "g1");
  SetFixture();
  auto ids = SeedGroup("g1", 3);
  std::vector<SimDriver*> sims;
  for (const auto& id : ids) sims.push_back(Connect(id));
  Settle();

  // The first reload is slow, so the others arrive while it runs.
  platformsim::Behaviour slow;
  slow.delay = 1500ms;
  sim_->SetBehaviour("/core.TableSchemaService/QueryDeviceByDriverAndGroup", slow);
  // Taken after Settle, because the four connections set off runs too and those must not count
  // towards the limit below.
  const uint64_t before = driver_->ReloadRuns();
  const auto counted = Samples(*metrics_);
  constexpr int kCallers = 24;
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The threads only add to an atomic counter, and the assertion waits until all have joined, so
    // the result does not depend on which caller finishes first.
    callers.emplace_back([&] {
      if (!Reload("g1").ok()) ++failed;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  const uint64_t runs = driver_->ReloadRuns() - before;
  EXPECT_GE(runs, 1u);
  // Requests that arrive during a run share a queued one instead of starting their own. The limit
  // of three leaves room for a thread that starts late; without sharing there would be 24 runs.
  EXPECT_LE(runs, 3u) << "requests were not coalesced";
  // Every request counts once; those that joined a queued run are the
  // difference between requests and runs.
  const auto moved = Moved(counted, Samples(*metrics_), "driver_reload");
  EXPECT_EQ(moved.at(ReloadSeries("http", "ok")), kCallers);
  EXPECT_EQ(moved.at(ReloadDurations("http")), kCallers);
  // With two runs, 22 of the 24 requests joined a run they did not start, and each run pushed to
  // the head and its three nodes, which makes 8 pushes.
  EXPECT_EQ(moved.at("driver_reloads_coalesced_total"), kCallers - static_cast<double>(runs));
  EXPECT_EQ(moved.at(PushSeries("ok")), 4 * static_cast<double>(runs));

  // Every table is served by exactly one instance, the one its route names.
  std::map<std::string, std::string> served;
  for (size_t i = 0; i < sims.size(); ++i) {
    for (const auto& t : TableIds(LastDocument(*sims[i]))) {
      // emplace reports false for a key already present, so a table found in two documents fails
      // here. The size check afterwards catches a table found in none.
      EXPECT_TRUE(served.emplace(t, ids[i]).second) << t << " served twice";
    }
  }
  EXPECT_EQ(served.size(), 10u);
  for (const auto& [table, id] : served) EXPECT_EQ(driver_->ServiceOfTable(project_, table), id);
}

// ---- scheduled reloads ----

TEST_F(ReloadTest, ScheduledTickReloadsOnlyWhenDevicesChanged) {
  AddTables(fixture_, "t", 2, 2, "modbus", "g1");
  SetFixture();
  // Seeded directly because SeedGroup has no autoReload setting. The expression has six fields
  // with seconds first: second 0 of each fifth minute.
  std::string head =
      Seed({{"name", "head"},
            {"groupId", "g1"},
            {"driverType", "modbus"},
            {"runMode", "one"},
            {"distributed", "average"},
            {"autoReload", {{"disable", false}, {"cronExpression", "0 */5 * * * *"}}}});
  auto* sim = Connect(head);
  Settle();
  ASSERT_TRUE(Reload("g1").ok());
  // An entry of 0 means the group has no schedule. Without this check, the steps that expect no
  // push would pass even if no tick ever came.
  ASSERT_NE(driver_->AutoReloadEntry(project_, "g1"), 0);
  const auto query = "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
  auto pushes = [&] { return sim->ReceivedOn(Kind::kStart).size(); };
  // The clock starts 30 seconds past the minute, so each 5 minute step passes exactly one due
  // time: from 00:00:30 to 00:05:30 it crosses 00:05:00. The ASSERT leaves the lambda alone, not
  // the test, so a scheduler that never sleeps again is recorded and the steps after it still run.
  auto tick = [&] {
    clock_->Advance(std::chrono::minutes(5));
    ASSERT_TRUE(clock_->WaitForSleeper());
  };

  // Nothing changed: the tick queries and pushes nothing.
  size_t pushed = pushes();
  size_t queried = sim_->CallsTo(query).size();
  tick();
  // The extra query proves that the tick did run, so the unchanged push count means it found no
  // difference rather than that it never fired.
  EXPECT_EQ(sim_->CallsTo(query).size(), queried + 1);
  EXPECT_EQ(pushes(), pushed);

  // Only an event definition changed: drivers are not bothered.
  fixture_["tables"][0]["device"]["events"][0]["level"] = 3;
  SetFixture();
  tick();
  EXPECT_EQ(pushes(), pushed);

  // A device disabled on the platform: reloaded at the next tick.
  fixture_["records"]["t0"][1]["disable"] = true;
  SetFixture();
  tick();
  ASSERT_EQ(pushes(), pushed + 1);
  auto doc = LastDocument(*sim);
  ASSERT_EQ(doc["tables"].size(), 2u);
  // t0 had two devices and its second is now disabled, so one is left in the document. The table
  // itself stays, which is why two are still listed.
  EXPECT_EQ(doc["tables"][0]["devices"].size(), 1u);

  // The new state is the baseline: the next tick pushes nothing.
  tick();
  EXPECT_EQ(pushes(), pushed + 1);

  // A changed tag is a change.
  fixture_["tables"][1]["device"]["tags"][0]["unit"] = "Hz";
  SetFixture();
  tick();
  EXPECT_EQ(pushes(), pushed + 2);

  // So is a device's own setting.
  fixture_["records"]["t1"][0]["device"]["settings"]["slave"] = 9;
  SetFixture();
  tick();
  // The expected counts build on one another: one push for the disabled device, one for the tag
  // and one for this setting, with none from the ticks in between.
  EXPECT_EQ(pushes(), pushed + 3);
}

TEST_F(ReloadTest, AutoReloadSettingsDecideTheSchedule) {
  struct Case {
    const char* name;
    nlohmann::json auto_reload;
    bool head_disabled;
    bool ok;
    bool scheduled;
  };
  // ok and scheduled are separate on purpose. A setting that is switched off, empty or belongs to
  // a disabled head is valid and gives no schedule, while one that cannot be read fails the
  // reload. In "0 61 * * * *" the 61 stands in the minutes field, and FOO stands where a month
  // belongs.
  const std::vector<Case> cases = {
      {"valid", {{"disable", false}, {"cronExpression", "@every 1h"}}, false, true, true},
      {"disabled setting", {{"disable", true}, {"cronExpression", "@hourly"}}, false, true, false},
      {"empty expression", {{"disable", false}, {"cronExpression", ""}}, false, true, false},
      {"empty object", nlohmann::json::object(), false, true, false},
      {"head disabled", {{"cronExpression", "@hourly"}}, true, true, false},
      {"disable as text",
       {{"disable", "true"}, {"cronExpression", "@hourly"}},
       false,
       false,
       false},
      {"expression as number", {{"cronExpression", 5}}, false, false, false},
      {"wrong field count", {{"cronExpression", "* * *"}}, false, false, false},
      {"out of range", {{"cronExpression", "0 61 * * * *"}}, false, false, false},
      {"unknown name", {{"cronExpression", "0 0 0 * FOO *"}}, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A group per case keeps the schedule lookup at the end from finding an entry left by an
    // earlier case.
    const std::string group = "auto" + std::to_string(n++);
    AddTables(fixture_, group + "-t", 1, 1, "modbus", group);
    SetFixture();
    const nlohmann::json form = {{"name", group},
                                 {"groupId", group},
                                 {"driverType", "modbus"},
                                 {"runMode", "one"},
                                 {"distributed", "average"},
                                 {"disable", c.head_disabled},
                                 {"autoReload", c.auto_reload}};
    std::string head;
    if (c.ok) {
      head = Seed(form);
    } else {
      // A setting no reload can read is refused when it is written, with
      // the reload's code; rows written before that rule still fail at
      // reload, so one is written past it.
      auto record = entity::Decode<entity::DriverInstanceSchema>(form);
      ASSERT_TRUE(record.ok());
      auto refused = base_->Create(ctx_, project_, "u1", *record);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().Code, bll::kCodeAutoReload);
      auto row = entity::ToDriverInstance(*record);
      ASSERT_TRUE(row.ok()) << row.error().Error();
      // Writes straight to the store, past the checks in base_. The id is taken from the row
      // afterwards, since this call returns only a status.
      ASSERT_TRUE(store_->Create(ctx_, project_, &*row).ok());
      head = row->id;
    }
    Connect(head);
    Settle();
    auto st = Reload(group);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Error());
    if (!st.ok()) {
      EXPECT_EQ(st.error().Code, bll::kCodeAutoReload);
      EXPECT_FALSE(st.error().Error().empty());
    }
    // The clock is not advanced in this test, so what is checked is whether an entry exists, not
    // whether it fires.
    EXPECT_EQ(driver_->AutoReloadEntry(project_, group) != 0, c.scheduled);
  }
}

// Each reload request counts once under its origin and outcome, and each
// document pushed under the push's outcome.
TEST_F(ReloadTest, ReloadsCountByOriginAndOutcome) {
  AddTables(fixture_, "t", 2, 1, "modbus", "g1");
  SetFixture();
  // The group has two instances but only the head gets connected, so a reload pushes one document,
  // not two.
  auto ids = SeedGroup("g1", 1);
  SimDriver* head = nullptr;
  // The cases run in order and build on each other: the first connects the head that the others
  // use, and the last leaves it refusing documents, so a case added after it would see failed
  // pushes.
  const struct {
    const char* name;
    std::function<void()> act;
    std::map<std::string, double> moved;  // of the driver_reload* series
  } cases[] = {
      {"a driver's start stream opens",
       [&] {
         head = Connect(ids[0]);
         // The connection's reload runs in the background; without this wait the samples could be
         // taken before it has been counted.
         Settle();
       },
       {{ReloadSeries("connection", "ok"), 1},
        {ReloadDurations("connection"), 1},
        {PushSeries("ok"), 1}}},
      {"reload over the API",
       [&] { EXPECT_TRUE(Reload("g1").ok()); },
       {{ReloadSeries("http", "ok"), 1}, {ReloadDurations("http"), 1}, {PushSeries("ok"), 1}}},
      {"unknown group",
       [&] { EXPECT_FALSE(Reload("nope").ok()); },
       {{ReloadSeries("http", "failed"), 1}, {ReloadDurations("http"), 1}}},
      {"the driver refuses its document",
       [&] {
         tools::driversim::Behaviour refuse;
         refuse.mode = tools::driversim::Mode::kError;
         refuse.error = "bad document";
         head->SetBehaviour(Kind::kStart, refuse);
         EXPECT_FALSE(Reload("g1").ok());
       },
       {{ReloadSeries("http", "failed"), 1},
        {ReloadDurations("http"), 1},
        {PushSeries("failed"), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Samples(*metrics_);
    c.act();
    // Whole maps are compared, so a series that moved without being listed fails too. For the
    // unknown group this shows that nothing was pushed, because the reload failed before it got
    // that far.
    EXPECT_EQ(Moved(before, Samples(*metrics_), "driver_reload"), c.moved);
  }
}

// A tick counts as a scheduled reload when it reloaded or failed on its
// way there; a tick that found nothing changed is no reload.
TEST_F(ReloadTest, ScheduledReloadsCountWhenTheyReloadOrFail) {
  AddTables(fixture_, "t", 1, 2, "modbus", "g1");
  SetFixture();
  std::string head =
      Seed({{"name", "head"},
            {"groupId", "g1"},
            {"driverType", "modbus"},
            {"runMode", "one"},
            {"distributed", "average"},
            {"autoReload", {{"disable", false}, {"cronExpression", "0 */5 * * * *"}}}});
  Connect(head);
  Settle();
  ASSERT_TRUE(Reload("g1").ok());
  ASSERT_NE(driver_->AutoReloadEntry(project_, "g1"), 0);
  const auto query = "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
  // The order counts: the disabled device becomes the new baseline once its tick has reloaded, and
  // the platform failure comes last because it stays in force.
  const struct {
    const char* name;
    std::function<void()> change;
    std::map<std::string, double> moved;
  } cases[] = {
      {"nothing changed", [] {}, {}},
      {"a device disabled",
       [&] {
         fixture_["records"]["t0"][1]["disable"] = true;
         SetFixture();
       },
       {{ReloadSeries("schedule", "ok"), 1},
        {ReloadDurations("schedule"), 1},
        {PushSeries("ok"), 1}}},
      {"the platform fails",
       [&] {
         platformsim::Behaviour fail;
         fail.fail = true;
         fail.info = "table service down";
         sim_->SetBehaviour(query, fail);
       },
       {{ReloadSeries("schedule", "failed"), 1}, {ReloadDurations("schedule"), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Sampled after the change and just before the clock moves, so the difference belongs to this
    // one tick.
    const auto before = Samples(*metrics_);
    clock_->Advance(std::chrono::minutes(5));
    // Returning means the tick has finished, so its counters are final when they are read on the
    // next line.
    ASSERT_TRUE(clock_->WaitForSleeper());
    EXPECT_EQ(Moved(before, Samples(*metrics_), "driver_reload"), c.moved);
  }
}

}  // namespace
}  // namespace internal::grpc
