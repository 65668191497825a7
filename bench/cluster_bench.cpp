// Hubs as one cluster, measured with real processes: the built `driver`
// binary started as several hubs on the test servers' PostgreSQL, etcd and
// Redis (`source DIR/env` after `scripts/test-servers.sh start DIR etcd redis
// postgres`), the platform simulator as a child process, and the simulated
// drivers (tools/driver-sim's library) in this process.
//
//   cluster-bench relay    [--n 10000] [--block 500]
//   cluster-bench hold     [--drivers 30000] [--single 10000] [--periods 3]
//   cluster-bench failover [--drivers 3000] [--lease 5]
//   cluster-bench reload   [--instances 1000] [--tables 10000] [--devices 10] [--rounds 5]
//
// relay: a command by HTTP through the hub that does not hold the driver,
// beside one through the hub that does, in interleaved blocks.
// hold: idle CPU and resident memory per session of three hubs holding
// drivers of six streams each, beside one hub alone.
// failover: one of three hubs killed outright; the time until every driver
// is held again and has been pushed its configuration again.
// reload: one reload of a large group whose drivers are spread over three
// hubs, beside the same group on one hub alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bench/cluster_process.h"
#include "bench/platform_process.h"
#include "internal/cluster/relay.h"
#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "tools/driver-sim/sim.h"

namespace {

using namespace std::chrono_literals;
using benchsupport::Fail;
using benchsupport::HttpConn;
using benchsupport::HubProcess;
using benchsupport::MetricSum;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace ds = tools::driversim;

// StartHub writes this into every hub's configuration, AuthHeaders signs tokens with it and Relay
// gives it to its RelayClient. All three must use the same value, or the hubs would refuse the
// calls.
constexpr char kSigningKey[] = "cluster-bench-signing-key";
// The fixtures of all four commands list a user with this id, the one the tokens are issued for.
constexpr char kUser[] = "u1";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy and takes the element at index p * n, cut to a whole number and capped at the
// last one. Five values at 0.5 give index 2, the median; 100 values at 0.99 give index 99, the
// largest. An empty list gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset. The return below relies on Fail not coming back, since `v` may
  // be null here.
  if (v == nullptr || *v == '\0') {
    Fail(std::string(name) + " is not set: source the env file of scripts/test-servers.sh");
  }
  return v;
}

// The first three fields are Linux's load averages over 1, 5 and 15 minutes. They are printed
// beside the results so that a busy machine can be recognised.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Polls `done` every `step` until it holds; fails the run after `limit`.
template <class F>
Clock::duration WaitFor(const std::string& what, std::chrono::seconds limit, F done,
                        std::chrono::milliseconds step = 100ms) {
  // The condition is tested before the limit, so one that already holds costs no sleep. The
  // returned time is only as fine as `step` plus the cost of one check.
  const auto t0 = Clock::now();
  while (!done()) {
    if (Clock::now() - t0 > limit) Fail("timed out waiting for " + what);
    std::this_thread::sleep_for(step);
  }
  return Clock::now() - t0;
}

// Everything a run shares: the servers, the platform simulator, a folder.
struct Setup {
  std::string run;
  std::filesystem::path dir;
  std::string etcd, redis;
  std::string pg_host, pg_port, pg_user, pg_password, pg_db;
  std::unique_ptr<benchsupport::PlatformProcess> platform;
  std::shared_ptr<service::etcd::Client> etcd_client;

  explicit Setup(const json& fixture) {
    std::random_device rd;
    // At most nine digits, which fits the ten-digit field that InstanceIds reserves for it.
    run = std::to_string(rd() % 1000000000);
    etcd = Env("DRIVER_TEST_ETCD");
    redis = Env("DRIVER_TEST_REDIS");
    pg_host = Env("DRIVER_TEST_PG_HOST");
    pg_port = Env("DRIVER_TEST_PG_PORT");
    pg_user = Env("DRIVER_TEST_PG_USER");
    pg_password = Env("DRIVER_TEST_PG_PASSWORD");
    pg_db = Env("DRIVER_TEST_PG_DB");
    dir = std::filesystem::temp_directory_path() / ("cluster-bench-" + run);
    std::filesystem::create_directories(dir);
    service::etcd::Options eo;
    eo.endpoints = {etcd};
    eo.dial_timeout = 5s;
    auto client = service::etcd::Client::Connect(eo);
    if (!client.ok()) Fail("etcd: " + client.error().Error());
    etcd_client = *client;
    benchsupport::PlatformProcess::Options po;
    po.binary = PLATFORM_SIM_BINARY;
    po.dir = dir;
    po.etcd = etcd;
    po.services = {"core", "flow", "flow-engine", "spm"};
    // StartHub writes the same pair under API.Metadata, so the simulator and hubs of one run carry
    // a common mark on an etcd that other runs may be using.
    po.metadata = {{"bench-run", run}};
    platform = benchsupport::PlatformProcess::Start(po, fixture);
    std::cout << "run " << run << ", logs in " << dir.string() << std::endl;
  }
};

// Hubs started with equal options form one cluster, or stand alone when cluster_on is false.
// Callers put the run number into both names, which keeps the data of separate runs apart on the
// shared servers.
struct HubOptions {
  std::string cluster;  // App.ServerName
  std::string project;  // the platform client's project
  bool cluster_on = true;
  // Seconds, written as Service.ClusterLeaseTTL. Failover sets its own value because its target
  // time is derived from it.
  int lease = 10;
};

