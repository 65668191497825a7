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
//
// On PostgreSQL a third side, the floor, takes its turn too: the bare
// server whose `Event` also stores the event with libpq directly, one
// prepared INSERT in autocommit on a connection of its own, into a copy of
// the service's table (same columns and indexes). Its rate over the bare
// rate is the most that storing each event with a commit of its own leaves.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <libpq-fe.h>

#include <CLI/CLI.hpp>

#include "bench/service_stack.h"
#include "service/database/connect.h"
#include "service/database/dialect.h"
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

// Stores events the way the floor side does: one prepared INSERT in
// autocommit per event, on a libpq connection per calling thread (a pool
// that grows to the number of concurrent callers). The row is the one the
// service stored for the warm-up event, under a new id each time.
class FloorStore {
 public:
  static constexpr char kInsert[] = "floor_insert";

  // Copies the service's table `hub_table` (schema-qualified, quoted) into
  // the schema `schema`, with its indexes.
  FloorStore(std::string conninfo, const std::string& schema, const std::string& hub_table)
      : conninfo_(std::move(conninfo)), schema_(schema) {
    PGconn* c = Open(false);
    Exec(c, "DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
    Exec(c, "CREATE SCHEMA \"" + schema + "\"");
    table_ = "\"" + schema + "\".\"driver_event\"";
    Exec(c, "CREATE TABLE " + table_ + " (LIKE " + hub_table + " INCLUDING ALL)");
    // Every column but the key, with the values the service stored.
    PGresult* r = PQexec(c, ("SELECT * FROM " + hub_table + " LIMIT 1").c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      Die("floor: no stored event to copy: " + std::string(PQerrorMessage(c)));
    }
    std::string names = "\"id\"", marks = "$1";
    for (int i = 0; i < PQnfields(r); ++i) {
      const std::string name = PQfname(r, i);
      if (name == "id") continue;
      names += ",\"" + name + "\"";
      marks += ",$" + std::to_string(values_.size() + 2);
      values_.push_back(PQgetisnull(r, 0, i) ? std::nullopt
                                             : std::optional<std::string>(PQgetvalue(r, 0, i)));
    }
    PQclear(r);
    insert_ = "INSERT INTO " + table_ + " (" + names + ") VALUES (" + marks + ")";
    PQfinish(c);
  }

  ~FloorStore() {
    for (PGconn* c : idle_) PQfinish(c);
  }

  // Stores one event; the database's message on failure.
  std::optional<std::string> Insert() {
    PGconn* c = Take();
    const std::string id = "f" + std::to_string(next_id_.fetch_add(1));
    std::vector<const char*> params;
    params.push_back(id.c_str());
    for (const auto& v : values_) params.push_back(v ? v->c_str() : nullptr);
    PGresult* r = PQexecPrepared(c, kInsert, static_cast<int>(params.size()), params.data(),
                                 nullptr, nullptr, 0);
    std::optional<std::string> failed;
    if (PQresultStatus(r) != PGRES_COMMAND_OK) failed = PQerrorMessage(c);
    PQclear(r);
    Give(c);
    return failed;
  }

  // The rows stored so far, then the copy is dropped. On a pooled
  // connection: the server's connection limit leaves no room for another.
  long CountAndDrop() {
    PGconn* c = Take();
    PGresult* r = PQexec(c, ("SELECT count(*) FROM " + table_).c_str());
    const long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atol(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    Exec(c, "DROP SCHEMA \"" + schema_ + "\" CASCADE");
    Give(c);
    return n;
  }

  size_t Connections() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  static void Exec(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) Die("floor: " + sql + ": " + PQerrorMessage(c));
  }

  PGconn* Open(bool prepare) {
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (PQstatus(c) != CONNECTION_OK) Die("floor: connect: " + std::string(PQerrorMessage(c)));
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);  // DROP's notices
    if (prepare) {
      PGresult* r = PQprepare(c, kInsert, insert_.c_str(), 0, nullptr);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) Die("floor: prepare: " + std::string(PQerrorMessage(c)));
    }
    return c;
  }

  PGconn* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
      ++opened_;
    }
    return Open(true);
  }

  void Give(PGconn* c) {
    std::lock_guard lock(mu_);
    idle_.push_back(c);
  }

  std::string conninfo_;
  std::string schema_;
  std::string table_;
  std::string insert_;
  std::vector<std::optional<std::string>> values_;  // of the columns after the key
  std::atomic<long> next_id_{0};
  mutable std::mutex mu_;
  std::vector<PGconn*> idle_;
  size_t opened_ = 0;
};

