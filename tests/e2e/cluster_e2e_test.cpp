// Real `driver` processes as one cluster on PostgreSQL, etcd and Redis: a
// driver connected to one hub is commanded, reloaded and asked through the
// others.

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cluster/relay.grpc.pb.h"
#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "tests/support/http_client.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"
#include "tests/support/tokens.h"
#include "tools/driver-sim/sim.h"
#include "tools/platform-sim/platform_sim.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Env;
using testsupport::FreePort;
using testsupport::HttpDo;
using testsupport::LoggedPort;
using tools::driversim::Kind;

constexpr char kSigningKey[] = "e2e-cluster-key";

// A project token signed with the configuration's key.
std::string ProjectToken(const std::string& project, const std::string& user) {
  return testsupport::ProjectToken(kSigningKey, project, user);
}

class ClusterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    run_ = std::to_string(rd() % 1000000000);
    name_ = "e2e-cluster-" + run_;
    project_ = "pc" + run_;
    service::etcd::Options eo;
    eo.endpoints = {Env("DRIVER_TEST_ETCD")};
    eo.dial_timeout = 5s;
    auto etcd = service::etcd::Client::Connect(eo);
    ASSERT_TRUE(etcd.ok()) << etcd.error().Error();
    platformsim::Options so;
    so.etcd = *etcd;
    so.services = {"core", "flow", "flow-engine"};
    so.metadata = {{"e2e-run", name_}};
    auto platform = platformsim::PlatformSim::Start(so, json::parse(R"({
      "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
      "users": [{"id": "u1", "name": "Ann"}],
      "tables": [{"id": "t1", "name": "valve", "properties": {},
                  "device": {"driver": "modbus", "groupId": "g1", "tags": [{"id": "tag1"}],
                             "commands": [{"name": "open"}]}},
                 {"id": "t2", "name": "pump", "properties": {},
                  "device": {"driver": "modbus", "groupId": "g1", "tags": [{"id": "tag1"}],
                             "commands": [{"name": "open"}]}}],
      "records": {"t1": [{"id": "r1", "name": "valve 1"}, {"id": "r2", "name": "valve 2"}],
                  "t2": [{"id": "p1", "name": "pump 1"}]},
      "flows": []})"));
    ASSERT_TRUE(platform.ok()) << platform.error().Error();
    platform_ = std::move(platform).value();
  }

  // The configuration of one hub; `db` "postgres" joins the cluster's
  // database, anything else is written as it is.
  std::string Config(const std::string& hub, int grpc_port, const std::string& db = "postgres",
                     int lease_ttl = 2) {
    std::string db_block;
    if (db == "postgres") {
      db_block =
          "  DB:\n    DBType: postgres\n    MaxOpenConns: 8\n    MaxIdleConns: 8\n"
          "    Postgres:\n      Host: " +
          Env("DRIVER_TEST_PG_HOST") + "\n      Port: " + Env("DRIVER_TEST_PG_PORT") +
          "\n      User: " + Env("DRIVER_TEST_PG_USER") +
          "\n      Password: " + Env("DRIVER_TEST_PG_PASSWORD") +
          "\n      DBName: " + Env("DRIVER_TEST_PG_DB") + "\n      SSLMode: disable\n";
    } else {
      db_block = "  DB:\n    DBType: sqlite3\n    Sqlite3:\n      Path: " + dir_.Path() + "/" +
                 hub + ".db\n";
    }
    return dir_.Write(hub + ".yaml",
                      "App:\n  ServerName: " + name_ +
                          "\n  Log:\n    Level: 4\n    Output: stdout\n"
                          "  Etcd:\n    Endpoints: " +
                          Env("DRIVER_TEST_ETCD") +
                          "\n    DialTimeout: 2\n"
                          "  JWTAuth:\n    SigningKey: " +
                          kSigningKey + "\n  API:\n    Type: project\n    ProjectId: " + project_ +
                          "\n    AK: ak1\n    SK: sk1\n    Timeout: 5\n    Metadata:\n"
                          "      e2e-run: " +
                          name_ + "\n  Redis:\n    Addrs: " + Env("DRIVER_TEST_REDIS") + "\n" +
                          db_block +
                          "  Server:\n    HTTP:\n      Host: 127.0.0.1\n      Port: 0\n"
                          "    GRPC:\n      Host: 127.0.0.1\n      Port: " +
                          std::to_string(grpc_port) +
                          "\nService:\n  MetricsAddress: \"\"\n  AttemptJournal: \"\"\n"
                          "  Cluster: true\n  ClusterLeaseTTL: " +
                          std::to_string(lease_ttl) + "\n  HubId: " + hub + "\n");
  }

  std::vector<std::pair<std::string, std::string>> Auth() const {
    return {{"Authorization", "Bearer " + ProjectToken(project_, "u1")},
            {"x-request-project", project_}};
  }

  // An instance of g1 named `name` stored through the hub at `http_port`,
  // with the members of `extra` besides, and the identity its driver
  // connects with.
  void StoreInstance(int http_port, const std::string& name, tools::driversim::Identity* ident,
                     const json& extra = json::object()) {
    json body = {{"name", name},
                 {"groupId", "g1"},
                 {"driverType", "modbus"},
                 {"runMode", "one"},
                 {"distributed", "average"}};
    body.update(extra);
    auto created =
        HttpDo("127.0.0.1", http_port, "POST", "/driver/driverInstance", Auth(), body.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    ident->project = project_;
    ident->driver_id = "modbus";
    ident->driver_name = "Modbus TCP";
    ident->service_id = json::parse(created.body, nullptr, false).value("InsertedID", "");
    ASSERT_FALSE(ident->service_id.empty()) << created.body;
  }

  // Hubs a, b and c of the cluster, each started and listening.
  struct ThreeHubs {
    std::vector<std::unique_ptr<testsupport::Process>> procs;
    int grpc[3] = {0, 0, 0};
    int http[3] = {0, 0, 0};
    std::string Output() const {
      std::string all;
      for (size_t i = 0; i < procs.size(); ++i) {
        all += std::string(kHubNames[i]) + ":\n" + procs[i]->Output() + "\n";
      }
      return all;
    }
  };
  static constexpr const char* kHubNames[3] = {"hub-a", "hub-b", "hub-c"};
  void StartThreeHubs(ThreeHubs* hubs) {
    for (int i = 0; i < 3; ++i) {
      hubs->grpc[i] = FreePort();
      hubs->procs.push_back(std::make_unique<testsupport::Process>(
          std::vector<std::string>{DRIVER_BINARY, "-c", Config(kHubNames[i], hubs->grpc[i])}));
      ASSERT_TRUE(hubs->procs[i]->Started());
      hubs->http[i] = LoggedPort(*hubs->procs[i], "http");
      ASSERT_NE(hubs->http[i], 0) << hubs->procs[i]->Output();
    }
  }

  testsupport::TempDir dir_;
  std::string run_, name_, project_;
  std::unique_ptr<platformsim::PlatformSim> platform_;
};