// Writes a configuration file and launches the process, but does not wait for it to be ready;
// StartHubs does that.
std::unique_ptr<HubProcess> StartHub(const Setup& s, const HubOptions& o, const std::string& name) {
  HubProcess::Ports p{benchsupport::PickPort(), benchsupport::PickPort(), benchsupport::PickPort()};
  // Cluster and hub name together, since hold and reload run two clusters in one folder and both
  // have a hub-1.
  const std::string config = (s.dir / (o.cluster + "-" + name + ".yaml")).string();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the process below opens it.
  std::ofstream(config) << "App:\n  ServerName: " << o.cluster
                        << "\n  RunMode: release\n  Log:\n    Level: 3\n    Output: stdout\n"
                        << "  Etcd:\n    Endpoints: " << s.etcd << "\n    DialTimeout: 5\n"
                        << "  JWTAuth:\n    SigningKey: " << kSigningKey
                        << "\n  API:\n    Type: project\n    ProjectId: " << o.project
                        << "\n    AK: ak1\n    SK: sk1\n    Timeout: 60\n    Metadata:\n"
                        << "      bench-run: " << s.run << "\n  Redis:\n    Addrs: " << s.redis
                        << "\n  DB:\n    DBType: postgres\n    MaxOpenConns: 32\n"
                        << "    MaxIdleConns: 32\n    Postgres:\n      Host: " << s.pg_host
                        << "\n      Port: " << s.pg_port << "\n      User: " << s.pg_user
                        << "\n      Password: " << s.pg_password << "\n      DBName: " << s.pg_db
                        << "\n      SSLMode: disable\n  Server:\n    HTTP:\n"
                        << "      Host: 127.0.0.1\n      Port: " << p.http
                        << "\n      Timeout: 300\n    GRPC:\n      Host: 127.0.0.1\n      Port: "
                        << p.grpc << "\n      Timeout: 300\nService:\n"
                        << "  MetricsAddress: 127.0.0.1:" << p.metrics
                        << "\n  AttemptJournal: \"\"\n  Cluster: "
                        << (o.cluster_on ? "true" : "false") << "\n  ClusterLeaseTTL: " << o.lease
                        << "\n  HubId: " << name << "\n";
  auto hub = std::make_unique<HubProcess>(
      DRIVER_BINARY, config, (s.dir / (o.cluster + "-" + name + ".log")).string(), name, p);
  return hub;
}

std::vector<std::unique_ptr<HubProcess>> StartHubs(const Setup& s, const HubOptions& o, int n) {
  std::vector<std::unique_ptr<HubProcess>> hubs;
  for (int i = 0; i < n; ++i) hubs.push_back(StartHub(s, o, "hub-" + std::to_string(i + 1)));
  // Waiting starts only after all hubs are launched, so their start-up times overlap instead of
  // adding up.
  for (auto& h : hubs) h->WaitReady(90s);
  return hubs;
}