// The bare side: answers every event after the same sibling call the service
// makes for it, the table description; the floor side also stores it.
class BareEvents : public driver::DriverService::Service {
 public:
  BareEvents(std::shared_ptr<apiclient::Client> api, FloorStore* floor = nullptr)
      : api_(std::move(api)), floor_(floor) {}
  grpc::Status Event(grpc::ServerContext*, const driver::Request* req,
                     driver::Response* resp) override {
    json doc;
    if (!service::ParseJSON(req->data(), &doc, nullptr) || !doc.is_object()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not an event");
    }
    auto got = api_->GetTableSchema(service::Context::Background(), req->project(),
                                    doc.value("table", ""), nullptr);
    if (!got.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, got.error().Error());
    if (floor_ != nullptr) {
      if (auto failed = floor_->Insert()) return grpc::Status(grpc::StatusCode::INTERNAL, *failed);
    }
    resp->set_code(0);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<apiclient::Client> api_;
  FloorStore* floor_;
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
    const bool postgres = cfg.App.DB.DBType == "postgres";

    BareEvents bare_events(stack->inj->APIClient);
    auto loopback = [] {
      service::server::GrpcServerOptions go;
      go.host = "127.0.0.1";
      return go;
    };
    service::server::GrpcServer bare_server(loopback());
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
    // The floor copies the table and the row the warm-up event made.
    std::unique_ptr<FloorStore> floor;
    std::unique_ptr<BareEvents> floor_events;
    std::unique_ptr<service::server::GrpcServer> floor_server;
    std::vector<std::unique_ptr<tools::driversim::SimDriver>> floored;
    if (postgres) {
      floor = std::make_unique<FloorStore>(
          service::database::PostgresConnInfo(cfg.App.DB.Postgres), project + "_floor",
          service::database::TableAddress(service::database::Dialect::kPostgres, project,
                                          "driver_event"));
      floor_events = std::make_unique<BareEvents>(stack->inj->APIClient, floor.get());
      floor_server = std::make_unique<service::server::GrpcServer>(loopback());
      floor_server->RegisterService(floor_events.get());
      if (!floor_server->Start().ok()) Die("floor server");
      floored = Drivers("127.0.0.1:" + std::to_string(floor_server->Port()), project, drivers);
    }
    service::logger::SetLevel(static_cast<int>(service::logger::Level::kError));
    size_t acknowledged = 1, failed = 0;
    const Tally warm = Send(hub, 1);
    acknowledged += warm.ok;
    failed += warm.failed;
    Send(bare, 1);
    size_t floor_acknowledged = 0;
    if (postgres) floor_acknowledged += Send(floored, 1).ok;

    std::printf("\n%s:\n", db.c_str());
    std::printf("  %-6s %-6s %12s %10s %8s\n", "round", "side", "events/s", "answered", "failed");
    struct Side {
      const char* name;
      const std::vector<std::unique_ptr<tools::driversim::SimDriver>>* drivers;
      double sum = 0;
      Tally last;
    };
    std::vector<Side> sides = {{"bare", &bare}, {"stored", &hub}};
    if (postgres) sides.push_back({"floor", &floored});
    for (int r = 1; r <= rounds; ++r) {
      // Each side goes first in turn.
      for (size_t i = 0; i < sides.size(); ++i) {
        Side& side = sides[(i + static_cast<size_t>(r - 1)) % sides.size()];
        side.last = Send(*side.drivers, seconds);
        side.sum += side.last.Rate();
      }
      for (const Side& side : sides) {
        std::printf("  %-6d %-6s %12.0f %10zu %8zu\n", r, side.name, side.last.Rate(), side.last.ok,
                    side.last.failed);
      }
      acknowledged += sides[1].last.ok;
      failed += sides[1].last.failed;
      if (postgres) floor_acknowledged += sides[2].last.ok;
    }
    const double bare_sum = sides[0].sum, hub_sum = sides[1].sum;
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
    if (postgres) {
      const double floor_sum = sides[2].sum;
      std::printf("  floor (one prepared INSERT, own commit) / bare %.2f; stored / floor %.2f\n",
                  floor_sum / bare_sum, hub_sum / floor_sum);
      const size_t connections = floor->Connections();
      const long floor_stored = floor->CountAndDrop();
      std::printf("  floor stored %ld, acknowledged %zu, on %zu connections\n", floor_stored,
                  floor_acknowledged, connections);
      if (floor_stored < static_cast<long>(floor_acknowledged)) Die(db + ": floor rows missing");
    }
    const auto n = static_cast<size_t>(stored->first);
    std::printf("  stored events %zu, acknowledged %zu, failed calls %zu: %s\n", n, acknowledged,
                failed, n >= acknowledged && n <= acknowledged + failed ? "none lost" : "LOST");
    if (n < acknowledged) Die(db + ": acknowledged events are missing");
    hub.clear();
    bare.clear();
    floored.clear();
    bare_server.Stop(0ms);
    if (floor_server) floor_server->Stop(0ms);
    stack.reset();
    service::logger::SetLevel(static_cast<int>(service::logger::Level::kFatal));
  }
  platform->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
