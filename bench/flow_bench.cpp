// Driver-event flow triggers with warm caches: events of 100 simulated
// drivers, each matching one of 50 published flows, handed to the flow pool
// as the event business object does, started through the platform
// simulator's flow engine over loopback gRPC.
//
// Measures (1) the delay from an event's hand-off to the flow pool to the
// arrival of its `Run` at the simulator, at a paced rate, and (2) triggers
// per second unpaced. Checks that warm triggers make no Redis read and no
// sibling call but `Run`.
//
// Needs the test servers (etcd, Redis): source DIR/env of
// scripts/test-servers.sh. Usage: flow_bench [rate=1000] [seconds=5] [burst=20000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "internal/flow/flows.h"
#include "service/redis/client.h"
#include "service/registry/uuid.h"
#include "service/workpool/workpool.h"
#include "tools/platform-sim/platform_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kDrivers = 100;
constexpr int kFlows = 50;
// The full gRPC method path as the simulator records it. Both the waits for arrivals and the split
// between Run and other calls compare against it.
constexpr char kRun[] = "/engine.EngineService/Run";

// An empty variable counts as unset. Exits with 2, so a missing environment differs from the 1
// that main returns for failed setup or a failed check.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: source the test servers' env file\n", name);
    std::exit(2);
  }
  return v;
}

