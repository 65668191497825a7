// Simulated drivers reopening their streams after the hub goes away and
// comes back on the same port, over real loopback gRPC.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/grpc/hub_fixture.h"
#include "tests/support/process.h"

namespace tools::driversim {
namespace {

using namespace std::chrono_literals;
namespace hub = internal::grpc::testing;
namespace bll = internal::bll;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(BackoffDelayTest, DoublesUpToTheCapSpreadByTheJitter) {
  Reconnect p;  // 0.5 s doubling to 30 s, ±20 %
  struct Case {
    int attempt;
    double unit;
    int64_t ms;
  };
  const Case cases[] = {
      {1, 0, 500},    {2, 0, 1000}, {6, 0, 16000},  {7, 0, 30000}, {1000, 0, 30000},
      {1, 1, 600},    {1, -1, 400}, {3, 0.5, 2200}, {7, 1, 30000},  // never above the cap
      {7, -1, 24000}, {0, 0, 500},  {1, 7, 600},  // the unit is clamped to [-1, 1]
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("attempt " + std::to_string(c.attempt) + " unit " + std::to_string(c.unit));
    EXPECT_EQ(BackoffDelay(p, c.attempt, c.unit).count(), c.ms);
  }
  Reconnect no_jitter;
  no_jitter.jitter = 0;
  EXPECT_EQ(BackoffDelay(no_jitter, 2, -1).count(), 1000);
}

// A hub that can stop and serve again on the port it had; each serving is a
// new process's worth of state (registry, workers, provider).
class RestartableHub {
 public:
  explicit RestartableHub(std::vector<std::string> service_ids) : ids_(std::move(service_ids)) {}
  ~RestartableHub() { Stop(); }

  bool Serve() {
    instances_ = std::make_shared<hub::FakeInstances>();
    for (const auto& id : ids_) instances_->Put("p1", bll::InstanceRef{id, "", false}, "g1");
    driver_ = std::make_shared<bll::Driver>(bll::DriverOptions{}, instances_);
    workers_ = std::make_shared<service::WorkerPool>(4, 4096);
    internal::grpc::ProviderDeps deps;
    deps.driver = driver_;
    deps.workers = workers_;
    deps.auth = sinks_;
    deps.reloader = reloader_;
    deps.events = sinks_;
    deps.command_logs = sinks_;
    deps.records = sinks_;
    deps.commands = sinks_;
    provider_ = std::make_unique<internal::grpc::DriverProvider>(std::move(deps));
    service::server::GrpcServerOptions so;
    so.host = "127.0.0.1";
    so.port = port_;
    server_ = std::make_unique<service::server::GrpcServer>(std::move(so));
    server_->RegisterService(provider_.get());
    server_->OnStop([p = provider_.get()] { p->EndStreams(); });
    if (!server_->Start().ok()) return false;
    port_ = server_->Port();
    return true;
  }

