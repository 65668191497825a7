// Hubs of one cluster in one process, each with its own directory, relay and
// driver endpoint on loopback, against etcd: schema, debug and heartbeats of
// a driver another hub holds, a driver that moved on, and a stale view.

#include "internal/cluster/remote_exchanges.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/cluster/exchanges.h"
#include "internal/cluster/keys.h"
#include "internal/grpc/hub_fixture.h"
#include "service/etcd/testing/private_etcd.h"
#include "service/metrics/metrics.h"
#include "tests/support/ports.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace internal::cluster {
namespace {

using namespace std::chrono_literals;
using grpc::testing::Ident;
using tools::driversim::Behaviour;
using tools::driversim::Kind;
using tools::driversim::Mode;

constexpr char kSecret[] = "cluster-test-secret";
const service::Context kBg = service::Context::Background();

using testsupport::Eventually;

// Returns null after recording the failure, since a function with a return value cannot use
// ASSERT; callers check the pointer.
std::shared_ptr<service::etcd::Client> ConnectEtcd(const std::string& endpoint) {
  service::etcd::Options o;
  o.endpoints = {endpoint};
  o.dial_timeout = 5s;
  auto c = service::etcd::Client::Connect(o);
  if (!c.ok()) ADD_FAILURE() << c.error().Error();
  return c.ok() ? *c : nullptr;
}

// Keeps tests that share one etcd out of each other's views. The process id separates concurrent
// runs, the counter separates calls within one, and the clock helps when a process id comes round
// again. The first call in process 4242 gives "/driver-test/view/4242-1-", then the clock's ticks
// and a slash.
std::string UniquePrefix() {
  static int n = 0;
  return "/driver-test/view/" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
}

// One hub as the service wires it: the directory tells it of drivers that
// moved on, and its schema, debug and heartbeats reach other hubs' drivers.
struct Member {
  Member(std::shared_ptr<service::etcd::Client> etcd, const std::string& prefix,
         const std::string& id, std::shared_ptr<service::metrics::Registry> metrics = nullptr)
      : instances(std::make_shared<grpc::testing::FakeInstances>()),
        workers(std::make_shared<service::WorkerPool>(8, 1024)) {
    // The directory announces the relay address before the server exists, so the port must be
    // picked up front instead of being read from the started server.
    const int port = testsupport::FreePort();
    DirectoryOptions o;
    o.prefix = prefix;
    o.hub_id = id;
    o.relay_address = "127.0.0.1:" + std::to_string(port);
    o.metrics = std::move(metrics);
    auto started = Directory::Start(kBg.WithTimeout(5s), etcd, o);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().Error();
      // Leaves hub, driver and server null. Up() then reports false, and the destructor tests
      // those pointers; workers is set in the initializer list and so exists on this path too.
      return;
    }
    directory = *started;
    relay_client = std::make_shared<RelayClient>(kSecret, 10s);
    // The one directory serves the hub both as `.sessions` and as `.remote`. Drivers held
    // elsewhere are reached through RemoteHubs, with 3 s for a relayed heartbeat.
    hub = std::make_shared<bll::Hub>(
        bll::HubOptions{
            .reply_timeout = 10s,
            .sessions = directory,
            .remote = directory,
            .remote_exchanges = std::make_shared<RemoteHubs>(directory, relay_client, 3s)},
        instances);
    // The hub is given the directory, so a strong pointer back from this callback could keep both
    // alive for good. When the hub has already gone there is no session left to close.
    directory->OnDisplaced([weak = std::weak_ptr<bll::Hub>(hub)](const std::string& service_id) {
      if (auto live = weak.lock()) live->CloseSession(service_id);
    });
    exchanges = std::make_shared<ClusterExchanges>(hub, directory, relay_client);
    // The driver, the config pusher and the command service must share this one routing table.
    auto routes = std::make_shared<bll::RoutingTable>();
    driver = std::make_shared<bll::Driver>(
        hub, routes, std::make_shared<bll::ConfigPusher>(bll::PusherDeps{.routes = routes}, hub),
        std::make_shared<bll::CommandService>(bll::CommandOptions{},
                                              bll::CommandDeps{.routes = routes}, hub));
    provider = std::make_unique<grpc::DriverProvider>(grpc::testing::CommandProviderDeps(
        driver, workers, std::make_shared<grpc::testing::RecordingReloader>()));
    relay = std::make_unique<RelayServer>(hub, workers, kSecret, 10s);
    service::server::GrpcServerOptions so;
    so.host = "127.0.0.1";
    so.port = port;
    server = std::make_unique<service::server::GrpcServer>(std::move(so));
    // Drivers and relay calls come in on the same port, so Target() and the announced relay
    // address are the same endpoint.
    server->RegisterService(provider.get());
    server->RegisterService(relay.get());
    if (!server->Start().ok()) {
      ADD_FAILURE() << "the hub's server did not start on port " << port;
      // A null server is what Up() reads as a failed start.
      server.reset();
    }
  }
  // The server stops first so that no new call arrives while the rest shuts down. Relay exchanges
  // run on the workers and use the hub, so those follow, and the directory goes last.
  ~Member() {
    if (server) server->Stop(200ms);
    if (driver) driver->Stop();
    workers->Stop();
    if (directory) directory->Stop();
  }