// All flows listen on the one table t1, so only the event id tells them apart. With 100 drivers
// over 50 flows each flow serves two drivers: d7 and d57 both raise ev-7.
json Fixture() {
  json records = json::array();
  for (int i = 0; i < kDrivers; ++i) {
    records.push_back({{"id", "d" + std::to_string(i)}, {"name", "device " + std::to_string(i)}});
  }
  json flows = json::array();
  for (int k = 0; k < kFlows; ++k) {
    flows.push_back(
        {{"id", "flow-" + std::to_string(k)},
         {"type", "驱动事件"},
         {"status", "published"},
         {"publishFlow", json::array({{{"id", "node-" + std::to_string(k)}}})},
         {"settings",
          {{"table", {{"id", "t1"}}}, {"event", {{"id", "ev-" + std::to_string(k)}}}}}});
  }
  return {
      {"tables", json::array({{{"id", "t1"}, {"name", "pump"}, {"properties", json::object()}}})},
      {"records", {{"t1", records}}},
      {"flows", flows}};
}

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Takes the values by copy, so sorting leaves the caller's order alone. A percentile is the
// element at index q * n rounded down, without interpolation: of 10 values p50 is the sixth
// smallest, while p90, p99 and max are all the largest. No values give all zeros.
Percentiles Of(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  p.p50 = at(0.50);
  p.p90 = at(0.90);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int burst = argc > 3 ? std::atoi(argv[3]) : 20000;

  service::etcd::Options eo;
  eo.endpoints = {Env("DRIVER_TEST_ETCD")};
  eo.dial_timeout = std::chrono::seconds(5);
  auto etcd = service::etcd::Client::Connect(eo);
  if (!etcd.ok()) return std::fprintf(stderr, "etcd: %s\n", etcd.error().Error().c_str()), 1;
  // A new namespace for each run keeps its registrations apart from other runs on the same etcd.
  // The simulator and the client must be given the same one to find each other.
  const std::string ns = "/flow-bench-" + service::registry::NewRandomUUID() + "/microservices";

  platformsim::Options so;
  so.etcd = *etcd;
  so.registry_namespace = ns;
  so.services = {"core", "spm", "flow", "flow-engine", "warning", "report"};
  auto sim = platformsim::PlatformSim::Start(so, Fixture());
  if (!sim.ok()) return std::fprintf(stderr, "sim: %s\n", sim.error().Error().c_str()), 1;

  service::config::APIConfig api;
  api.Type = "project";
  api.ProjectId = "bench";
  api.AK = "ak";
  api.SK = "sk";
  api.Timeout = 10;
  apiclient::ClientOptions co;
  co.registry_namespace = ns;
  auto client = apiclient::NewClient(*etcd, api, co);
  if (!client.ok()) return std::fprintf(stderr, "client: %s\n", client.error().Error().c_str()), 1;

  service::config::RedisConfig rc;
  rc.Addrs = {Env("DRIVER_TEST_REDIS")};
  auto redis = service::redis::NewClient(rc);
  if (!redis.ok()) return std::fprintf(stderr, "redis: %s\n", redis.error().Error().c_str()), 1;

  internal::flow::Deps deps;
  deps.redis = redis->first;
  deps.platform = client->first;
  auto trigger = std::make_shared<internal::flow::Trigger>(deps);
  // As the service builds it with the default Service.FlowWorkers.
  service::WorkerPool pool(16, 16 * 256);
  const std::string project = "flow-bench-" + service::registry::NewRandomUUID().substr(0, 8);

  // Atomic because the tasks count their failures from several pool threads at once.
  std::atomic<int64_t> failures{0};
  std::mutex mu;
  std::map<int64_t, Clock::time_point> handed;  // event sequence -> hand-off time
  // The sequence number travels inside the event's data and comes back in the Run request, which
  // is how an arrival is matched to its hand-off time. The time is stored before the submission,
  // so the entry exists before the Run can arrive and time spent getting into the pool counts as
  // delay.
  auto send = [&](int driver, int64_t seq) {
    const json event = {{"table", "t1"},
                        {"id", "d" + std::to_string(driver)},
                        {"eventId", "ev-" + std::to_string(driver % kFlows)},
                        {"data", {{"seq", seq}}}};
    {
      std::lock_guard lock(mu);
      handed[seq] = Clock::now();
    }
    // The event is copied because it is local to this call and the task may run later. Everything
    // else is captured by reference and belongs to main, so the pool must stop before those locals
    // go.
    pool.SubmitWait(
        [&, event] {
          auto st = trigger->TriggerDriverEvent(service::Context::Background(), project, event);
          if (!st.ok()) ++failures;
        },
        std::nullopt);
  };

  // Warm-up: one event per driver fills the caches.
  std::atomic<int64_t> seq{0};
  for (int d = 0; d < kDrivers; ++d) send(d, seq++);
  while ((*sim)->CallsTo(kRun).size() < static_cast<size_t>(kDrivers)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (*sim)->ClearCalls();
  // Baselines taken after the warm-up, whose own reads are expected. The paced phase is judged by
  // the difference from them.
  const int64_t redis_before =
      trigger->deps().records->Stats().redis_reads + trigger->deps().tables->Stats().redis_reads;
  const int64_t flow_queries_before = trigger->deps().flows->Queries();

  // Paced: 100 drivers, `rate` events per second in all.
  const int64_t paced = static_cast<int64_t>(rate) * seconds;
  const int64_t first_paced = seq.load();
  {
    std::vector<std::thread> drivers;
    const auto start = Clock::now();
    // Time between two events of one driver. At 1000 events per second it is 100 ms, and the
    // drivers start 1 ms apart, so together they send one event each millisecond. The max avoids
    // dividing by a zero rate.
    const auto period = std::chrono::nanoseconds(1000000000LL * kDrivers / std::max(rate, 1));
    for (int d = 0; d < kDrivers; ++d) {
      drivers.emplace_back([&, d] {
        auto next = start + period * d / kDrivers;
        // The schedule is absolute: a late send does not shift the later ones, and a driver that
        // falls behind sends at once until it has caught up.
        for (int64_t n = 0; n < paced / kDrivers; ++n) {
          std::this_thread::sleep_until(next);
          // Gives unique numbers without a shared counter: driver 7 in round 2 sends 100 + 200 + 7
          // = 307.
          send(d, first_paced + n * kDrivers + d);
          next += period;
        }
      });
    }
    for (auto& t : drivers) t.join();
  }
  // Each driver sends a whole number of events, so the total is rounded down to a multiple of 100.
  // For 1050 planned events, 1000 are sent, and waiting for 1050 would never end.
  const int64_t paced_sent = paced / kDrivers * kDrivers;
  while ((*sim)->CallsTo(kRun).size() < static_cast<size_t>(paced_sent)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> delays_ms;
  size_t other_calls = 0;
  // Must run before the burst: the paced phase does not advance seq, so the burst starts from the
  // same numbers and overwrites these hand-off times.
  for (const auto& call : (*sim)->Calls()) {
    if (call.method != kRun) {
      ++other_calls;
      continue;
    }
    const json& vars = call.request["variables"];
    for (const auto& [key, value] : vars.items()) {
      // rfind with position 0 is a prefix test. The event's data sits two levels down, under a
      // flow- key and then an ev- key; other variables are skipped.
      if (key.rfind("flow-", 0) != 0) continue;
      for (const auto& [k, v] : value.items()) {
        if (k.rfind("ev-", 0) != 0) continue;
        const int64_t s = v.value("seq", int64_t{-1});
        std::lock_guard lock(mu);
        delays_ms.push_back(
            std::chrono::duration<double, std::milli>(call.arrived - handed[s]).count());
      }
    }
  }
  const int64_t redis_reads = trigger->deps().records->Stats().redis_reads +
                              trigger->deps().tables->Stats().redis_reads - redis_before;
  const int64_t flow_queries = trigger->deps().flows->Queries() - flow_queries_before;
  Percentiles p = Of(delays_ms);
  (*sim)->ClearCalls();

  // Unpaced: `burst` events from the 100 drivers as fast as the pool takes them.
  const auto b0 = Clock::now();
  {
    std::vector<std::thread> drivers;
    const int64_t base = seq.fetch_add(burst);
    for (int d = 0; d < kDrivers; ++d) {
      drivers.emplace_back([&, d] {
        // Striding by 100 covers any burst size exactly: for 250 events, drivers 0 to 49 send
        // three and the rest two.
        for (int64_t n = d; n < burst; n += kDrivers) send(d, base + n);
      });
    }
    for (auto& t : drivers) t.join();
  }
  // Polled rarely: each look copies every recorded call under the
  // simulator's lock.
  while ((*sim)->CallsTo(kRun).size() < static_cast<size_t>(burst)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Runs from the first hand-off until a poll sees the last Run, so it includes up to one polling
  // interval of extra time, which weighs less in a larger burst.
  const double burst_s = std::chrono::duration<double>(Clock::now() - b0).count();

  // These counts are written out in the text and must be changed along with kDrivers, kFlows and
  // the pool size.
  std::printf("flow triggers, 100 drivers, 50 flows, warm caches, 16 flow workers\n");
  std::printf(
      "paced %d events/s for %d s: %lld runs, delay hand-off -> Run at simulator (ms): "
      "p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n",
      rate, seconds, static_cast<long long>(delays_ms.size()), p.p50, p.p90, p.p99, p.max);
  std::printf(
      "warm phase: Redis reads %lld, flow list queries %lld, sibling calls other than Run %zu\n",
      static_cast<long long>(redis_reads), static_cast<long long>(flow_queries), other_calls);
  std::printf("unpaced %d events: %.0f triggers/s\n", burst, burst / burst_s);
  std::printf("failed triggers: %lld\n", static_cast<long long>(failures.load()));
  // The pool stops first because its tasks use the client and Redis, which are closed next.
  pool.Stop();
  client->second();
  redis->second();
  (*sim)->Stop();
  // Only correctness decides the exit status; the measured delays and rate do not.
  return failures.load() == 0 && redis_reads == 0 && flow_queries == 0 && other_calls == 0 ? 0 : 1;
}