// Comma-separated gRPC addresses in the order of `hubs`. The order counts, because Drivers picks
// the starting hub of a connection by its position in this list.
std::string Addresses(const std::vector<std::unique_ptr<HubProcess>>& hubs) {
  std::string out;
  for (const auto& h : hubs) {
    out += (out.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(h->Port().grpc);
  }
  return out;
}

// Makes the token here with the hubs' own signing code and key, so no login is needed. Each header
// ends with its own line break, ready to be placed in a request head as it is.
std::string AuthHeaders(const std::string& project) {
  service::config::JWTAuthConfig jwt;
  jwt.SigningKey = kSigningKey;
  jwt.Expired = 36000;
  auto auth = service::auth::NewJWTAuth(jwt, nullptr);
  auto token = auth->GenerateToken(service::Context(), "project", project, kUser);
  if (!token.ok()) Fail("token: " + token.error().Error());
  return "Authorization: Bearer " + token->access_token + "\r\nx-request-project: " + project +
         "\r\n";
}

// Instance ids of this run: 24 hex digits, unique per run and index.
std::vector<std::string> InstanceIds(const std::string& run, int tag, int n) {
  // The tag separates the two sides of one run, which share the run number: relay uses 1, hold 2
  // and 3, failover 4, reload 5 and 6.
  std::vector<std::string> ids;
  char id[32];
  for (int i = 0; i < n; ++i) {
    // The widths add up to 1 + 1 + 10 + 12 = 24. Run 123456789 with tag 4 and index 7 gives
    // 640123456789000000000007. The tag must stay a single digit, or the id grows to 25
    // characters.
    std::snprintf(id, sizeof id, "6%01d%010lld%012d", tag, std::stoll(run) % 10000000000LL, i);
    ids.emplace_back(id);
  }
  return ids;
}

// Stores the instances through the hubs' API, spread over the hubs and a
// few connections at once; ids[i] joins group group_of(i).
template <class G>
void CreateInstances(const std::vector<std::unique_ptr<HubProcess>>& hubs,
                     const std::string& project, const std::vector<std::string>& ids, G group_of) {
  const std::string headers = AuthHeaders(project);
  const int threads = 8;
  // The workers take indexes from this counter, so each id is stored by exactly one of them and a
  // slow hub does not hold up the rest.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex mu;
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Every worker has its own connection. With eight workers and three hubs, the hubs get 3, 3
      // and 2 of them.
      HttpConn conn(hubs[static_cast<size_t>(t) % hubs.size()]->Port().http, 30000);
      // `failed` is read before an index is taken, so after one error the other workers stop once
      // their current request is done.
      for (size_t i; !failed && (i = next++) < ids.size();) {
        const json body = {{"id", ids[i]},           {"name", "inst-" + ids[i]},
                           {"groupId", group_of(i)}, {"driverType", "modbus"},
                           {"runMode", "one"},       {"distributed", "average"}};
        std::string out;
        const int status = conn.Do("POST", "/driver/driverInstance", headers, body.dump(), &out);
        // Status 200 alone is not enough: the answer must also name the inserted id, or the
        // instance counts as not stored.
        if (status != 200 || out.find("InsertedID") == std::string::npos) {
          // The lock keeps two failing workers from writing the text at once. The main thread
          // reads it only after the joins, so it needs no lock there.
          std::lock_guard lock(mu);
          failure = "creating " + ids[i] + ": " + std::to_string(status) + " " + out;
          failed = true;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failed) Fail(failure);
  std::cout << "  " << ids.size() << " instances stored in " << std::fixed << std::setprecision(1)
            << Seconds(Clock::now() - t0) << " s" << std::endl;
}

// Simulated drivers, `per_channel` to a connection; connection c starts at
// hub c % n of `addrs` and moves on down the list when its hub goes away.
struct Drivers {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<ds::SimDriver>> sims;

  Drivers(const std::string& addrs, const std::string& project, const std::vector<std::string>& ids,
          int per_channel, const ds::Reconnect& reconnect) {
    for (size_t i = 0; i < ids.size(); ++i) {
      // Opens a new connection at every multiple of per_channel: 250 drivers at 100 each make
      // three connections carrying 100, 100 and 50. The number of existing channels is the new
      // one's index, so with three hubs connections 0, 1, 2, 3 start at hubs 1, 2, 3, 1.
      if (i % static_cast<size_t>(per_channel) == 0) {
        channels.push_back(ds::MakeChannel(addrs, static_cast<int>(channels.size()), reconnect));
      }
      ds::Identity ident;
      ident.project = project;
      ident.driver_id = "modbus";
      ident.driver_name = "Modbus TCP";
      // The id of a stored instance. It links the simulated driver to its group, and Failover uses
      // it to find the driver among the session keys.
      ident.service_id = ids[i];
      auto sim = std::make_unique<ds::SimDriver>(channels.back(), ident);
      sim->SetReconnect(reconnect);
      // Commands get a fixed answer, so the times in Relay reflect the path through the hubs and
      // not varying driver work.
      sim->SetBehaviour(ds::Kind::kRun, {ds::Mode::kFixed, R"({"ok":1})"});
      sims.push_back(std::move(sim));
    }
  }

  void Open(const std::vector<ds::Kind>& kinds) {
    for (auto& s : sims) {
      for (auto k : kinds) s->Open(k);
    }
  }

  // Drivers whose start stream was pushed at least `n` configurations.
  size_t Configured(size_t n = 1) const {
    size_t count = 0;
    // A wait of 0 ms turns WaitReceived into a plain test. The count runs from the start of the
    // driver, so a later push can be recognised by asking for one more than before.
    for (const auto& s : sims) count += s->WaitReceived(ds::Kind::kStart, n, 0ms) ? 1 : 0;
    return count;
  }
};

// Hold waits for 6 * n open streams; adding or removing a kind here means changing that factor
// too.
const std::vector<ds::Kind> kAllKinds = {ds::Kind::kSchema,   ds::Kind::kStart,
                                         ds::Kind::kRun,      ds::Kind::kWriteTag,
                                         ds::Kind::kBatchRun, ds::Kind::kDebug};

struct HubCounts {
  double sessions = 0, streams = 0, reloads = 0, pushes = 0, waits = 0;
  bool read = false;
};

HubCounts CountsOf(const HubProcess& hub) {
  HubCounts c;
  const std::string text = hub.Metrics();
  // A hub whose metrics cannot be read yields zeros with `read` false. To the polling callers it
  // then holds no sessions, and they look again on the next step.
  if (text.empty()) return c;
  c.read = true;
  c.sessions = MetricSum(text, "driver_sessions");
  // Both metrics count upwards, so their difference is the number of streams open now: 600 opened
  // and 40 ended leaves 560.
  c.streams =
      MetricSum(text, "driver_stream_opens_total") - MetricSum(text, "driver_stream_ends_total");
  c.reloads = MetricSum(text, "driver_reloads_total");
  c.pushes = MetricSum(text, "driver_reload_pushes_total");
  c.waits = MetricSum(text, "driver_exchange_waits");
  return c;
}

double SessionsOn(const std::vector<HubProcess*>& hubs) {
  double sum = 0;
  for (auto* h : hubs) sum += CountsOf(*h).sessions;
  return sum;
}

// Plain pointers that own nothing; they are valid only until the vector they came from is cleared.
std::vector<HubProcess*> Raw(const std::vector<std::unique_ptr<HubProcess>>& hubs) {
  std::vector<HubProcess*> out;
  for (const auto& h : hubs) out.push_back(h.get());
  return out;
}

// Waits until no hub has started a reload, pushed a configuration or held a
// waiting exchange for `quiet`.
Clock::duration Settle(const std::vector<HubProcess*>& hubs, std::chrono::seconds quiet,
                       std::chrono::seconds limit) {
  const auto t0 = Clock::now();
  // No sum of counters can be negative, so the first pass always counts as activity and the quiet
  // time starts from there.
  double last = -1;
  auto since = Clock::now();
  for (;;) {
    double activity = 0, waits = 0;
    for (auto* h : hubs) {
      auto c = CountsOf(*h);
      activity += c.reloads + c.pushes;
      waits += c.waits;
    }
    // Reload and push counters only grow while a hub runs, so an unchanged sum means nothing was
    // started or pushed since the last look. Waiting exchanges restart the quiet time even when
    // the sum stands still.
    if (activity != last || waits > 0) {
      last = activity;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      // Returns the time up to the last activity, without the quiet stretch: activity last seen at
      // 4 s with a quiet time of 3 s gives 4 s, although the call took 7 s.
      return since - t0;
    }
    if (Clock::now() - t0 > limit) Fail("reloads did not settle");
    std::this_thread::sleep_for(200ms);
  }
}

// ---- relay ----

int Relay(int n, int block) {
  // The parts depend on each other: the table's driver and group match the instance stored below,
  // and the command "open" and record "r1" are the ones the request body names.
  const json fixture = {
      {"accessKeys", json::array({{{"ak", "ak1"}, {"sk", "sk1"}}})},
      {"users", json::array({{{"id", kUser}, {"name", "Ann"}}})},
      {"tables", json::array({{{"id", "t1"},
                               {"name", "valve"},
                               {"properties", json::object()},
                               {"device",
                                {{"driver", "modbus"},
                                 {"groupId", "g1"},
                                 {"tags", json::array()},
                                 {"commands", json::array({{{"name", "open"}}})}}}}})},
      {"records", {{"t1", json::array({{{"id", "r1"}, {"name", "valve 1"}}})}}},
      {"flows", json::array()}};
  Setup s(fixture);
  HubOptions o{"cb-relay-" + s.run, "pr" + s.run};
  auto hubs = StartHubs(s, o, 2);
  HubProcess& a = *hubs[0];
  HubProcess& b = *hubs[1];
  const auto ids = InstanceIds(s.run, 1, 1);
  CreateInstances(hubs, o.project, ids, [](size_t) { return std::string("g1"); });
  // The driver is held by b only.
  Drivers drivers("127.0.0.1:" + std::to_string(b.Port().grpc), o.project, ids, 1, {});
  drivers.Open(kAllKinds);
  // Commands make sense only once the holding hub has pushed the configuration, because the route
  // for t1 comes from there.
  WaitFor("the driver's configuration", 60s, [&] { return drivers.Configured() == 1; });

  const std::string headers = AuthHeaders(o.project);
  const std::string body = R"({"table":"t1","tableData":"r1","name":"open","params":{"a":1}})";
  HttpConn via_a(a.Port().http), via_b(b.Port().http);
  // a routes t1 once b's route reached it through etcd.
  WaitFor(
      "a route on the relaying hub", 30s,
      [&] { return via_a.Do("POST", "/driver/driver/command", headers, body) == 200; }, 50ms);
  // Sends commands one after another over a kept connection, so each time is a full round trip
  // without queueing or connecting. A null `out` marks warm-up calls, whose times are dropped.
  auto run = [&](HttpConn& conn, int count, std::vector<double>* out) {
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      std::string answer;
      const int status = conn.Do("POST", "/driver/driver/command", headers, body, &answer);
      if (status != 200) Fail("command answered " + std::to_string(status) + ": " + answer);
      if (out) out->push_back(Us(Clock::now() - t0));
    }
  };
  // Beside them, the relay leg alone: the call the relaying hub makes to the
  // holding hub, made from this process with the hubs' shared secret.
  internal::cluster::RelayClient leg(kSigningKey, 30s);
  // The holding hub answers relay calls on its gRPC port, the same one the drivers connect to.
  const std::string b_relay = "127.0.0.1:" + std::to_string(b.Port().grpc);
  int serial = 0;
  auto run_leg = [&](int count, std::vector<double>* out) {
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      // The serial runs on through warm-up and timed blocks, so no two relay calls share a request
      // id.
      auto got = leg.GrpcRun(service::Context().WithTimeout(10s), b_relay, ids[0], "t1", "r1",
                             "leg-" + std::to_string(++serial), R"({"a":1})");
      if (!got.ok()) Fail("relay leg: " + got.error().Error());
      if (out) out->push_back(Us(Clock::now() - t0));
    }
  };
  // 500 untimed calls on each path first, so that one-time costs such as opening connections do
  // not enter the percentiles.
  run(via_a, 500, nullptr);
  run(via_b, 500, nullptr);
  run_leg(500, nullptr);
  const std::string load_before = LoadAverage();
  std::vector<double> relayed, local, legs;
  // The last block takes what is left: 1200 commands in blocks of 500 run as 500, 500 and 200.
  // `block` must be positive, since `done` advances by it.
  for (int done = 0, i = 0; done < n; done += block, ++i) {
    const int count = std::min(block, n - done);
    // Each side in turn first, second and last.
    for (int k = 0; k < 3; ++k) {
      // The order turns with each block: block 0 runs relayed, local, leg; block 1 local, leg,
      // relayed; block 2 leg, relayed, local. A drift in machine load then touches all three
      // alike.
      switch ((i + k) % 3) {
        case 0:
          run(via_a, count, &relayed);
          break;
        case 1:
          run(via_b, count, &local);
          break;
        default:
          run_leg(count, &legs);
      }
    }
  }
  const double rp50 = Percentile(relayed, 0.5), lp50 = Percentile(local, 0.5);
  std::cout << std::fixed << std::setprecision(1) << "relay: " << n
            << " commands each way in blocks of " << block << ", load " << load_before << " -> "
            << LoadAverage() << "\n  relayed (HTTP to the hub without the driver): p50 " << rp50
            << " us, p99 " << Percentile(relayed, 0.99) << " us"
            << "\n  local   (HTTP to the hub holding it):      p50 " << lp50 << " us, p99 "
            << Percentile(local, 0.99) << " us"
            << "\n  relay leg alone (this process to the holding hub's relay): p50 "
            << Percentile(legs, 0.5) << " us, p99 " << Percentile(legs, 0.99) << " us"
            << "\n  relayed - local p50: " << rp50 - lp50 << " us" << std::setprecision(3)
            << "\n  relayed / local p50: " << rp50 / lp50
            << " (target <= 1.15), p99: " << Percentile(relayed, 0.99) / Percentile(local, 0.99)
            << std::endl;
  return 0;
}