  bool Up() const { return server != nullptr; }
  std::string Target() const { return "127.0.0.1:" + std::to_string(server->Port()); }

  // A simulated driver on this hub with all six streams registered.
  std::unique_ptr<tools::driversim::SimDriver> Connect(const std::string& service_id,
                                                       const std::string& project = "p1") {
    // The record must exist before the streams open, as the start stream serves it.
    instances->Put(project, {service_id, "", false}, "g1");
    auto sim = std::make_unique<tools::driversim::SimDriver>(
        tools::driversim::MakeChannel(Target()), Ident(service_id, project));
    sim->OpenAll();
    // Waits until the hub has registered every kind of stream; until then an exchange could fail
    // for lack of one.
    const bool open = Eventually([&] {
      auto s = hub->RegistryForTesting().GetServiceById(service_id);
      if (!s.ok()) return false;
      for (int k = 0; k < model::kStreamKinds; ++k) {
        if (!(*s)->Stream(static_cast<model::StreamKind>(k))) return false;
      }
      return true;
    });
    if (!open) ADD_FAILURE() << "the streams of " << service_id << " did not open";
    Behaviour echo;
    echo.mode = Mode::kEcho;
    sim->SetBehaviourAll(echo);
    Behaviour schema;
    schema.mode = Mode::kFixed;
    // The text carries the service id, so an answer shows which driver gave it. For "s1" the
    // pieces join to the JSON string "schema of s1", quotes included.
    schema.result = R"("schema of )" + service_id + R"(")";
    sim->SetBehaviour(Kind::kSchema, schema);
    return sim;
  }

  // Whether this hub's view names `hub_id` for `service_id`.
  bool Sees(const std::string& service_id, const std::string& hub_id) const {
    // A service with no record in the view counts as not seen, whatever `hub_id` is.
    auto s = directory->Find(service_id);
    return s && s->hub_id == hub_id;
  }

  // Members are destroyed in reverse order: the server goes before the relay and provider, which
  // it knows only by raw pointer.
  std::shared_ptr<grpc::testing::FakeInstances> instances;
  std::shared_ptr<service::WorkerPool> workers;
  std::shared_ptr<Directory> directory;
  std::shared_ptr<RelayClient> relay_client;
  std::shared_ptr<bll::Hub> hub;
  std::shared_ptr<ClusterExchanges> exchanges;
  std::shared_ptr<bll::Driver> driver;
  std::unique_ptr<grpc::DriverProvider> provider;
  std::unique_ptr<RelayServer> relay;
  std::unique_ptr<service::server::GrpcServer> server;
};

// The tests in this fixture use the etcd named by DRIVER_TEST_ETCD, each under its own prefix.
class ClusterViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string endpoint = testsupport::Env("DRIVER_TEST_ETCD");
    // A missing endpoint fails the test instead of skipping it.
    ASSERT_FALSE(endpoint.empty());
    etcd_ = ConnectEtcd(endpoint);
    ASSERT_NE(etcd_, nullptr);
    prefix_ = UniquePrefix();
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so the client may be null. The hubs are locals of the
    // test body and are gone before their keys are deleted.
    if (etcd_) {
      (void)etcd_->Txn(kBg.WithTimeout(5s), {}, {service::etcd::Op::DeletePrefix(prefix_)});
    }
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  std::string prefix_;
};