TEST_F(ClusterEndToEnd, ADriverOnOneHubIsCommandedThroughTheOther) {
  const int grpc_a = FreePort(), grpc_b = FreePort();
  testsupport::Process a({DRIVER_BINARY, "-c", Config("hub-a", grpc_a)});
  ASSERT_TRUE(a.Started());
  const int http_a = LoggedPort(a, "http");
  ASSERT_NE(http_a, 0) << a.Output();
  testsupport::Process b({DRIVER_BINARY, "-c", Config("hub-b", grpc_b)});
  ASSERT_TRUE(b.Started());
  const int http_b = LoggedPort(b, "http");
  ASSERT_NE(http_b, 0) << b.Output();
  EXPECT_TRUE(b.WaitForOutput("cluster: hub hub-b joined", 5s)) << b.Output();

  // The instance is stored through a; its driver connects to b.
  tools::driversim::Identity ident;
  ASSERT_NO_FATAL_FAILURE(StoreInstance(http_a, "modbus-1", &ident)) << a.Output();
  tools::driversim::SimDriver sim(
      tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(grpc_b)), ident);
  sim.SetBehaviour(Kind::kRun, {tools::driversim::Mode::kEcho});
  sim.SetBehaviour(Kind::kWriteTag, {tools::driversim::Mode::kEcho});
  sim.OpenAll();
  // b pushes the group's configuration on connect and routes t1 to it.
  ASSERT_TRUE(sim.WaitReceived(Kind::kStart, 1, 15s)) << b.Output();

  // A command through a reaches the driver on b; a waits until b's route
  // has reached it through etcd.
  testsupport::HttpResult ran;
  for (int i = 0; i < 100; ++i) {
    ran = HttpDo("127.0.0.1", http_a, "POST", "/driver/driver/command", Auth(),
                 R"({"table":"t1","tableData":"r1","name":"open","params":{"a":1}})");
    if (ran.status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ran.status, 200) << ran.body << a.Output();
  ASSERT_EQ(sim.ReceivedOn(Kind::kRun).size(), 1u);
  EXPECT_EQ(sim.ReceivedOn(Kind::kRun)[0].id, "r1");

  // a lists the driver b holds.
  auto listed = HttpDo("127.0.0.1", http_a, "GET", "/driver/driver/list", Auth());
  EXPECT_EQ(json::parse(listed.body, nullptr, false),
            json::array({{{"id", "modbus"}, {"name", "Modbus TCP"}}}))
      << listed.body;

  // A tag write the same way.
  auto tag = HttpDo("127.0.0.1", http_a, "POST", "/driver/driver/t1/tag", Auth(),
                    R"({"table":"t1","tableData":"r2","id":"tag1","params":{"v":2}})");
  EXPECT_EQ(tag.status, 200) << tag.body;

  // A batch through a, its progress read on b.
  auto batch = HttpDo("127.0.0.1", http_a, "POST", "/driver/driver/batchRun", Auth(),
                      R"({"tableId":"t1","tableDataIds":["r1","r2"],"type":"async",
                          "command":{"name":"open"}})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  const std::string batch_id = json::parse(batch.body, nullptr, false).get<std::string>();
  json progress;
  for (int i = 0; i < 200; ++i) {
    auto got = HttpDo("127.0.0.1", http_b, "GET", "/driver/driver/batchRunLog/" + batch_id, Auth());
    progress = json::parse(got.body, nullptr, false);
    if (progress.is_object() && progress.size() == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(progress, json({{"r1", "指令执行成功！"}, {"r2", "指令执行成功！"}})) << b.Output();

  // The relay admits no call without the hubs' credential.
  auto stub = driverhub::relay::Relay::NewStub(
      tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(grpc_b)));
  ::grpc::ClientContext cc;
  driverhub::relay::ExchangeRequest req;
  req.set_kind(driverhub::relay::RUN);
  req.set_service_id(ident.service_id);
  req.add_ids("r1");
  driverhub::relay::ExchangeReply reply;
  EXPECT_EQ(stub->Exchange(&cc, req, &reply).error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(sim.ReceivedOn(Kind::kRun).size(), 3u);  // the command and the two batch members
}

// A hub killed outright: its driver reconnects to the other hub, whose
// commands then reach it locally, and the killed hub's keys go with its lease.
TEST_F(ClusterEndToEnd, ADriverMovesOnWhenItsHubIsKilled) {
  const int grpc_a = FreePort(), grpc_b = FreePort();
  testsupport::Process a({DRIVER_BINARY, "-c", Config("hub-a", grpc_a)});
  testsupport::Process b({DRIVER_BINARY, "-c", Config("hub-b", grpc_b)});
  ASSERT_TRUE(a.Started() && b.Started());
  ASSERT_NE(LoggedPort(a, "http"), 0) << a.Output();
  const int http_b = LoggedPort(b, "http");
  ASSERT_NE(http_b, 0) << b.Output();

  tools::driversim::Identity ident;
  ASSERT_NO_FATAL_FAILURE(StoreInstance(http_b, "modbus-2", &ident)) << b.Output();
  tools::driversim::Reconnect quick;
  quick.enabled = true;
  quick.initial = 100ms;
  quick.max = 500ms;
  // Both hubs given, a first: the driver connects to a.
  tools::driversim::SimDriver sim(
      tools::driversim::MakeChannel(
          "127.0.0.1:" + std::to_string(grpc_a) + ",127.0.0.1:" + std::to_string(grpc_b), 0, quick),
      ident);
  sim.SetReconnect(quick);
  sim.SetBehaviour(Kind::kRun, {tools::driversim::Mode::kEcho});
  sim.OpenAll();
  ASSERT_TRUE(sim.WaitReceived(Kind::kStart, 1, 15s)) << a.Output();
  auto command = [&] {
    return HttpDo("127.0.0.1", http_b, "POST", "/driver/driver/command", Auth(),
                  R"({"table":"t1","tableData":"r1","name":"open"})");
  };
  testsupport::HttpResult ran;
  for (int i = 0; i < 100 && ran.status != 200; ++i) {
    ran = command();
    if (ran.status != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ran.status, 200) << ran.body << b.Output();

  a.Signal(SIGKILL);
  ASSERT_TRUE(a.Wait(10s).has_value());
  // The driver is back, on b, which pushes it its configuration again.
  ASSERT_TRUE(sim.WaitReceived(Kind::kStart, 2, 20s)) << b.Output();
  ran = {};
  for (int i = 0; i < 200 && ran.status != 200; ++i) {
    ran = command();
    if (ran.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ran.status, 200) << ran.body << b.Output();
  EXPECT_EQ(sim.ReceivedOn(Kind::kRun).size(), 2u);

  // a's announcement goes with its lease (2 s); the session key names b.
  service::etcd::Options eo;
  eo.endpoints = {Env("DRIVER_TEST_ETCD")};
  eo.dial_timeout = 5s;
  auto etcd = service::etcd::Client::Connect(eo);
  ASSERT_TRUE(etcd.ok());
  const std::string prefix = "/driver-cluster/" + name_ + "/";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    auto hubs = (*etcd)->GetPrefix(service::Context().WithTimeout(5s), prefix + "hubs/");
    gone = hubs.ok() && hubs->size() == 1;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  auto sessions = (*etcd)->GetPrefix(service::Context().WithTimeout(5s), prefix + "sessions/");
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(json::parse((*sessions)[0].value, nullptr, false).value("hub", ""), "hub-b");
  sim.Shutdown();
}

// The table ids of a configuration document.
std::set<std::string> TablesOf(const std::string& document) {
  std::set<std::string> out;
  auto doc = json::parse(document, nullptr, false);
  if (!doc.is_object() || !doc.contains("tables")) return out;
  for (const auto& t : doc["tables"]) out.insert(t.value("id", ""));
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Three hubs: a reload asked of one spreads the group over drivers the two
// others hold; commands, schema and debug reach them through it; only one
// hub runs the group's scheduled reload.
TEST_F(ClusterEndToEnd, ThreeHubsServeOneGroup) {
  ThreeHubs cluster;
  ASSERT_NO_FATAL_FAILURE(StartThreeHubs(&cluster));
  const auto& grpc = cluster.grpc;
  const auto& http = cluster.http;
  const auto& hubs = cluster.procs;
  auto output = [&] { return cluster.Output(); };

  // Two instances of g1, the second (the group's head) with a schedule
  // every second; one driver on b, the other on c.
  std::vector<std::unique_ptr<tools::driversim::SimDriver>> sims;
  for (int i = 0; i < 2; ++i) {
    tools::driversim::Identity ident;
    ASSERT_NO_FATAL_FAILURE(StoreInstance(http[0], "modbus-" + std::to_string(i + 1), &ident,
                                          {{"autoReload", {{"cronExpression", "* * * * * *"}}}}));
    sims.push_back(std::make_unique<tools::driversim::SimDriver>(
        tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(grpc[i + 1])), ident));
    sims[i]->SetBehaviour(Kind::kRun, {tools::driversim::Mode::kEcho});
    sims[i]->SetBehaviour(Kind::kDebug, {tools::driversim::Mode::kEcho});
    sims[i]->SetBehaviour(Kind::kSchema, {tools::driversim::Mode::kFixed, R"("schema-text")"});
    sims[i]->OpenAll();
    ASSERT_TRUE(sims[i]->WaitReceived(Kind::kStart, 1, 15s)) << output();
  }

  // A reload through a, which holds neither driver, gives each one table.
  // Every session is in a's view first: a reload sees only what it knows.
  testsupport::HttpResult reloaded;
  for (int i = 0; i < 100; ++i) {
    reloaded = HttpDo("127.0.0.1", http[0], "POST", "/driver/driver/g1/change/config", Auth());
    if (reloaded.status == 200 && sims[0]->ReceivedOn(Kind::kStart).size() >= 2 &&
        sims[1]->ReceivedOn(Kind::kStart).size() >= 2 &&
        TablesOf(sims[0]->ReceivedOn(Kind::kStart).back().body).size() == 1 &&
        TablesOf(sims[1]->ReceivedOn(Kind::kStart).back().body).size() == 1) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(reloaded.status, 200) << reloaded.body << output();
  const auto first = TablesOf(sims[0]->ReceivedOn(Kind::kStart).back().body);
  const auto second = TablesOf(sims[1]->ReceivedOn(Kind::kStart).back().body);
  ASSERT_EQ(first.size(), 1u) << output();
  ASSERT_EQ(second.size(), 1u) << output();
  EXPECT_NE(*first.begin(), *second.begin());

  // A command on each table through a reaches the driver that serves it.
  for (int i = 0; i < 2; ++i) {
    const std::string table = *(i == 0 ? first : second).begin();
    const std::string record = table == "t1" ? "r1" : "p1";
    testsupport::HttpResult ran;
    for (int n = 0; n < 100 && ran.status != 200; ++n) {
      ran = HttpDo("127.0.0.1", http[0], "POST", "/driver/driver/command", Auth(),
                   json({{"table", table}, {"tableData", record}, {"name", "open"}}).dump());
      if (ran.status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ran.status, 200) << ran.body;
    ASSERT_EQ(sims[i]->ReceivedOn(Kind::kRun).size(), 1u) << table;
    EXPECT_EQ(sims[i]->ReceivedOn(Kind::kRun)[0].id, record);
  }

  // The schema and a debug call through a.
  auto schema = HttpDo("127.0.0.1", http[0], "GET", "/driver/driver/modbus/schema", Auth());
  EXPECT_EQ(schema.status, 200) << schema.body << output();
  EXPECT_EQ(schema.body, "schema-text");
  auto debug =
      HttpDo("127.0.0.1", http[0], "POST", "/driver/driver/g1/debug", Auth(), R"({"probe":7})");
  EXPECT_EQ(debug.status, 200) << debug.body << output();
  EXPECT_EQ(sims[0]->ReceivedOn(Kind::kDebug).size() + sims[1]->ReceivedOn(Kind::kDebug).size(),
            1u);

  // Every hub has reloaded g1 and keeps its schedule; one of them runs it.
  const std::string tick = "定时重载项目: " + project_ + ", 实例: g1";
  std::this_thread::sleep_for(3500ms);
  int running = 0;
  size_t ticks = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t n = Count(hubs[i]->Output(), tick);
    running += n > 0;
    ticks += n;
  }
  EXPECT_EQ(running, 1) << output();
  EXPECT_GE(ticks, 2u);
  for (auto& sim : sims) sim->Shutdown();
}

// One of three hubs killed outright: its driver moves to the next hub on its
// list, and the reload that sets off spreads the group over the drivers again.
TEST_F(ClusterEndToEnd, AGroupIsSpreadAgainWhenOneOfThreeHubsIsKilled) {
  ThreeHubs cluster;
  ASSERT_NO_FATAL_FAILURE(StartThreeHubs(&cluster));
  const auto& grpc = cluster.grpc;
  const auto& http = cluster.http;
  const auto& hubs = cluster.procs;
  auto address = [&](int i) { return "127.0.0.1:" + std::to_string(grpc[i]); };
  tools::driversim::Reconnect quick;
  quick.enabled = true;
  quick.initial = 100ms;
  quick.max = 500ms;
  // The first driver starts on a, then b; the second stays on c.
  const std::string lists[2] = {address(0) + "," + address(1) + "," + address(2), address(2)};
  std::vector<std::unique_ptr<tools::driversim::SimDriver>> sims;
  for (int i = 0; i < 2; ++i) {
    tools::driversim::Identity ident;
    ASSERT_NO_FATAL_FAILURE(StoreInstance(http[2], "modbus-" + std::to_string(i + 1), &ident));
    sims.push_back(std::make_unique<tools::driversim::SimDriver>(
        tools::driversim::MakeChannel(lists[i], 0, quick), ident));
    sims[i]->SetReconnect(quick);
    sims[i]->SetBehaviour(Kind::kRun, {tools::driversim::Mode::kEcho});
    sims[i]->OpenAll();
    ASSERT_TRUE(sims[i]->WaitReceived(Kind::kStart, 1, 15s)) << hubs[i * 2]->Output();
  }

  const auto killed = std::chrono::steady_clock::now();
  hubs[0]->Signal(SIGKILL);
  ASSERT_TRUE(hubs[0]->Wait(10s).has_value());
  // Back on b within the lease (2 s) and 5 s more, each driver serving one
  // of the group's two tables.
  auto spread = [&] {
    if (sims[0]->ReceivedOn(Kind::kStart).size() < 2) return false;
    auto first = TablesOf(sims[0]->ReceivedOn(Kind::kStart).back().body);
    auto second = TablesOf(sims[1]->ReceivedOn(Kind::kStart).back().body);
    return first.size() == 1 && second.size() == 1 && first != second;
  };
  while (!spread() && std::chrono::steady_clock::now() - killed < 7s) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(spread()) << hubs[1]->Output() << hubs[2]->Output();

  // Both tables answer through c, one of them relayed to b.
  for (const auto& [table, record] : {std::pair{"t1", "r1"}, std::pair{"t2", "p1"}}) {
    testsupport::HttpResult ran;
    for (int n = 0; n < 100 && ran.status != 200; ++n) {
      ran = HttpDo("127.0.0.1", http[2], "POST", "/driver/driver/command", Auth(),
                   json({{"table", table}, {"tableData", record}, {"name", "open"}}).dump());
      if (ran.status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ran.status, 200) << table << ": " << ran.body;
  }
  EXPECT_EQ(sims[0]->ReceivedOn(Kind::kRun).size(), 1u);
  EXPECT_EQ(sims[1]->ReceivedOn(Kind::kRun).size(), 1u);
  for (auto& sim : sims) sim->Shutdown();
}

// A hub told to stop takes its keys out of etcd at once, long before its
// lease would run out, so the other hubs stop relaying to it.
TEST_F(ClusterEndToEnd, AStoppingHubLeavesAtOnce) {
  const int grpc = FreePort();
  testsupport::Process a({DRIVER_BINARY, "-c", Config("hub-a", grpc, "postgres", 60)});
  ASSERT_TRUE(a.Started());
  const int http = LoggedPort(a, "http");
  ASSERT_NE(http, 0) << a.Output();
  tools::driversim::Identity ident;
  ASSERT_NO_FATAL_FAILURE(StoreInstance(http, "modbus-3", &ident));
  tools::driversim::SimDriver sim(
      tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(grpc)), ident);
  sim.OpenAll();
  ASSERT_TRUE(sim.WaitReceived(Kind::kStart, 1, 15s)) << a.Output();

  service::etcd::Options eo;
  eo.endpoints = {Env("DRIVER_TEST_ETCD")};
  eo.dial_timeout = 5s;
  auto etcd = service::etcd::Client::Connect(eo);
  ASSERT_TRUE(etcd.ok());
  const std::string prefix = "/driver-cluster/" + name_ + "/";
  auto keys = [&](const std::string& under) {
    auto got = (*etcd)->GetPrefix(service::Context().WithTimeout(5s), prefix + under);
    return got.ok() ? got->size() : size_t{999};
  };
  for (int i = 0; i < 100 && keys("sessions/") != 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(keys("hubs/"), 1u);
  ASSERT_EQ(keys("sessions/"), 1u);

  // A command the driver never answers keeps the servers' grace busy.
  sim.SetBehaviour(Kind::kRun, {tools::driversim::Mode::kSilent});
  std::thread waiting([&] {
    HttpDo("127.0.0.1", http, "POST", "/driver/driver/command", Auth(),
           R"({"table":"t1","tableData":"r1","name":"open"})");
  });
  ASSERT_TRUE(sim.WaitReceived(Kind::kRun, 1, 15s)) << a.Output();

  const auto stopped = std::chrono::steady_clock::now();
  a.Signal(SIGTERM);
  while ((keys("hubs/") != 0 || keys("sessions/") != 0) &&
         std::chrono::steady_clock::now() - stopped < 5s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(keys("hubs/"), 0u);
  EXPECT_EQ(keys("sessions/"), 0u);
  // Well inside the 60 s lease.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  EXPECT_TRUE(a.Wait(30s).has_value()) << a.Output();
  waiting.join();
  sim.Shutdown();
}

TEST_F(ClusterEndToEnd, AClusterHubRefusesADatabaseItCannotShare) {
  testsupport::Process lone({DRIVER_BINARY, "-c", Config("hub-x", FreePort(), "sqlite3")});
  ASSERT_TRUE(lone.Started());
  auto status = lone.Wait(30s);
  ASSERT_TRUE(status.has_value()) << lone.Output();
  EXPECT_NE(*status, 0);
  EXPECT_NE(lone.Output().find("Service.Cluster needs a database every hub shares"),
            std::string::npos)
      << lone.Output();
}

}  // namespace
