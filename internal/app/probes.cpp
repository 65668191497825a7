/*
 * Feeds figures from the object graph into a metrics registry and runs the HTTP listener that
 * scrapes and health checks call. The registered callbacks read the pools, the database and the
 * outbox at the moment they are invoked, through weak pointers that are locked for each read. The
 * listener's readiness callback combines two atomic flags with live calls to the stores present in
 * the graph. Port and Stop work on the server that Start creates, which is why the constructor is
 * private.
 */
#include "internal/app/probes.h"

#include <charconv>
#include <chrono>
#include <vector>

#include "service/metrics/http.h"

namespace internal::app {

namespace {

using service::metrics::Registry;
using service::metrics::Sample;
using service::metrics::Type;

constexpr auto kCheckDeadline = std::chrono::seconds(1);
// A key nobody writes: reading it proves etcd answers without moving data.
constexpr char kEtcdProbeKey[] = "/microservices/.readiness";

// Builds a callback that returns one sample per live item, with the item's name as its single
// label value. An item whose object is gone is left out instead of being reported as zero.
template <class T, class F>
service::metrics::Collect Each(std::vector<std::pair<std::string, std::weak_ptr<T>>> items,
                               F read) {
  return [items = std::move(items), read] {
    std::vector<Sample> out;
    for (const auto& [name, weak] : items) {
      // The locked pointer keeps the object alive while `read` runs on it.
      if (auto p = weak.lock()) out.push_back({{name}, double(read(*p))});
    }
    return out;
  };
}

}  // namespace

// Takes the graph as it stands at the call, so it has to be assembled by then. A missing database
// or outbox leaves its metrics unregistered, while the pool metrics are registered even if they
// have no samples to give.
void RegisterGraphMetrics(Registry& registry, const Injector& inj) {
  using Pool = service::WorkerPool;
  // Every registration below gets its own copy of this list, and the names become the values of
  // the "pool" label.
  std::vector<std::pair<std::string, std::weak_ptr<Pool>>> pools;
  if (inj.Workers) pools.emplace_back("requests", inj.Workers);
  if (inj.FlowWorkers) pools.emplace_back("flows", inj.FlowWorkers);
  if (inj.CronWorkers) pools.emplace_back("cron", inj.CronWorkers);
  registry.Callback("driver_worker_threads", "Live worker threads, stand-ins included.",
                    Type::kGauge, {"pool"}, Each(pools, [](Pool& p) { return p.Threads(); }));
  registry.Callback("driver_worker_busy", "Workers running a task.", Type::kGauge, {"pool"},
                    Each(pools, [](Pool& p) { return p.Busy(); }));
  registry.Callback("driver_worker_queued", "Tasks waiting for a worker.", Type::kGauge, {"pool"},
                    Each(pools, [](Pool& p) { return p.Queued(); }));
  registry.Callback("driver_worker_blocked", "Tasks waiting on an outside call (stand-ins).",
                    Type::kGauge, {"pool"}, Each(pools, [](Pool& p) { return p.Blocked(); }));
  registry.Callback("driver_worker_stand_ins_refused_total",
                    "Blocking calls that found the stand-in bound reached.", Type::kCounter,
                    {"pool"}, Each(pools, [](Pool& p) { return p.StandInsRefused(); }));

  if (inj.DB) {
    std::weak_ptr<service::database::Database> db = inj.DB;
    registry.Callback("driver_db_pool_connections", "Database connections by state.", Type::kGauge,
                      {"state"}, [db] {
                        std::vector<Sample> out;
                        if (auto d = db.lock()) {
                          // One Stats call feeds the three states, so they come from the same
                          // reading.
                          const auto s = d->Stats();
                          out = {{{"open"}, double(s.open)},
                                 {{"idle"}, double(s.idle)},
                                 {{"in_use"}, double(s.in_use)}};
                        }
                        return out;
                      });
    registry.Callback(
        "driver_db_pool_waiting", "Callers waiting for a database connection.", Type::kGauge, {},
        [db] {
          auto d = db.lock();
          // A figure without labels is one sample with an empty label list; once the database is
          // gone there is no sample at all.
          return d ? std::vector<Sample>{{{}, double(d->Stats().waiting)}} : std::vector<Sample>{};
        });
    registry.Callback("driver_db_pool_opened_total", "Database connections opened.", Type::kCounter,
                      {}, [db] {
                        auto d = db.lock();
                        return d ? std::vector<Sample>{{{}, double(d->Stats().opened_total)}}
                                 : std::vector<Sample>{};
                      });
  }

  if (inj.Outbox) {
    std::weak_ptr<bll::OperationOutbox> outbox = inj.Outbox;
    // Makes a callback for one field of Stats, chosen by pointer to member: one(&Stats::depth)
    // reads stats().depth. The generic parameter lets fields of different types share it.
    auto one = [outbox](auto field) {
      return [outbox, field] {
        auto o = outbox.lock();
        return o ? std::vector<Sample>{{{}, double(o->stats().*field)}} : std::vector<Sample>{};
      };
    };
    using Stats = bll::OperationOutbox::Stats;
    registry.Callback("driver_operation_outbox_depth",
                      "Operation logs held for the platform (stored or reserved).", Type::kGauge,
                      {}, one(&Stats::depth));
    registry.Callback("driver_operation_outbox_delivered_total",
                      "Operation logs the platform acknowledged.", Type::kCounter, {},
                      one(&Stats::delivered));
    registry.Callback("driver_operation_outbox_failed_attempts_total",
                      "Operation-log deliveries refused or lost.", Type::kCounter, {},
                      one(&Stats::failed_attempts));
    registry.Callback("driver_operation_outbox_full_total",
                      "Operation logs written on the request path for want of room.",
                      Type::kCounter, {}, one(&Stats::full));
  }
}

// Refuses a malformed address before anything is created, then wires the readiness check into a
// server and starts it.
service::Result<std::shared_ptr<Probes>> Probes::Start(
    const std::string& address, std::shared_ptr<const service::metrics::Registry> registry,
    std::weak_ptr<Injector> inj) {
  // The last colon separates the port, so the colons of an IPv6 address stay in the host:
  // "[::1]:9100" splits into "[::1]" and 9100.
  const size_t colon = address.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    const char* first = address.data() + colon + 1;
    const char* last = address.data() + address.size();
    auto [end, ec] = std::from_chars(first, last, port);
    // The whole tail must be a number: "host:" and "host:80a" both end as -1 and are refused
    // below, as is an address without a colon. Port 0 passes, and Port() then tells which one was
    // bound.
    if (ec != std::errc() || end != last || first == last) port = -1;
  }
  if (port < 0 || port > 65535) {
    return service::InternalError("Service.MetricsAddress: want host:port, got " + address);
  }
  std::string host = address.substr(0, colon);
  // The brackets only set the address apart from the port, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  std::shared_ptr<Probes> probes(new Probes());
  // The server owned by Probes stores this callback; a strong pointer in it would form a cycle and
  // the destructor would never run.
  std::weak_ptr<Probes> self = probes;
  auto ready = [self, inj] {
    std::vector<std::string> failing;
    auto p = self.lock();
    if (!p || p->stopping_) return std::vector<std::string>{"stopping"};
    if (!p->serving_) failing.push_back("servers");
    // Holding the graph keeps its stores alive during the calls below. An expired graph answers
    // "stopping" alone, dropping a "servers" entry already noted.
    auto g = inj.lock();
    if (!g) return std::vector<std::string>{"stopping"};
    // The three checks share one context, so time spent on the database is no longer there for
    // Redis and etcd. A store absent from the graph is skipped and cannot fail readiness.
    auto ctx = service::Context().WithTimeout(kCheckDeadline);
    if (g->DB && !g->DB->Ping(ctx).ok()) failing.push_back("database");
    if (g->Redis && !g->Redis->Ping(ctx).ok()) failing.push_back("redis");
    if (g->Client && !g->Client->Get(ctx, kEtcdProbeKey).ok()) failing.push_back("etcd");
    return failing;
  };
  service::server::HttpServerOptions opts;
  opts.host = host;
  opts.port = port;
  opts.io_threads = 1;
  opts.max_body_bytes = 1 << 10;
  opts.timeout = std::chrono::seconds(10);
  probes->pool_ = std::make_shared<service::WorkerPool>(2, 16);
  probes->server_ = std::make_unique<service::server::HttpServer>(
      opts, service::metrics::ProbeEngine(std::move(registry), ready), probes->pool_);
  if (auto st = probes->server_->Start(); !st.ok()) {
    probes->pool_->Stop();
    return std::move(st).error();
  }
  return probes;
}

int Probes::Port() const { return server_->Port(); }

// The flag goes first, so a readiness request arriving during the stop answers "stopping". The
// server stops before the pool because its requests run on the pool's workers. The destructor
// calls this again after an explicit Stop or a failed Start, so both calls must accept being
// repeated.
void Probes::Stop() {
  stopping_ = true;
  server_->Stop(std::chrono::seconds(2));
  pool_->Stop();
}

Probes::~Probes() { Stop(); }

}  // namespace internal::app
