// Driver events stored per second, beside a bare loop making the same gRPC
// calls, in one run:
//
//   event-bench --etcd HOST:PORT --redis HOST:PORT [--drivers 100]
//               [--seconds 1] [--rounds 10] [--db sqlite,postgres,postgres-idle]
//
// For each database, a copy of the service graph (its injector and servers)
// receives `Event` calls from simulated drivers, each calling in a loop: the
// service reads the table description from the platform simulator, stores
// the event and starts its flows in the background (none listens). The bare
// side is a plain gRPC server whose `Event` makes the same sibling call and
// answers, called by the same number of drivers. Both sides take turns, for
// `--rounds` rounds, the first side alternating: many short turns, so that
// the machine's own drift over a run (this is a shared machine) falls on
// both sides alike. At the end the stored events are counted and must equal
// the events the service acknowledged. PostgreSQL uses the DRIVER_TEST_PG_*
// settings of scripts/test-servers.sh.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <CLI/CLI.hpp>

#include "bench/service_stack.h"
#include "service/database/query_option.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/registry/uuid.h"
#include "service/server/grpc_server.h"
#include "tools/driver-sim/sim.h"
#include "tools/platform-sim/platform_sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchsupport::Die;
using nlohmann::json;

constexpr char kSigningKey[] = "event-bench-signing-key";
constexpr char kEvent[] = R"({"table":"t1","id":"r1","eventId":"alarm","data":{"level":2}})";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The bare side: answers every event after the same sibling call the service
// makes for it, the table description.
class BareEvents : public driver::DriverService::Service {
 public:
  explicit BareEvents(std::shared_ptr<apiclient::Client> api) : api_(std::move(api)) {}
  grpc::Status Event(grpc::ServerContext*, const driver::Request* req,
                     driver::Response* resp) override {
    json doc;
    if (!service::ParseJSON(req->data(), &doc, nullptr) || !doc.is_object()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not an event");
    }
    auto got = api_->GetTableSchema(service::Context::Background(), req->project(),
                                    doc.value("table", ""), nullptr);
    if (!got.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, got.error().Error());
    resp->set_code(0);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<apiclient::Client> api_;
};

// Simulated drivers of `project` calling `target`, 10 to a connection.
std::vector<std::unique_ptr<tools::driversim::SimDriver>> Drivers(const std::string& target,
                                                                  const std::string& project,
                                                                  int count) {
  std::vector<std::unique_ptr<tools::driversim::SimDriver>> out;
  std::shared_ptr<grpc::Channel> channel;
  for (int i = 0; i < count; ++i) {
    if (i % 10 == 0) channel = tools::driversim::MakeChannel(target, i / 10);
    tools::driversim::Identity id;
    id.project = project;
    id.driver_id = "modbus";
    id.driver_name = "Modbus TCP";
    id.service_id = "bench-" + std::to_string(i);
    out.push_back(std::make_unique<tools::driversim::SimDriver>(channel, id));
  }
  return out;
}

struct Tally {
  size_t ok = 0;
  size_t failed = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
};

// Every driver sends events one after another for `seconds`.
Tally Send(const std::vector<std::unique_ptr<tools::driversim::SimDriver>>& drivers,
           double seconds) {
  std::atomic<size_t> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (const auto& d : drivers) {
    threads.emplace_back([&, sim = d.get()] {
      while (!stop.load(std::memory_order_relaxed)) {
        driver::Response resp;
        if (sim->Event(kEvent, &resp, 10s).ok()) {
          ++ok;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Tally out;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.ok = ok;
  out.failed = failed;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // As the service's main: no abseil deadlock graph on every mutex.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CLI::App app{"event benchmark: driver events stored per second beside a bare loop"};
  std::string etcd, redis;
  int drivers = 100, rounds = 10;
  double seconds = 1;
  std::vector<std::string> dbs = {"sqlite", "postgres", "postgres-idle"};
  app.add_option("--etcd", etcd, "etcd host:port")->required();
  app.add_option("--redis", redis, "Redis host:port")->required();
  app.add_option("--drivers", drivers, "simulated drivers on each side");
  app.add_option("--seconds", seconds, "seconds of each side in each round");
  app.add_option("--rounds", rounds, "rounds of both sides in turn");
  app.add_option("--db", dbs, "databases: sqlite, postgres, postgres-idle")->delimiter(',');
  CLI11_PARSE(app, argc, argv);
  // Quiet while the fresh databases create their tables on first use.
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kFatal));

  const std::string run = service::registry::NewRandomUUID().substr(0, 8);
  const auto dir = std::filesystem::temp_directory_path() / ("event-bench-" + run);
  std::filesystem::create_directories(dir);

  const json fixture = {
      {"accessKeys", json::array({{{"ak", "ak1"}, {"sk", "sk1"}}})},
      {"tables",
       json::array({{{"id", "t1"},
                     {"name", "pump"},
                     {"properties", json::object()},
                     {"device",
                      {{"driver", "modbus"},
                       {"groupId", "g1"},
                       {"events", json::array({{{"id", "alarm"}, {"name", "alarm"}}})}}}}})},
      {"records", {{"t1", json::array({{{"id", "r1"}, {"name", "pump 1"}}})}}},
      {"flows", json::array()}};
  auto platform = benchsupport::StartPlatform(etcd, run, fixture);

  std::printf("event-bench: run %s, %d drivers a side, %d rounds of %.1f s\n", run.c_str(), drivers,
              rounds, seconds);
  for (const auto& db : dbs) {
    // A project (a schema on PostgreSQL) no other run or database uses.
    const std::string project = "ev" + run + std::to_string(&db - dbs.data());
    auto cfg = benchsupport::BaseConfig("event-bench-" + db + "-" + run, etcd, redis, run,
                                        kSigningKey, project);
    if (db == "sqlite") {
      cfg.App.DB.DBType = "sqlite3";
      cfg.App.DB.Sqlite3.Path = (dir / "events.db").string();
    } else if (db == "postgres" || db == "postgres-idle") {
      cfg.App.DB.DBType = "postgres";
      cfg.App.DB.Postgres.Host = Env("DRIVER_TEST_PG_HOST");
      cfg.App.DB.Postgres.Port = std::atoi(Env("DRIVER_TEST_PG_PORT").c_str());
      cfg.App.DB.Postgres.User = Env("DRIVER_TEST_PG_USER");
      cfg.App.DB.Postgres.Password = Env("DRIVER_TEST_PG_PASSWORD");
      cfg.App.DB.Postgres.DBName = Env("DRIVER_TEST_PG_DB");
      cfg.App.DB.Postgres.SSLMode = "disable";
      if (cfg.App.DB.Postgres.Host.empty()) Die("postgres: DRIVER_TEST_PG_HOST is not set");
      // The default keeps 2 idle connections, so most of 100 callers open
      // and close one per event; "postgres-idle" keeps them all.
      if (db == "postgres-idle") cfg.App.DB.MaxIdleConns = drivers;
    } else {
      Die("unknown database " + db);
    }
    auto stack = benchsupport::StartStack(cfg);

    BareEvents bare_events(stack->inj->APIClient);
    service::server::GrpcServerOptions go;
    go.host = "127.0.0.1";
    service::server::GrpcServer bare_server(std::move(go));
    bare_server.RegisterService(&bare_events);
    if (!bare_server.Start().ok()) Die("bare server");

    auto hub = Drivers("127.0.0.1:" + std::to_string(stack->grpc_port), project, drivers);
    auto bare = Drivers("127.0.0.1:" + std::to_string(bare_server.Port()), project, drivers);
    // Warm-up: connections, caches and the event table.
    for (auto* side : {&hub, &bare}) {
      driver::Response resp;
      auto st = (*side)[0]->Event(kEvent, &resp, 10s);
      if (!st.ok()) Die(db + ": warm-up event: " + st.error_message());
    }
    service::logger::SetLevel(static_cast<int>(service::logger::Level::kError));
    size_t acknowledged = 1, failed = 0;
    const Tally warm = Send(hub, 1);
    acknowledged += warm.ok;
    failed += warm.failed;
    Send(bare, 1);

    std::printf("\n%s:\n", db.c_str());
    std::printf("  %-6s %-6s %12s %10s %8s\n", "round", "side", "events/s", "answered", "failed");
    double hub_sum = 0, bare_sum = 0;
    for (int r = 1; r <= rounds; ++r) {
      Tally b, h;
      if (r % 2 == 1) {
        b = Send(bare, seconds);
        h = Send(hub, seconds);
      } else {
        h = Send(hub, seconds);
        b = Send(bare, seconds);
      }
      acknowledged += h.ok;
      failed += h.failed;
      bare_sum += b.Rate();
      hub_sum += h.Rate();
      std::printf("  %-6d %-6s %12.0f %10zu %8zu\n", r, "bare", b.Rate(), b.ok, b.failed);
      std::printf("  %-6d %-6s %12.0f %10zu %8zu\n", r, "stored", h.Rate(), h.ok, h.failed);
    }
    // Every acknowledged event must be stored; a failed call (a deadline
    // passed) may or may not have been.
    service::database::QueryOption count;
    count.with_count = true;
    count.limit = 1;
    auto stored = stack->inj->EventBll->Query(service::Context::Background(), project, count);
    if (!stored.ok()) Die(db + ": count: " + stored.error().Error());
    const double ratio = hub_sum / bare_sum;
    std::printf("  ratio stored / bare events/s %.2f (target >= 0.8: %s)\n", ratio,
                ratio >= 0.8 ? "met" : "NOT met");
    const auto n = static_cast<size_t>(stored->first);
    std::printf("  stored events %zu, acknowledged %zu, failed calls %zu: %s\n", n, acknowledged,
                failed, n >= acknowledged && n <= acknowledged + failed ? "none lost" : "LOST");
    if (n < acknowledged) Die(db + ": acknowledged events are missing");
    hub.clear();
    bare.clear();
    bare_server.Stop(0ms);
    stack.reset();
    service::logger::SetLevel(static_cast<int>(service::logger::Level::kFatal));
  }
  platform->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