// ---- hold ----

struct HoldResult {
  // One entry per hub in starting order: the growth in resident memory divided by the sessions
  // held.
  std::vector<double> per_session_kib;
  std::vector<std::vector<double>> cpu;  // per hub, per period
};

// One complete measurement, from starting the hubs to stopping them. Memory is read once before
// the drivers connect and once after the idle periods, so instances already stored are part of the
// base and the difference belongs to the sessions.
HoldResult Hold(const Setup& s, const HubOptions& o, int hub_count, int drivers_n, int per_channel,
                int group_size, int periods, int tag) {
  auto hubs = StartHubs(s, o, hub_count);
  auto raw = Raw(hubs);
  std::cout << (hub_count == 1 ? "one hub" : std::to_string(hub_count) + " hubs") << " (cluster "
            << (o.cluster_on ? "on" : "off") << "), " << drivers_n << " drivers of six streams"
            << std::endl;
  const auto ids = InstanceIds(s.run, tag, drivers_n);
  // Whole-number division fills the groups in order: with a group size of 10, instances 0 to 9
  // join g0 and 10 to 19 join g1.
  CreateInstances(hubs, o.project, ids, [&](size_t i) {
    return "g" + std::to_string(i / static_cast<size_t>(group_size));
  });
  // Lets reloads set off by storing the instances finish first, or their memory would be charged
  // to the sessions.
  Settle(raw, 2s, 120s);
  std::vector<long> before;
  for (auto* h : raw) before.push_back(h->RssKiB());

  Drivers drivers(Addresses(hubs), o.project, ids, per_channel, {});
  const auto t0 = Clock::now();
  drivers.Open(kAllKinds);
  const auto n = static_cast<double>(drivers_n);
  // The three waits go from the earliest stage to the latest, so a timeout names the stage at
  // which connecting got stuck.
  WaitFor(
      "every session", 900s, [&] { return SessionsOn(raw) >= n; }, 500ms);
  WaitFor(
      "every stream", 600s,
      [&] {
        double streams = 0;
        for (auto* h : raw) streams += CountsOf(*h).streams;
        return streams >= 6 * n;
      },
      500ms);
  WaitFor(
      "every configuration", 600s,
      [&] { return drivers.Configured() == static_cast<size_t>(drivers_n); }, 500ms);
  std::cout << "  all connected and configured in " << std::fixed << std::setprecision(1)
            << Seconds(Clock::now() - t0) << " s; settling" << std::endl;
  // Pushes may still be under way after every driver has one configuration; measuring now would
  // count that work as idle CPU.
  Settle(raw, 5s, 600s);

  HoldResult r;
  r.cpu.resize(raw.size());
  // CPU time comes in clock ticks; this is the number of ticks per second.
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int p = 0; p < periods; ++p) {
    std::vector<long long> t_before;
    for (auto* h : raw) t_before.push_back(h->CpuTicks());
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(10s);
    // The real length is measured because a sleep can run over 10 s, which would make the
    // percentage too high.
    const double wall = Seconds(Clock::now() - w0);
    for (size_t i = 0; i < raw.size(); ++i) {
      // Percent of one core: 25 ticks at 100 per second are 0.25 s of CPU, and over 10 s that is
      // 2.5 %. A hub using several cores can pass 100.
      r.cpu[i].push_back(100.0 * static_cast<double>(raw[i]->CpuTicks() - t_before[i]) / hz / wall);
    }
  }
  std::cout << "  load " << LoadAverage() << std::endl;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = CountsOf(*raw[i]);
    const long after = raw[i]->RssKiB();
    // The lower bound of 1 avoids a division by zero for a hub that holds no session or whose
    // metrics could not be read. A growth of 200000 KiB over 10000 sessions gives 20 KiB each.
    const double per = static_cast<double>(after - before[i]) / std::max(1.0, c.sessions);
    r.per_session_kib.push_back(per);
    std::cout << std::setprecision(0) << "  " << raw[i]->Name() << ": " << c.sessions
              << " sessions, " << c.streams << " streams; VmRSS " << before[i] << " -> " << after
              << " KiB, " << std::setprecision(1) << per << " KiB per session; idle CPU";
    for (double cpu : r.cpu[i]) std::cout << " " << std::setprecision(2) << cpu << " %";
    std::cout << std::endl;
  }
  // The hubs go first: the drivers then end without reconnecting.
  hubs.clear();
  return r;
}