  void Stop() {
    if (!server_) return;
    server_->Stop(200ms);
    workers_->Stop();
    server_.reset();
    provider_.reset();
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Service ids whose session holds a stream of each of `kinds`.
  size_t SessionsWith(const std::vector<Kind>& kinds) {
    size_t n = 0;
    for (const auto& id : ids_) {
      auto s = driver_->RegistryForTesting().GetServiceById(id);
      if (!s.ok()) continue;
      bool all = true;
      for (Kind k : kinds) all = all && (*s)->Stream(static_cast<internal::model::StreamKind>(k));
      n += all ? 1 : 0;
    }
    return n;
  }
  // Whether the session of `id` holds a stream of `kind`.
  bool HasStream(const std::string& id, Kind kind) {
    auto s = driver_->RegistryForTesting().GetServiceById(id);
    return s.ok() && (*s)->Stream(static_cast<internal::model::StreamKind>(kind)) != nullptr;
  }
  size_t Sessions() const { return driver_->Sessions(); }

 private:
  const std::vector<std::string> ids_;
  int port_ = 0;
  std::shared_ptr<hub::RecordingReloader> reloader_ = std::make_shared<hub::RecordingReloader>();
  std::shared_ptr<hub::RecordingSinks> sinks_ = std::make_shared<hub::RecordingSinks>();
  std::shared_ptr<hub::FakeInstances> instances_;
  std::shared_ptr<bll::Driver> driver_;
  std::shared_ptr<service::WorkerPool> workers_;
  std::unique_ptr<internal::grpc::DriverProvider> provider_;
  std::unique_ptr<service::server::GrpcServer> server_;
};

const std::vector<Kind> kAllKinds = {Kind::kSchema,   Kind::kStart,    Kind::kRun,
                                     Kind::kWriteTag, Kind::kBatchRun, Kind::kDebug};

// Collects the reconnect log lines of drivers in the test process.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn Fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(ChannelTargetTest, SeveralHubsAreTriedInTurnFromEachConnectionsOwnStart) {
  struct Case {
    const char* target;
    int index;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", 3, "127.0.0.1:9090"},
      {"127.0.0.1:1,127.0.0.1:2", 0, "ipv4:127.0.0.1:1,127.0.0.1:2"},
      {"127.0.0.1:1,127.0.0.1:2", 1, "ipv4:127.0.0.1:2,127.0.0.1:1"},
      {"127.0.0.1:1,127.0.0.1:2,127.0.0.1:3", 5, "ipv4:127.0.0.1:3,127.0.0.1:1,127.0.0.1:2"},
      {"127.0.0.1:1,,127.0.0.1:2,", 2, "ipv4:127.0.0.1:1,127.0.0.1:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " #" + std::to_string(c.index));
    EXPECT_EQ(ChannelTarget(c.target, c.index), c.want);
  }
}

// A driver given two hubs connects to the one that answers, and when that one
// goes away its streams come back on the other.
TEST(SeveralHubsTest, ADriverMovesToTheOtherHubWhenItsHubGoesAway) {
  RestartableHub a({"sim-1"}), b({"sim-1"});
  ASSERT_TRUE(a.Serve());
  ASSERT_TRUE(b.Serve());
  const std::string a_target = a.Target();
  a.Stop();  // the first hub of the list is down at the start
  Reconnect quick;
  quick.enabled = true;
  quick.initial = 100ms;
  quick.max = 400ms;
  SimDriver sim(MakeChannel(a_target + "," + b.Target(), 0, quick), [] {
    Identity id;
    id.project = "p1";
    id.driver_id = "modbus";
    id.service_id = "sim-1";
    return id;
  }());
  sim.SetReconnect(quick);
  sim.OpenAll();
  ASSERT_TRUE(Eventually([&] { return b.SessionsWith(kAllKinds) == 1; }, 20s));

  ASSERT_TRUE(a.Serve());
  b.Stop();
  EXPECT_TRUE(Eventually([&] { return a.SessionsWith(kAllKinds) == 1; }, 30s));
  sim.Shutdown();
}

struct ProgramCase {
  const char* name;
  int count;
  int per_connection;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class SimProgramReconnectTest : public ::testing::TestWithParam<ProgramCase> {};

// The driver-sim program, one driver or a fleet over shared connections:
// every driver's six streams are back on the restarted hub, and the log shows
// each attempt with waits that grow as configured.
TEST_P(SimProgramReconnectTest, AllSixStreamsReturnAfterTheHubRestarts) {
  const auto& c = GetParam();
  const std::string prefix = c.count == 1 ? "sim-1" : "fleet-";
  std::vector<std::string> ids;
  if (c.count == 1) {
    ids.push_back(prefix);
  } else {
    for (int i = 0; i < c.count; ++i) ids.push_back(prefix + std::to_string(i));
  }
  RestartableHub h(ids);
  ASSERT_TRUE(h.Serve());

  testsupport::Process sim({DRIVER_SIM_BINARY, "--addr", h.Target(), "--project", "p1",
                            "--driver-id", "modbus", "--service-id", prefix, "--count",
                            std::to_string(c.count), "--per-connection",
                            std::to_string(c.per_connection), "--heartbeat", "0",
                            "--reconnect-initial-ms", "100", "--reconnect-max-ms", "800"});
  ASSERT_TRUE(Eventually([&] { return h.SessionsWith(kAllKinds) == ids.size(); }, 30s))
      << h.SessionsWith(kAllKinds) << " of " << ids.size() << "\n"
      << sim.Output();
  EXPECT_EQ(sim.Output().find("reconnect attempt"), std::string::npos) << sim.Output();

  h.Stop();
  // While the port is closed the attempts fail and the waits grow.
  const std::string first = ids.front();
  ASSERT_TRUE(sim.WaitForOutput(first + " reconnect attempt 3 after", 20s)) << sim.Output();
  ASSERT_TRUE(h.Serve());
  ASSERT_TRUE(Eventually([&] { return h.SessionsWith(kAllKinds) == ids.size(); }, 30s))
      << h.SessionsWith(kAllKinds) << " of " << ids.size() << "\n"
      << sim.Output();
  EXPECT_EQ(h.Sessions(), ids.size());
  EXPECT_TRUE(sim.Running()) << sim.Output();

  // "<id> reconnect attempt N after S s: kinds (last end: ...)"
  const std::string out = sim.Output();
  const std::regex line(first + R"( reconnect attempt (\d+) after ([0-9.]+) s: ([a-zA-Z,]+) )");
  int seen = 0;
  bool all_kinds = false;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    const int attempt = std::stoi((*it)[1]);
    const double waited = std::stod((*it)[2]);
    const double base = std::min(0.1 * (1 << std::min(attempt - 1, 10)), 0.8);
    EXPECT_GE(waited, base * 0.8 - 0.01) << it->str();
    EXPECT_LE(waited, std::min(base * 1.2, 0.8) + 0.01) << it->str();
    all_kinds = all_kinds || (*it)[3] == "schema,start,run,writeTag,batchRun,debug";
    ++seen;
  }
  EXPECT_GE(seen, 3) << out;
  EXPECT_TRUE(all_kinds) << out;

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(20s), 0) << sim.Output();
}

INSTANTIATE_TEST_SUITE_P(Drivers, SimProgramReconnectTest,
                         ::testing::Values(ProgramCase{"one", 1, 1},
                                           ProgramCase{"fleet", 300, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

Identity Ident(const std::string& service_id) {
  Identity id;
  id.project = "p1";
  id.driver_id = "modbus";
  id.service_id = service_id;
  return id;
}

Reconnect Fast() {
  Reconnect r;
  r.enabled = true;
  r.initial = 20ms;
  r.max = 100ms;
  return r;
}

// Streams the driver itself closed or cancelled stay closed; the others come
// back after a restart.
TEST(SimDriverReconnectTest, StreamsClosedByTheDriverStayClosed) {
  RestartableHub h({"d1"});
  ASSERT_TRUE(h.Serve());
  Lines log;
  SimDriver sim(MakeChannel(h.Target(), 0, Fast()), Ident("d1"));
  sim.SetReconnect(Fast(), log.Fn());
  sim.OpenAll();
  ASSERT_TRUE(Eventually([&] { return h.SessionsWith(kAllKinds) == 1; }, 10s));

  sim.CloseStream(Kind::kRun);
  sim.CancelStream(Kind::kDebug);
  ASSERT_TRUE(sim.WaitEnded(Kind::kRun, 5s).has_value());
  ASSERT_TRUE(sim.WaitEnded(Kind::kDebug, 5s).has_value());
  // Many times the longest wait: no attempt.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sim.ReconnectAttempts(), 0);
  EXPECT_FALSE(h.HasStream("d1", Kind::kRun));
  EXPECT_FALSE(h.HasStream("d1", Kind::kDebug));

  h.Stop();
  ASSERT_TRUE(Eventually([&] { return sim.ReconnectAttempts() >= 2; }, 10s));
  ASSERT_TRUE(h.Serve());
  const std::vector<Kind> reopened = {Kind::kSchema, Kind::kStart, Kind::kWriteTag,
                                      Kind::kBatchRun};
  ASSERT_TRUE(Eventually([&] { return h.SessionsWith(reopened) == 1; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h.HasStream("d1", Kind::kRun));
  EXPECT_FALSE(h.HasStream("d1", Kind::kDebug));
  EXPECT_TRUE(log.Has("d1 reconnect attempt 1 after")) << log.lines.size();
  EXPECT_FALSE(log.Has(",run")) << "closed streams listed in an attempt";
}

// With an attempt limit the driver stops trying and says so; a hub that
// returns afterwards sees nothing of it.
TEST(SimDriverReconnectTest, GivesUpAfterTheAttemptLimit) {
  RestartableHub h({"d2"});
  ASSERT_TRUE(h.Serve());
  Lines log;
  Reconnect r = Fast();
  r.max_attempts = 3;
  SimDriver sim(MakeChannel(h.Target(), 0, r), Ident("d2"));
  sim.SetReconnect(r, log.Fn());
  sim.OpenAll();
  ASSERT_TRUE(Eventually([&] { return h.SessionsWith(kAllKinds) == 1; }, 10s));

  h.Stop();
  ASSERT_TRUE(Eventually([&] { return log.Has("d2 gave up reconnecting after 3 attempts"); }, 10s));
  EXPECT_EQ(sim.ReconnectAttempts(), 3);
  ASSERT_TRUE(h.Serve());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.Sessions(), 0u);
  EXPECT_EQ(sim.ReconnectAttempts(), 3);
}

// Without a policy (the library's default) a broken stream stays broken.
TEST(SimDriverReconnectTest, OffByDefault) {
  RestartableHub h({"d3"});
  ASSERT_TRUE(h.Serve());
  SimDriver sim(MakeChannel(h.Target()), Ident("d3"));
  sim.OpenAll();
  ASSERT_TRUE(Eventually([&] { return h.SessionsWith(kAllKinds) == 1; }, 10s));
  h.Stop();
  ASSERT_TRUE(sim.WaitEnded(Kind::kRun, 5s).has_value());
  ASSERT_TRUE(h.Serve());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(h.Sessions(), 0u);
  EXPECT_EQ(sim.ReconnectAttempts(), 0);
}

}  // namespace
}  // namespace tools::driversim
