// Configuration reload at scale, in one process over loopback gRPC: the hub
// (Driver, DriverProvider, instance store on SQLite), the platform simulator
// registered in etcd, and simulated drivers.
//
//   reload-bench --etcd 127.0.0.1:2379 [--instances 1000] [--tables 10000]
//                [--devices 10] [--rounds 5]
//
// `reload`: one reload of the group, from the call to the last acknowledged
// push, split into the platform query (timed on its own), the encoding of
// the documents (timed on its own) and the rest (distribution and pushes).
// `storm`: every instance drops and reopens its start stream within one
// second; counts the reloads that ran and checks that each table ends up
// served by exactly one connected instance.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <CLI/CLI.hpp>

#include "apiclient/client.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_instance.h"
#include "internal/grpc/provider.h"
#include "service/database/init_db.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/registry/registrar.h"
#include "service/registry/uuid.h"
#include "service/server/grpc_server.h"
#include "tools/driver-sim/sim.h"
#include "tools/platform-sim/platform_sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bll = internal::bll;
namespace ds = tools::driversim;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux >= 4.0).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void Die(const std::string& what) {
  std::cerr << "reload-bench: " << what << std::endl;
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Configuration reload benchmark"};
  std::string etcd_addr;
  int instances = 1000, tables = 10000, devices = 10, rounds = 5, per_channel = 50;
  app.add_option("--etcd", etcd_addr, "etcd host:port")->required();
  app.add_option("--instances", instances, "connected instances of the group");
  app.add_option("--tables", tables, "tables of the group");
  app.add_option("--devices", devices, "devices per table");
  app.add_option("--rounds", rounds, "timed reloads");
  app.add_option("--per-channel", per_channel, "simulated drivers per connection");
  CLI11_PARSE(app, argc, argv);
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kError));

  // The platform: one group's tables and their devices.
  nlohmann::json fixture = {{"accessKeys", {{{"ak", "ak1"}, {"sk", "sk1"}}}},
                            {"tables", nlohmann::json::array()},
                            {"records", nlohmann::json::object()}};
  for (int t = 0; t < tables; ++t) {
    std::string id = "t" + std::to_string(t);
    fixture["tables"].push_back(
        {{"id", id},
         {"device",
          {{"driver", "modbus"},
           {"groupId", "g1"},
           {"settings", {{"port", 502}, {"interval", 5}}},
           {"tags",
            {{{"id", "speed"}, {"address", "40001"}}, {{"id", "temp"}, {"address", "40002"}}}},
           {"commands", {{{"name", "start"}, {"form", nlohmann::json::array()}}}},
           {"events", nlohmann::json::array()}}}});
    nlohmann::json recs = nlohmann::json::array();
    for (int d = 0; d < devices; ++d) {
      recs.push_back({{"id", id + "-" + std::to_string(d)},
                      {"name", "device " + std::to_string(d)},
                      {"device", {{"settings", {{"slave", d}}}}}});
    }
    fixture["records"][id] = std::move(recs);
  }
  service::etcd::Options eo;
  eo.endpoints = {etcd_addr};
  eo.dial_timeout = 5s;
  auto etcd = service::etcd::Client::Connect(eo);
  if (!etcd.ok()) Die("etcd: " + etcd.error().Error());
  const std::string ns = "/reload-bench-" + service::registry::NewRandomUUID() + "/microservices";
  platformsim::Options po;
  po.etcd = *etcd;
  po.registry_namespace = ns;
  po.services = {"core", "spm"};
  auto sim = platformsim::PlatformSim::Start(po, std::move(fixture));
  if (!sim.ok()) Die("platform-sim: " + sim.error().Error());
  service::config::APIConfig api;
  api.Type = "project";
  api.ProjectId = "bench";
  api.AK = "ak1";
  api.SK = "sk1";
  api.Timeout = 60;
  apiclient::ClientOptions co;
  co.registry_namespace = ns;
  auto platform = apiclient::NewClient(*etcd, api, co);
  if (!platform.ok()) Die("platform client: " + platform.error().Error());

  // The group's instances on SQLite.
  auto dir = std::filesystem::temp_directory_path() / ("reload-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  service::config::DBConfig dbc;
  dbc.DBType = "sqlite3";
  dbc.Sqlite3.Path = (dir / "records.db").string();
  auto db = service::database::InitDB(dbc);
  if (!db.ok()) Die("database: " + db.error().Error());
  auto records = std::make_shared<service::database::Client>(db->first);
  auto store = std::make_shared<internal::store::DriverInstance>(records, platform->first);
  auto base = std::make_shared<bll::DriverInstanceBase>(
      store, std::make_shared<bll::Operation>(
                 std::make_shared<apiclient::operation::Client>(apiclient::operation::Options{})));
  const std::string project = "bench";
  const auto ctx = service::Context::Background();
  std::vector<std::string> ids;
  for (int i = 0; i < instances; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "64f0000000000000000%05d", i);
    internal::entity::DriverInstanceSchema rec;
    rec.id = id;
    rec.name = std::string("inst-") + id;
    rec.group_id = "g1";
    rec.driver_type = "modbus";
    rec.run_mode = i == 0 ? "cluster" : "node";
    rec.distributed = "average";
    auto created = base->Create(ctx, project, "u1", rec);
    if (!created.ok()) Die("instance: " + created.error().Error());
    ids.push_back(id);
  }

  bll::DriverDeps deps;
  deps.instances = base;
  deps.platform = platform->first;
  auto driver = std::make_shared<bll::Driver>(bll::DriverOptions{30s, 0},
                                              bll::StoredInstanceLookup(base), std::move(deps));
  auto workers = std::make_shared<service::WorkerPool>(64, 64 * 64);
  internal::grpc::ProviderDeps pd;
  pd.driver = driver;
  pd.workers = workers;
  pd.reloader = driver;
  auto provider = std::make_unique<internal::grpc::DriverProvider>(std::move(pd));
  service::server::GrpcServerOptions so;
  so.host = "127.0.0.1";
  service::server::GrpcServer server(std::move(so));
  server.RegisterService(provider.get());
  if (auto st = server.Start(); !st.ok()) Die("server: " + st.error().Error());
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<ds::SimDriver>> sims;
  for (int i = 0; i < instances; ++i) {
    if (i % per_channel == 0) channels.push_back(ds::MakeChannel(target, i / per_channel));
    ds::Identity ident;
    ident.project = project;
    ident.driver_id = "modbus";
    ident.service_id = ids[static_cast<size_t>(i)];
    sims.push_back(std::make_unique<ds::SimDriver>(channels.back(), ident));
  }
  // Until no reload has run or waited for a while (stream-set-off reloads
  // are requested from worker threads shortly after each connection).
  auto settle = [&] {
    for (int quiet = 0; quiet < 25;) {
      std::this_thread::sleep_for(20ms);
      quiet = driver->ReloadsIdle() ? quiet + 1 : 0;
    }
  };
  for (auto& s : sims) s->Open(ds::Kind::kStart);
  while (driver->Sessions() < static_cast<size_t>(instances)) std::this_thread::sleep_for(10ms);
  settle();
  std::cout << "setup: " << instances << " instances connected, " << tables << " tables of "
            << devices << " devices; reloads run while connecting: " << driver->ReloadRuns()
            << std::endl;

  // ---- one reload, timed whole and in parts ----
  std::vector<double> whole, query, encode;
  long peak_delta = 0;
  for (int r = 0; r < rounds; ++r) {
    auto q0 = Clock::now();
    auto got = driver->QueryTables(ctx, project, "modbus", "g1");
    auto q1 = Clock::now();
    if (!got.ok()) Die("query: " + got.error().Error());
    query.push_back(Ms(q1 - q0));
    // The documents' encoding, the same work the reload does per instance.
    const size_t n = static_cast<size_t>(instances), m = got->size();
    auto e0 = Clock::now();
    size_t bytes = 0;
    for (size_t i = 0, a = 0; i < n; ++i) {
      internal::entity::DriverInstanceConfig doc;
      doc.id = ids[i];
      size_t take = n >= m ? (i < m ? 1 : 0) : (i + 1 == n ? m - a : m / n);
      doc.tables.assign(got->begin() + static_cast<ptrdiff_t>(a),
                        got->begin() + static_cast<ptrdiff_t>(a + take));
      a += take;
      bytes += internal::entity::ConfigDocumentText(doc).size();
    }
    encode.push_back(Ms(Clock::now() - e0));

    const long rss_before = RssKiB();
    ResetPeak();
    auto t0 = Clock::now();
    auto st = driver->Reload(ctx, "", project, "g1");
    auto t1 = Clock::now();
    if (!st.ok()) Die("reload: " + st.error().Error());
    peak_delta = std::max(peak_delta, PeakRssKiB() - rss_before);
    whole.push_back(Ms(t1 - t0));
    if (r == 0) std::cout << "documents: " << bytes / 1024 << " KiB in all" << std::endl;
  }
  std::cout << "reload, call to last acknowledgement: p50 " << Percentile(whole, 0.5) << " ms, max "
            << Percentile(whole, 1.0) << " ms over " << rounds << " rounds" << std::endl;
  std::cout << "  platform query (alone): p50 " << Percentile(query, 0.5) << " ms" << std::endl;
  std::cout << "  document encoding (alone): p50 " << Percentile(encode, 0.5) << " ms" << std::endl;
  std::cout << "  distribution and pushes (rest): p50 "
            << Percentile(whole, 0.5) - Percentile(query, 0.5) - Percentile(encode, 0.5) << " ms"
            << std::endl;
  std::cout << "  peak resident memory above the start of a reload: " << peak_delta / 1024
            << " MiB (the whole process: hub, simulator answer and simulated drivers)" << std::endl;

  // ---- storm: every instance reconnects within one second ----
  const uint64_t runs_before = driver->ReloadRuns();
  auto s0 = Clock::now();
  const auto spacing = std::chrono::microseconds(1000000 / std::max(instances, 1));
  for (int i = 0; i < instances; ++i) {
    sims[static_cast<size_t>(i)]->CancelStream(ds::Kind::kStart);
    sims[static_cast<size_t>(i)]->Open(ds::Kind::kStart);
    std::this_thread::sleep_until(s0 + spacing * (i + 1));
  }
  while (driver->Sessions() < static_cast<size_t>(instances)) std::this_thread::sleep_for(10ms);
  settle();
  const uint64_t storm_runs = driver->ReloadRuns() - runs_before;
  // Each table served by exactly one connected instance: the last documents.
  std::map<std::string, int> served;
  for (auto& s : sims) {
    auto got = s->ReceivedOn(ds::Kind::kStart);
    if (got.empty()) continue;
    nlohmann::json doc;
    if (!service::ParseJSON(got.back().body, &doc, nullptr)) Die("undecodable document");
    for (const auto& t : doc["tables"]) served[t["id"].get<std::string>()]++;
  }
  int twice = 0, missing = tables - static_cast<int>(served.size());
  for (const auto& [t, k] : served) twice += k > 1 ? 1 : 0;
  int misrouted = 0;
  for (auto& s : sims) {
    auto got = s->ReceivedOn(ds::Kind::kStart);
    if (got.empty()) continue;
    nlohmann::json doc;
    service::ParseJSON(got.back().body, &doc, nullptr);
    for (const auto& t : doc["tables"]) {
      auto route = driver->ServiceOfTable(project, t["id"].get<std::string>());
      if (!route || *route != s->identity().service_id) ++misrouted;
    }
  }
  std::cout << "storm: " << instances << " reconnections in " << Ms(Clock::now() - s0) / 1000.0
            << " s (settled); reloads run: " << storm_runs << "; tables served twice: " << twice
            << ", by none: " << missing << ", routed elsewhere: " << misrouted << std::endl;

  for (auto& s : sims) s->Shutdown();
  server.Stop(200ms);
  workers->Stop();
  (*sim)->Stop();
  platform->second();
  db->second();
  std::filesystem::remove_all(dir);
  (void)(*etcd)->Close();
  return twice == 0 && missing == 0 && misrouted == 0 ? 0 : 1;
}