int HoldCmd(int drivers_n, int single_n, int per_channel, int group_size, int periods,
            bool baseline_cluster, bool three_alone) {
  const json fixture = {{"accessKeys", json::array({{{"ak", "ak1"}, {"sk", "sk1"}}})},
                        {"users", json::array({{{"id", kUser}, {"name", "Ann"}}})},
                        {"tables", json::array()},
                        {"records", json::object()},
                        {"flows", json::array()}};
  Setup s(fixture);
  std::cout << "load " << LoadAverage() << std::endl;
  double single_kib = 0;
  if (single_n > 0) {
    // The single hub is measured and stopped inside Hold before the three start, so the two
    // measurements do not compete for the machine. It has its own cluster, project and tag because
    // both share one platform simulator and database.
    HubOptions one{"cb-hold1-" + s.run, "ph1" + s.run, baseline_cluster};
    auto r = Hold(s, one, 1, single_n, per_channel, group_size, periods, 2);
    single_kib = r.per_session_kib[0];
  }
  HubOptions three{"cb-hold3-" + s.run, "ph3" + s.run, !three_alone};
  auto r = Hold(s, three, 3, drivers_n, per_channel, group_size, periods, 3);
  bool cpu_ok = true, mem_ok = single_kib > 0;
  for (const auto& per_hub : r.cpu) {
    // Every period of every hub has to meet the limit, not their average: 4.8, 4.9 and 5.1 count
    // as not met.
    for (double c : per_hub) cpu_ok = cpu_ok && c <= 5.0;
  }
  // With 20 KiB on the single hub the limit is 21 KiB, and each of the three hubs is held to it
  // separately.
  for (double k : r.per_session_kib) mem_ok = mem_ok && k <= single_kib * 1.05;
  std::cout << std::fixed << std::setprecision(1)
            << "hold: idle CPU <= 5 % per hub: " << (cpu_ok ? "met" : "NOT met");
  if (single_kib > 0) {
    std::cout << "; memory per session <= " << single_kib * 1.05 << " KiB (one hub " << single_kib
              << " KiB + 5 %): " << (mem_ok ? "met" : "NOT met");
  }
  std::cout << std::endl;
  return 0;
}