// Schema, debug and the project check asked at a hub that does not hold the
// driver answer what the holding hub answers itself; the driver is asked
// once per call, on its own hub.
TEST_F(ClusterViewTest, SchemaAndDebugAnswerFromTheHoldingHub) {
  Member a(etcd_, prefix_, "hub-a");
  Member b(etcd_, prefix_, "hub-b");
  ASSERT_TRUE(a.Up() && b.Up());
  auto sim = b.Connect("s1");
  // The session reaches hub-a's view through etcd some time after the driver connects. Asked too
  // early, hub-a would answer that the driver is not connected.
  ASSERT_TRUE(Eventually([&] { return a.Sees("s1", "hub-b"); }));
  // The hubs here do not share instance records: Connect gave s1's only to hub-b, and the debug by
  // group needs it at hub-a as well.
  a.instances->Put("p1", {"s1", "", false}, "g1");

  struct Case {
    const char* name;
    std::function<service::Result<nlohmann::json>(Member&)> call;
  };
  auto as_json = [](service::Result<std::string> r) -> service::Result<nlohmann::json> {
    if (!r.ok()) return std::move(r).error();
    return nlohmann::json(*r);
  };
  const std::vector<Case> cases = {
      {"schema", [&](Member& m) { return as_json(m.hub->Schema(kBg, "p1", "modbus")); }},
      {"debug by service",
       [&](Member& m) { return m.hub->GrpcDebug(kBg, "s1", R"({"probe":1})"); }},
      {"debug by group", [&](Member& m) { return m.hub->Debug(kBg, "p1", "g1", R"({"g":2})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The holding hub answers first and sets the expected value for the hub that has to relay.
    auto there = c.call(b);
    auto here = c.call(a);
    ASSERT_TRUE(there.ok()) << there.error().Error();
    ASSERT_TRUE(here.ok()) << here.error().Error();
    EXPECT_EQ(*here, *there);
  }
  EXPECT_EQ(a.hub->Schema(kBg, "p1", "modbus").value(), "schema of s1");
  // Three schema requests: two from the table and one from the line above. The four debug requests
  // are two cases asked at two hubs. A higher count would mean that an exchange reached the driver
  // twice.
  EXPECT_EQ(sim->ReceivedOn(Kind::kSchema).size(), 3u);
  EXPECT_EQ(sim->ReceivedOn(Kind::kDebug).size(), 4u);
  // Relaying for a driver does not make hub-a a holder of its session.
  EXPECT_FALSE(a.hub->Holds("s1"));

  // Held elsewhere for its own project only.
  EXPECT_TRUE(a.hub->InProject("p1", "s1").ok());
  // The record in the view names p1, so under p2 the driver is reported as not found, just like
  // one that does not exist.
  auto other = a.hub->InProject("p2", "s1");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Code, model::kCodeServiceNotFound);

  // A driver held nowhere keeps the hub's own answers.
  auto absent = a.hub->Schema(kBg, "p1", "no-such-driver");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Code, bll::kCodeSchemaOrDebugFailed);
  auto nobody = a.hub->GrpcDebug(kBg, "nobody", "{}");
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().Code, model::kCodeServiceNotFound);
}