// ---- failover ----

int Failover(int drivers_n, int lease, int per_channel, int group_size, int reconnect_initial_ms,
             int reconnect_max_ms) {
  const json fixture = {{"accessKeys", json::array({{{"ak", "ak1"}, {"sk", "sk1"}}})},
                        {"users", json::array({{{"id", kUser}, {"name", "Ann"}}})},
                        {"tables", json::array()},
                        {"records", json::object()},
                        {"flows", json::array()}};
  Setup s(fixture);
  HubOptions o{"cb-failover-" + s.run, "pf" + s.run, true, lease};
  auto hubs = StartHubs(s, o, 3);
  auto raw = Raw(hubs);
  const auto ids = InstanceIds(s.run, 4, drivers_n);
  CreateInstances(hubs, o.project, ids, [&](size_t i) {
    return "g" + std::to_string(i / static_cast<size_t>(group_size));
  });
  ds::Reconnect reconnect;
  // Needed only in this command: the drivers of the killed hub must find a live one by themselves,
  // and their waits between attempts are part of the time measured.
  reconnect.enabled = true;
  reconnect.initial = std::chrono::milliseconds(reconnect_initial_ms);
  reconnect.max = std::chrono::milliseconds(reconnect_max_ms);
  Drivers drivers(Addresses(hubs), o.project, ids, per_channel, reconnect);
  drivers.Open(kAllKinds);
  const auto n = static_cast<double>(drivers_n);
  WaitFor(
      "every session", 600s, [&] { return SessionsOn(raw) >= n; }, 500ms);
  WaitFor(
      "every configuration", 600s,
      [&] { return drivers.Configured() == static_cast<size_t>(drivers_n); }, 500ms);
  // The configuration counts taken below must be final. A push still on its way could later pass
  // for the one that follows the takeover.
  Settle(raw, 3s, 300s);

  // Who holds whom, from the session keys.
  const std::string prefix = "/driver-cluster/" + o.cluster + "/sessions/";
  auto holders = [&] {
    std::map<std::string, std::string> out;  // service id -> hub
    auto got = s.etcd_client->GetPrefix(service::Context().WithTimeout(5s), prefix);
    // A failed read gives an empty map. The check for t_keys compares the size with the number of
    // drivers, so such a map is not taken for success and the next pass reads again.
    if (!got.ok()) return out;
    for (const auto& kv : *got) {
      // Parsing without exceptions turns malformed text into a value that is not an object, which
      // the next line skips.
      auto v = json::parse(kv.value, nullptr, false);
      if (v.is_object()) out[v.value("serviceId", "")] = v.value("hub", "");
    }
    return out;
  };
  const std::string victim = hubs[0]->Name();
  std::vector<std::pair<ds::SimDriver*, size_t>> moved;  // driver, configurations before
  std::map<std::string, int> held;
  {
    const auto now = holders();
    for (const auto& [id, hub] : now) ++held[hub];
    for (auto& sim : drivers.sims) {
      auto it = now.find(sim->identity().service_id);
      if (it != now.end() && it->second == victim) {
        // Starts at 1 because the wait above made sure of one configuration per driver. The loop
        // then counts up to the number received, and a push after the kill shows as one more.
        size_t got = 1;
        while (sim->WaitReceived(ds::Kind::kStart, got + 1, 0ms)) ++got;
        moved.emplace_back(sim.get(), got);
      }
    }
  }
  std::cout << "failover: " << drivers_n << " drivers, lease " << lease << " s, held";
  for (const auto& [hub, count] : held) std::cout << " " << hub << " " << count;
  std::cout << "; killing " << victim << " (" << moved.size() << " drivers), load " << LoadAverage()
            << std::endl;
  // With no driver to move, the check over `moved` would hold at once and report a time that means
  // nothing.
  if (moved.empty()) Fail("the hub to kill holds no driver");

  // Leaves out the victim, so the session sum reaches n only when the two remaining hubs hold
  // every driver.
  std::vector<HubProcess*> live(raw.begin() + 1, raw.end());
  const auto t0 = Clock::now();
  hubs[0]->Kill();
  // The dead hub's announcement, which only its lease's end removes.
  auto announced = [&] {
    auto got = s.etcd_client->GetPrefix(service::Context().WithTimeout(5s),
                                        "/driver-cluster/" + o.cluster + "/hubs/");
    // A failed read counts as still announced, so a short etcd failure cannot be mistaken for the
    // end of the lease.
    if (!got.ok()) return true;
    return std::any_of(got->begin(), got->end(), [&](const auto& kv) {
      auto v = json::parse(kv.value, nullptr, false);
      return v.is_object() && v.value("hub", "") == victim;
    });
  };
  // Proves that the key existed after the kill; only then does its later absence show that it went
  // away.
  if (!announced()) Fail("the hub to kill is not announced");
  // Four independent moments, each set the first time it is seen. They may come in any order, and
  // the loop ends when all are known.
  std::optional<double> t_sessions, t_configs, t_keys, t_gone;
  while (!(t_sessions && t_configs && t_keys && t_gone)) {
    // Taken at the start of a pass and used for every moment found in it, so the times are exact
    // only to one pass: the 50 ms sleep plus the reads.
    const double t = Seconds(Clock::now() - t0);
    if (t > 180) Fail("drivers not back within 180 s");
    if (!t_sessions && SessionsOn(live) >= n) t_sessions = t;
    if (!t_configs) {
      bool all = true;
      for (const auto& [sim, before] : moved) {
        if (!sim->WaitReceived(ds::Kind::kStart, before + 1, 0ms)) {
          all = false;
          break;
        }
      }
      if (all) t_configs = t;
    }
    if (!t_keys) {
      const auto now = holders();
      // The full count is needed beside the missing victim, because keys that were removed and not
      // yet written again would otherwise look like a finished takeover.
      const bool back =
          now.size() == static_cast<size_t>(drivers_n) &&
          std::none_of(now.begin(), now.end(), [&](const auto& e) { return e.second == victim; });
      if (back) t_keys = t;
    }
    if (!t_gone && !announced()) t_gone = t;
    std::this_thread::sleep_for(50ms);
  }
  // The later of the two counts: sessions back after 4.2 s and configurations after 6.8 s give 6.8
  // s, within the 10 s allowed for a lease of 5 s. The key and announcement times are printed only
  // for information.
  const double back = std::max(*t_sessions, *t_configs);
  std::cout << std::fixed << std::setprecision(2)
            << "  every driver held by the live hubs: " << *t_sessions
            << " s\n  every moved driver pushed its configuration again: " << *t_configs
            << " s\n  every session key on a live hub (taken over): " << *t_keys
            << " s\n  the dead hub's announcement gone (its lease ended): " << *t_gone
            << " s\n  back: " << back << " s (target <= lease + 5 = " << lease + 5
            << " s): " << (back <= lease + 5 ? "met" : "NOT met") << "; load " << LoadAverage()
            << std::endl;
  // Stops the hubs while the drivers still exist; `raw` and `live` must not be used after this.
  hubs.clear();
  return 0;
}

// ---- reload ----

// One side of the reload comparison: its hubs, the group's drivers spread
// over them, and a connection to the first hub, which every reload goes to.
struct ReloadSide {
  std::string label;
  std::vector<std::unique_ptr<HubProcess>> hubs;
  std::unique_ptr<Drivers> drivers;
  std::string headers;
  std::unique_ptr<HttpConn> conn;
  // Milliseconds of the timed rounds only; the warm-up round is left out.
  std::vector<double> ms;
};

// Brings one side up to the point where only reloads remain to be timed. Every instance joins g1,
// the group that all tables of the ReloadCmd fixture name, so a single reload concerns all the
// drivers.
std::unique_ptr<ReloadSide> PrepareReload(const Setup& s, const HubOptions& o, int hub_count,
                                          int instances, int per_channel, int tag) {
  auto side = std::make_unique<ReloadSide>();
  side->label = hub_count == 1 ? "one hub" : std::to_string(hub_count) + " hubs";
  side->hubs = StartHubs(s, o, hub_count);
  auto raw = Raw(side->hubs);
  const auto ids = InstanceIds(s.run, tag, instances);
  std::cout << side->label << " (cluster " << (o.cluster_on ? "on" : "off") << "), " << instances
            << " instances of group g1" << std::endl;
  CreateInstances(side->hubs, o.project, ids, [](size_t) { return std::string("g1"); });
  side->drivers = std::make_unique<Drivers>(Addresses(side->hubs), o.project, ids, per_channel,
                                            ds::Reconnect{});
  const auto t0 = Clock::now();
  // Only the start stream is opened, since that is the one on which configurations arrive.
  side->drivers->Open({ds::Kind::kStart});
  WaitFor(
      "every session", 600s, [&] { return SessionsOn(raw) >= instances; }, 500ms);
  WaitFor(
      "every configuration", 900s,
      [&] { return side->drivers->Configured() == static_cast<size_t>(instances); }, 500ms);
  Settle(raw, 3s, 900s);
  std::cout << "  connected and settled in " << std::fixed << std::setprecision(1)
            << Seconds(Clock::now() - t0) << " s; held";
  for (auto* h : raw) {
    std::cout << std::setprecision(0) << " " << h->Name() << " " << CountsOf(*h).sessions;
  }
  std::cout << "; load " << LoadAverage() << std::endl;
  side->headers = AuthHeaders(o.project);
  // Kept open over all rounds, so connecting is not part of a reload's time.
  side->conn = std::make_unique<HttpConn>(raw[0]->Port().http, 300000);
  return side;
}

// One reload of the group through the side's first hub, in milliseconds.
double ReloadOnce(ReloadSide& side) {
  const auto c0 = Clock::now();
  std::string out;
  const int status =
      side.conn->Do("POST", "/driver/driver/g1/change/config", side.headers, "{}", &out);
  // The clock stops when the answer has been read, before the status is checked. Work the hubs do
  // after answering is not included; the caller waits for it with Settle.
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
  if (status != 200) Fail("reload answered " + std::to_string(status) + ": " + out);
  return took;
}