// A heartbeat that reached a hub not holding the session delivers the
// errors queued on the holding hub, and drains them there.
TEST_F(ClusterViewTest, AHeartbeatElsewhereDrainsTheHoldingHubsQueue) {
  Member a(etcd_, prefix_, "hub-a");
  Member b(etcd_, prefix_, "hub-b");
  ASSERT_TRUE(a.Up() && b.Up());
  auto sim = b.Connect("s1");
  ASSERT_TRUE(Eventually([&] { return a.Sees("s1", "hub-b"); }));

  // Two errors with different codes, so that a change of order in the relay would show.
  b.hub->QueueError("s1", {model::ErrorCode::kStart, "config refused"});
  b.hub->QueueError("s1", {model::ErrorCode::kRun, "valve jammed"});
  auto first = a.hub->Heartbeat("s1");
  ASSERT_TRUE(first.ok()) << first.error().Error();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].code, model::ErrorCode::kStart);
  EXPECT_EQ((*first)[0].message, "config refused");
  EXPECT_EQ((*first)[1].code, model::ErrorCode::kRun);
  EXPECT_EQ((*first)[1].message, "valve jammed");
  // Handed out once: neither hub has them any more.
  auto again = a.hub->Heartbeat("s1");
  // An empty list is still a success: the session exists and merely has nothing queued.
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // Asks hub-b about its own queue, without any relay.
  EXPECT_TRUE(b.hub->LocalHeartbeat("s1")->empty());

  // The driver's own heartbeat call, answered by the hub it did not open its
  // streams on.
  tools::driversim::SimDriver beat(tools::driversim::MakeChannel(a.Target()), Ident("s1"));
  // Queued at hub-b, while the `beat` driver calls hub-a and opens no streams there, so the error
  // can arrive only through the relay.
  b.hub->QueueError("s1", {model::ErrorCode::kDebug, "probe failed"});
  ::driver::HealthCheckResponse resp;
  ASSERT_TRUE(beat.HealthCheck(&resp).ok());
  EXPECT_EQ(resp.status(), ::driver::HealthCheckResponse::SERVING);
  ASSERT_EQ(resp.errors_size(), 1);
  EXPECT_EQ(resp.errors(0).message(), "probe failed");

  // Held nowhere: the error of today.
  auto nowhere = a.hub->Heartbeat("nobody");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().Code, model::kCodeServiceNotFound);
}