int ReloadCmd(int instances, int tables, int devices, int per_channel, int rounds,
              bool baseline_cluster) {
  json fixture = {{"accessKeys", json::array({{{"ak", "ak1"}, {"sk", "sk1"}}})},
                  {"users", json::array({{{"id", kUser}, {"name", "Ann"}}})},
                  {"tables", json::array()},
                  {"records", json::object()},
                  {"flows", json::array()}};
  // With the defaults this makes 10000 tables of 10 records, 100000 in all, with ids from t0-0 to
  // t9999-9. Both sides read the same fixture.
  for (int t = 0; t < tables; ++t) {
    const std::string id = "t" + std::to_string(t);
    fixture["tables"].push_back(
        {{"id", id},
         {"name", id},
         {"device",
          {{"driver", "modbus"},
           {"groupId", "g1"},
           {"settings", {{"port", 502}, {"interval", 5}}},
           {"tags",
            {{{"id", "speed"}, {"address", "40001"}}, {{"id", "temp"}, {"address", "40002"}}}},
           {"commands", {{{"name", "start"}, {"form", json::array()}}}},
           {"events", json::array()}}}});
    json recs = json::array();
    for (int d = 0; d < devices; ++d) {
      recs.push_back({{"id", id + "-" + std::to_string(d)},
                      {"name", "device " + std::to_string(d)},
                      {"device", {{"settings", {{"slave", d}}}}}});
    }
    fixture["records"][id] = std::move(recs);
  }
  Setup s(fixture);
  // The simulator process has been given the data by now; dropping this copy frees its memory
  // before the measurements.
  fixture = nullptr;
  std::cout << "reload: " << instances << " instances, " << tables << " tables of " << devices
            << " devices" << std::endl;
  // Both sides up at once, their rounds interleaved (each side first in
  // turn), so that the machine's load falls on both alike.
  HubOptions one{"cb-reload1-" + s.run, "pr1" + s.run, baseline_cluster};
  auto a = PrepareReload(s, one, 1, instances, per_channel, 5);
  HubOptions three{"cb-reload3-" + s.run, "pr3" + s.run};
  auto b = PrepareReload(s, three, 3, instances, per_channel, 6);
  // Hubs of both sides together, so that Settle also waits for the side just timed before the
  // other one starts.
  std::vector<HubProcess*> all = Raw(a->hubs);
  for (auto* h : Raw(b->hubs)) all.push_back(h);
  // Round 0 is the warm-up, so `rounds` timed rounds follow it and the loop runs rounds + 1 times.
  for (int r = 0; r <= rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      // The side that goes first changes each round: the single hub in round 0, the three hubs in
      // round 1, the single hub again in round 2.
      ReloadSide& side = (r + k) % 2 == 0 ? *a : *b;
      const double took = ReloadOnce(side);
      std::cout << "  round " << r << (r == 0 ? " (warm-up) " : " ") << side.label << ": "
                << std::setprecision(1) << took << " ms; load " << LoadAverage() << std::endl;
      if (r > 0) side.ms.push_back(took);
      Settle(all, 2s, 300s);
    }
  }
  const auto& single = a->ms;
  const auto& spread = b->ms;
  // The medians are compared, so one slow round does not decide the result. If one hub takes 200
  // ms, three hubs may take up to 300 ms.
  const double p1 = Percentile(single, 0.5), p3 = Percentile(spread, 0.5);
  std::cout << std::fixed << std::setprecision(1) << "reload p50: one hub " << p1
            << " ms, three hubs " << p3 << " ms, ratio " << std::setprecision(2) << p3 / p1
            << " (target <= 1.5): " << (p3 <= 1.5 * p1 ? "met" : "NOT met") << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Hubs of one cluster as real processes"};
  // Exactly one subcommand must be given, which is why the last line of main can take reload for
  // granted.
  app.require_subcommand(1);
  int n = 10000, block = 500;
  auto* relay = app.add_subcommand("relay", "relayed beside local commands over HTTP");
  relay->add_option("--n", n, "timed commands each way");
  relay->add_option("--block", block, "commands per block, the two ways alternating");

  // group_size and baseline_cluster are each bound to two subcommands. That causes no clash,
  // because only one runs; the connection sizes are separate variables since reload has a
  // different default.
  int hold_drivers = 30000, single = 10000, per_channel = 100, group_size = 10, periods = 3;
  bool baseline_cluster = false;
  auto* hold = app.add_subcommand("hold", "idle CPU and memory per session of three hubs");
  hold->add_option("--drivers", hold_drivers, "drivers over the three hubs");
  hold->add_option("--single", single, "drivers on one hub alone first; 0: none");
  hold->add_option("--per-connection", per_channel, "drivers sharing one connection");
  hold->add_option("--group-size", group_size, "instances per group");
  hold->add_option("--periods", periods, "idle periods of 10 s");
  hold->add_flag("--baseline-cluster", baseline_cluster,
                 "run the one hub with Service.Cluster on (default: off, a hub alone)");

  bool three_alone = false;
  hold->add_flag("--three-alone", three_alone,
                 "run the three hubs with Service.Cluster off too, each alone on the shared "
                 "database: what three processes on the machine cost without the cluster");

  int fo_drivers = 3000, lease = 5, fo_per_channel = 100, initial_ms = 500, max_ms = 2000;
  auto* failover = app.add_subcommand("failover", "one of three hubs killed");
  failover->add_option("--drivers", fo_drivers, "drivers over the three hubs");
  failover->add_option("--lease", lease, "Service.ClusterLeaseTTL, seconds");
  failover->add_option("--per-connection", fo_per_channel, "drivers sharing one connection");
  failover->add_option("--group-size", group_size, "instances per group");
  failover->add_option("--reconnect-initial-ms", initial_ms, "drivers' first reconnect wait");
  failover->add_option("--reconnect-max-ms", max_ms, "drivers' longest reconnect wait");

  int instances = 1000, tables = 10000, devices = 10, rounds = 5, reload_per_channel = 50;
  auto* reload = app.add_subcommand("reload", "one group's reload over three hubs and one");
  reload->add_option("--instances", instances, "instances of the group");
  reload->add_option("--tables", tables, "tables of the group");
  reload->add_option("--devices", devices, "devices per table");
  reload->add_option("--rounds", rounds, "timed reloads after one warm-up");
  reload->add_option("--per-connection", reload_per_channel, "drivers sharing one connection");
  reload->add_flag("--baseline-cluster", baseline_cluster,
                   "run the one hub with Service.Cluster on (default: off, a hub alone)");
  // The macro returns from main on a bad option or a request for help, so no process is started in
  // those cases.
  CLI11_PARSE(app, argc, argv);

  if (*relay) return Relay(n, block);
  if (*hold)
    return HoldCmd(hold_drivers, single, per_channel, group_size, periods, baseline_cluster,
                   three_alone);
  if (*failover) return Failover(fo_drivers, lease, fo_per_channel, group_size, initial_ms, max_ms);
  return ReloadCmd(instances, tables, devices, reload_per_channel, rounds, baseline_cluster);
}