// Two hubs both hold a driver: the newer key wins, the older hub ends its
// session (the driver sees its streams end) and leaves the newer key alone.
TEST_F(ClusterViewTest, ANewerSessionElsewhereClosesTheOlderOne) {
  Member a(etcd_, prefix_, "hub-a");
  Member b(etcd_, prefix_, "hub-b");
  ASSERT_TRUE(a.Up() && b.Up());
  auto old_sim = a.Connect("s1");
  // The key of hub-a must be in etcd before hub-b writes its own; otherwise either could end up
  // the newer one.
  ASSERT_TRUE(a.directory->WaitWritten(5s));
  ASSERT_TRUE(Eventually([&] { return b.Sees("s1", "hub-a"); }));

  auto new_sim = b.Connect("s1");
  // The newer key reaches hub-a through the directory, whose OnDisplaced callback closes the local
  // session.
  ASSERT_TRUE(Eventually([&] { return !a.hub->Holds("s1"); }));
  for (Kind k : {Kind::kSchema, Kind::kRun, Kind::kDebug}) {
    SCOPED_TRACE(tools::driversim::KindName(k));
    auto ended = old_sim->WaitEnded(k, 5s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error_code(), ::grpc::StatusCode::UNAVAILABLE);
    // A zero wait only asks whether the stream has ended by now; the new driver's streams must
    // still be open.
    EXPECT_FALSE(new_sim->WaitEnded(k, 0ms).has_value());
  }
  // Closing the session may leave hub-a with something to write. The test lets that finish, then
  // gives the views 200 ms to follow, so that a wrongly removed newer key would show below.
  ASSERT_TRUE(a.directory->WaitWritten(5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(b.hub->Holds("s1"));
  for (const Member* m : {&a, &b}) EXPECT_TRUE(m->Sees("s1", "hub-b"));
  // The views could agree and still not show who wrote the key; its lease ties it to hub-b.
  auto lease = etcd_->LeaseOf(kBg.WithTimeout(5s), prefix_ + "sessions/" + LowerHex("s1"));
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(lease->has_value());
  EXPECT_EQ(**lease, b.directory->Lease());

  // The old hub now reaches the driver through the new one.
  auto run = a.exchanges->GrpcRun(kBg, "s1", "t1", "dev1", "sn-1", R"({"name":"open"})");
  ASSERT_TRUE(run.ok()) << run.error().Error();
  EXPECT_EQ(new_sim->ReceivedOn(Kind::kRun).size(), 1u);
  EXPECT_TRUE(old_sim->ReceivedOn(Kind::kRun).empty());
}

// While etcd is down an exchange that would go to another hub fails at once
// with the stale view's error; this hub's own drivers keep working; once
// etcd is back the view is read again and relays work again.
TEST(ClusterViewStaleTest, AStaleViewFailsFastUntilEtcdIsBack) {
  std::string error;
  // This test stops etcd, so it runs a private one and leaves the shared one alone.
  auto etcd = service::etcd::testing::PrivateEtcd::Start(&error);
  ASSERT_NE(etcd, nullptr) << error;
  auto client = ConnectEtcd(etcd->endpoint());
  ASSERT_NE(client, nullptr);
  const std::string prefix = UniquePrefix();
  auto metrics = std::make_shared<service::metrics::Registry>();
  Member a(client, prefix, "hub-a", metrics);
  Member b(client, prefix, "hub-b");
  ASSERT_TRUE(a.Up() && b.Up());
  // One driver on each hub: s-local needs no view, while s-remote can be reached from hub-a only
  // through it.
  auto local = a.Connect("s-local");
  auto remote = b.Connect("s-remote");
  ASSERT_TRUE(Eventually([&] { return a.Sees("s-remote", "hub-b"); }));
  ASSERT_FALSE(a.directory->Stale());
  // Only hub-a was given this registry, so the gauge speaks for its view alone.
  EXPECT_NE(metrics->Expose().find("driver_cluster_view_stale 0"), std::string::npos);

  ASSERT_TRUE(etcd->Stop());
  // The loss of etcd is noticed with some delay, hence the wait.
  ASSERT_TRUE(Eventually([&] { return a.directory->Stale(); }));
  EXPECT_NE(metrics->Expose().find("driver_cluster_view_stale 1"), std::string::npos);

  struct Case {
    const char* name;
    std::function<service::Status(const std::string& service_id)> call;
  };
  // Drops the value and keeps the error, so that calls with different result types fit one table.
  auto status = [](auto r) -> service::Status {
    if (!r.ok()) return std::move(r).error();
    return service::Ok();
  };
  const std::vector<Case> cases = {
      {"debug", [&](const std::string& id) { return status(a.hub->GrpcDebug(kBg, id, "{}")); }},
      {"heartbeat", [&](const std::string& id) { return status(a.hub->Heartbeat(id)); }},
      {"run",
       [&](const std::string& id) {
         // Run and start go through ClusterExchanges, debug and heartbeat through the hub and its
         // RemoteHubs; both paths must refuse alike.
         return status(a.exchanges->GrpcRun(kBg, id, "t1", "dev1", "sn", "{}"));
       }},
      {"start",
       [&](const std::string& id) { return a.exchanges->GrpcStart(kBg, id, R"({"tables":[]})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    // The server of hub-b is still running, so the refusal comes from the stale view and not from
    // a failed call.
    auto refused = c.call("s-remote");
    // Far below the 3 s of a relayed heartbeat and the 10 s of other relay calls: the refusal must
    // not have waited for either.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().StatusCode, 503);
    EXPECT_EQ(refused.error().Code, kCodeClusterViewStale);
    EXPECT_NE(refused.error().Message.find("etcd is unreachable"), std::string::npos);
    auto served = c.call("s-local");
    EXPECT_TRUE(served.ok()) << served.error().Error();
  }
  auto schema = a.hub->Schema(kBg, "p1", "modbus");
  ASSERT_TRUE(schema.ok()) << schema.error().Error();
  // Both drivers belong to p1 under the same driver id. The text shows that hub-a's own session
  // answered, which needs no view.
  EXPECT_EQ(*schema, "schema of s-local");
  // Nothing that was refused reached the other hub's driver.
  EXPECT_TRUE(remote->ReceivedOn(Kind::kDebug).empty());
  EXPECT_TRUE(remote->ReceivedOn(Kind::kRun).empty());

  ASSERT_TRUE(etcd->StartAgain());
  // The 20 s leave time for the client to reconnect and for the view to be read again.
  ASSERT_TRUE(Eventually([&] { return !a.directory->Stale(); }, 20s));
  EXPECT_NE(metrics->Expose().find("driver_cluster_view_stale 0"), std::string::npos);
  // Checked without a wait: once the view is no longer stale it must already hold the sessions
  // again.
  EXPECT_TRUE(a.Sees("s-remote", "hub-b"));
  auto relayed = a.hub->GrpcDebug(kBg, "s-remote", R"({"back":true})");
  ASSERT_TRUE(relayed.ok()) << relayed.error().Error();
  EXPECT_EQ(*relayed, nlohmann::json::parse(R"({"back":true})"));
  // Exactly one: the debug refused during the outage was dropped, not kept and sent later.
  EXPECT_EQ(remote->ReceivedOn(Kind::kDebug).size(), 1u);
}

}  // namespace
}  // namespace internal::cluster
