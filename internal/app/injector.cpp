#include "internal/app/injector.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "internal/bll/attempt_journal.h"
#include "internal/bll/batch_logs.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/routing_table.h"
#include "internal/cluster/coordination.h"
#include "internal/cluster/directory.h"
#include "internal/cluster/exchanges.h"
#include "internal/cluster/relay.h"
#include "internal/cluster/remote_exchanges.h"
#include "internal/cluster/routes.h"
#include "internal/flow/flows.h"
#include "internal/grpc/provider.h"
#include "internal/store/driver_instance.h"
#include "service/i18n/catalogue.h"
#include "service/logger/logger.h"
#include "service/registry/uuid.h"
#include "service/workpool/executor.h"

namespace internal::app {

namespace {

// The driver-event seam of the event business object, served by the flow
// trigger.
class EventFlows : public bll::EventFlowTrigger {
 public:
  explicit EventFlows(std::shared_ptr<flow::Trigger> flows) : flows_(std::move(flows)) {}
  service::Status TriggerDriverEvent(const service::Context& ctx, const std::string& project_id,
                                     const nlohmann::json& event) override {
    return flows_->TriggerDriverEvent(ctx, project_id, event);
  }
  bool NoFlowListens(const std::string& project_id) const override {
    return flows_->NoDriverEventFlow(project_id);
  }

 private:
  std::shared_ptr<flow::Trigger> flows_;
};

constexpr char kClusterNeedsSharedDB[] =
    "Service.Cluster needs a database every hub shares: App.DB.DBType is \"%s\" (use postgres "
    "or mysql, or turn Service.Cluster off to run this hub alone)";
constexpr char kClusterNeedsRelayAddress[] =
    "Service.Cluster needs an address other hubs reach this one at: set App.Server.GRPC.Port "
    "(or Service.RelayAddress)";
constexpr char kLogJoined[] = "cluster: hub %s joined with relay address %s (%d hubs seen)";

// The hubs named alike form one cluster under this etcd prefix.
std::string ClusterPrefix(const config::Config& cfg) {
  return "/driver-cluster/" + cfg.App.ServerName + "/";
}

// The secret hubs admit each other's relay calls with.
std::string RelaySecret(const config::Config& cfg) {
  return cfg.Service.RelaySecret.empty() ? cfg.App.JWTAuth.SigningKey : cfg.Service.RelaySecret;
}

// Announces this hub in the cluster of the hubs named like it and starts its
// view of every hub and session.
service::Result<std::shared_ptr<cluster::Directory>> JoinCluster(
    const config::Config& cfg, std::shared_ptr<service::etcd::Client> etcd,
    std::shared_ptr<service::metrics::Registry> metrics) {
  const std::string& db = cfg.App.DB.DBType;
  if (db != "postgres" && db != "mysql") {
    return service::InternalError(service::Sprintf(kClusterNeedsSharedDB, db));
  }
  std::string address = cfg.Service.RelayAddress;
  if (address.empty()) {
    const auto& grpc = cfg.App.Server.GRPC;
    if (grpc.Port <= 0) return service::InternalError(kClusterNeedsRelayAddress);
    const bool any = grpc.Host.empty() || grpc.Host == "0.0.0.0" || grpc.Host == "::";
    address = (any ? std::string("127.0.0.1") : grpc.Host) + ":" + std::to_string(grpc.Port);
  }
  cluster::DirectoryOptions o;
  o.prefix = ClusterPrefix(cfg);
  o.hub_id = cfg.Service.HubId.empty() ? service::registry::NewRandomUUID() : cfg.Service.HubId;
  o.relay_address = std::move(address);
  o.lease_ttl =
      std::chrono::seconds(cfg.Service.ClusterLeaseTTL > 0 ? cfg.Service.ClusterLeaseTTL : 10);
  o.metrics = std::move(metrics);
  auto joined = cluster::Directory::Start(
      service::Context::Background().WithTimeout(std::chrono::seconds(10)), std::move(etcd), o);
  if (!joined.ok()) return std::move(joined).error();
  service::logger::Infof(kLogJoined, o.hub_id, o.relay_address,
                         static_cast<int>((*joined)->Hubs().size()));
  return joined;
}

}  // namespace

namespace {

// Cleanups of the steps done so far, run in reverse order.
class CleanupStack {
 public:
  void Push(Cleanup c) { steps_.push_back(std::move(c)); }
  void RunAll() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (*it) (*it)();
    }
    steps_.clear();
  }
  Cleanup Release() {
    auto steps = std::move(steps_);
    steps_.clear();
    return [steps = std::move(steps)]() mutable {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (*it) (*it)();
      }
      steps.clear();
    };
  }

 private:
  std::vector<Cleanup> steps_;
};

// Record updates that drivers report go to the core service.
class PlatformRecordUpdater : public bll::RecordUpdater {
 public:
  explicit PlatformRecordUpdater(std::shared_ptr<apiclient::Client> client)
      : client_(std::move(client)) {}
  service::Result<nlohmann::json> UpdateTableData(const service::Context& ctx,
                                                  const std::string& project_id,
                                                  const std::string& table_id,
                                                  const std::string& id,
                                                  const nlohmann::json& data) override {
    nlohmann::json out;
    auto st = client_->UpdateTableData(ctx, project_id, table_id, id, data, &out);
    if (!st.ok()) return std::move(st).error();
    return out;
  }

 private:
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace

service::Result<service::middleware::UnaryChain> BuildUnaryChain(
    const config::Config& cfg, std::shared_ptr<service::auth::Auther> auth) {
  // Calls that drivers make pass without a token.
  auto skip = service::middleware::AllowOperationSkipper({
      "/driver.DriverService/HealthCheck",
      "/driver.DriverService/Event",
      "/driver.DriverService/CommandLog",
      "/driver.DriverService/UpdateTableData",
      "/driver.DriverService/SchemaStream",
      "/driver.DriverService/StartStream",
      "/driver.DriverService/RunStream",
      "/driver.DriverService/WriteTagStream",
      "/driver.DriverService/BatchRunStream",
      "/driver.DriverService/DebugStream",
  });
  service::middleware::UnaryChain chain = {
      service::middleware::GrpcTokenMiddleware(std::move(auth), cfg.App.Root.UserName,
                                               std::move(skip)),
      service::middleware::GrpcRecovery()};
  std::error_code ec;
  if (!cfg.App.LocaleDir.empty() && std::filesystem::is_directory(cfg.App.LocaleDir, ec)) {
    auto catalogues = service::i18n::Catalogues::Load(cfg.App.LocaleDir);
    if (!catalogues.ok()) return std::move(catalogues).error();
    chain.push_back(service::middleware::UnaryError(*catalogues));
  }
  return chain;
}

service::Result<std::pair<std::shared_ptr<Injector>, Cleanup>> BuildInjector(
    const config::Config& cfg) {
  auto inj = std::make_shared<Injector>();
  // Nothing is counted when no listener could serve the figures.
  if (!cfg.Service.MetricsAddress.empty()) {
    inj->Metrics = std::make_shared<service::metrics::Registry>();
  }
  CleanupStack done;

  auto redis = service::redis::NewClient(cfg.App.Redis, inj->Metrics);
  if (!redis.ok()) return std::move(redis).error();
  inj->Redis = redis->first;
  done.Push(redis->second);

  inj->Auth = service::auth::NewJWTAuth(cfg.App.JWTAuth, inj->Redis);

  service::etcd::Options etcd_opts;
  etcd_opts.endpoints = cfg.App.Etcd.Endpoints;
  etcd_opts.dial_timeout = std::chrono::seconds(cfg.App.Etcd.DialTimeout);
  etcd_opts.username = cfg.App.Etcd.Username;
  etcd_opts.password = cfg.App.Etcd.Password;
  etcd_opts.metrics = inj->Metrics;
  auto etcd = service::etcd::Client::Connect(etcd_opts);
  if (!etcd.ok()) {
    done.RunAll();
    return std::move(etcd).error();
  }
  inj->Client = *etcd;
  done.Push([client = inj->Client] {
    if (auto st = client->Close(); !st.ok()) {
      service::logger::Errorf("etcd close error: %s", st.error().Error());
    }
  });

  // The scheduler of automatic reloads; its ticks run on threads of their
  // own, so a slow reload never holds up the scheduler or the request pool.
  inj->CronWorkers = std::make_shared<service::WorkerPool>(2, 64);
  done.Push([pool = inj->CronWorkers] { pool->Stop(); });
  auto cron = service::cron::NewCustomCron(
      [pool = inj->CronWorkers](std::function<void()> job) { return pool->Submit(std::move(job)); },
      std::chrono::seconds(5));
  inj->Cron = cron.first;
  done.Push(cron.second);

  auto api = apiclient::NewClient(inj->Client, cfg.App.API);
  if (!api.ok()) {
    done.RunAll();
    return std::move(api).error();
  }
  inj->APIClient = api->first;
  done.Push(api->second);

  auto db = service::database::InitDB(cfg.App.DB);
  if (!db.ok()) {
    done.RunAll();
    return std::move(db).error();
  }
  inj->DB = db->first;
  done.Push(db->second);
  if (cfg.App.DB.DBType == "sqlite3") {
    service::logger::Warnf(
        "SQLite keeps one set of tables for all projects: every project sees every project's "
        "records; drivers, routes and commands stay within their project");
  }

  const int workers = cfg.Service.Workers > 0 ? cfg.Service.Workers : 64;
  inj->Workers = std::make_shared<service::WorkerPool>(static_cast<size_t>(workers),
                                                       static_cast<size_t>(workers) * 64);
  done.Push([pool = inj->Workers] { pool->Stop(); });
  // Listings' side-by-side lookups and totals borrow the request workers.
  auto executor = std::make_shared<service::Executor>(inj->Workers);

  // The script libraries are compiled here, once; a broken one stops the start.
  scripting::Options script_opts;
  script_opts.timeout = std::chrono::milliseconds(cfg.Service.ScriptTimeout);
  script_opts.memory_mib = static_cast<size_t>(cfg.Service.ScriptMemory);
  script_opts.max_environments = static_cast<size_t>(cfg.Service.ScriptEnvironments);
  script_opts.cache_memory_mib = static_cast<size_t>(cfg.Service.ScriptCacheMemory);
  script_opts.metrics = inj->Metrics;
  auto scripts = scripting::Runner::New(std::move(script_opts));
  if (!scripts.ok()) {
    done.RunAll();
    return std::move(scripts).error();
  }
  // Its threads stop when the graph is released.
  inj->Scripts = std::move(scripts).value();

  auto chain = BuildUnaryChain(cfg, inj->Auth);
  if (!chain.ok()) {
    done.RunAll();
    return std::move(chain).error();
  }

  // Stores, then the business objects over them.
  // Concurrent inserts on PostgreSQL share round trips and commits.
  service::database::ClientOptions records_opts;
  records_opts.shared_inserts = true;
  auto records =
      std::make_shared<service::database::Client>(inj->DB, nullptr, inj->Metrics, records_opts);
  // Sends while the servers drain; stops before the platform client goes.
  bll::OutboxOptions outbox_opts;
  outbox_opts.limit = static_cast<size_t>(std::max(cfg.Service.OperationOutbox, 0));
  inj->Outbox = std::make_shared<bll::OperationOutbox>(outbox_opts, records, inj->APIClient);
  inj->Outbox->Start();
  done.Push([outbox = inj->Outbox] { outbox->Stop(); });
  auto instruct_store = std::make_shared<store::DriverInstruct>(records);
  auto instruct_log_store = std::make_shared<store::DriverInstructLog>(records);
  inj->InstructBll = std::make_shared<bll::DriverInstruct>(
      instruct_store, instruct_log_store, inj->APIClient, bll::kListPage, executor);
  const auto reported = cfg.Service.CloseDriverInstruct ? bll::InstructLogging::kClosed
                                                        : bll::InstructLogging::kStore;
  inj->InstructLogBll = std::make_shared<bll::DriverInstructLog>(instruct_log_store, reported,
                                                                 bll::kListPage, executor);

  // Flow triggers of driver events wait on the flow engine; they get threads
  // of their own so that driver reports are never queued behind them.
  // A full queue makes event calls wait for room (up to their deadline).
  const auto flow_workers =
      static_cast<size_t>(cfg.Service.FlowWorkers > 0 ? cfg.Service.FlowWorkers : 16);
  inj->FlowWorkers = std::make_shared<service::WorkerPool>(flow_workers, flow_workers * 256);
  done.Push([pool = inj->FlowWorkers] { pool->Stop(); });
  flow::Deps flow_deps;
  flow_deps.redis = inj->Redis;
  flow_deps.platform = inj->APIClient;
  flow_deps.metrics = inj->Metrics;
  inj->Flows = std::make_shared<flow::Trigger>(std::move(flow_deps));
  inj->EventBll = std::make_shared<bll::DriverEvent>(
      std::make_shared<store::DriverEvent>(records), inj->APIClient,
      std::make_shared<EventFlows>(inj->Flows), inj->FlowWorkers,
      bll::DriverEventLimits{.data_bytes = static_cast<size_t>(cfg.Service.EventDataLimit) << 10,
                             .metrics = inj->Metrics,
                             .flow_counts = inj->Flows->Counts()},
      executor);

  auto instance_store = std::make_shared<store::DriverInstance>(records, inj->APIClient);
  apiclient::operation::Options op_opts;
  op_opts.schema = cfg.Operation.Schema;
  op_opts.host = cfg.Operation.Host;
  op_opts.private_key = cfg.Operation.PrivateKey;
  auto op_client = std::make_shared<apiclient::operation::Client>(op_opts);
  if (!op_client->Signature().ok()) {
    // Not fatal: only the calls to the operation service need the key.
    service::logger::Warnf("operation service requests cannot be signed: %s",
                           op_client->Signature().error().Error());
  }
  inj->Operation = std::make_shared<bll::Operation>(op_client);
  inj->InstanceBase = std::make_shared<bll::DriverInstanceBase>(instance_store, inj->Operation);
  // The driver front and its parts: the hub, the routing table, the
  // configuration pusher and the command service.
  const int reply_timeout = cfg.Service.ReplyTimeout > 0 ? cfg.Service.ReplyTimeout : 60;
  std::shared_ptr<cluster::Directory> directory;
  if (cfg.Service.Cluster) {
    auto joined = JoinCluster(cfg, inj->Client, inj->Metrics);
    if (!joined.ok()) return std::move(joined).error();
    directory = std::move(joined).value();
    done.Push([directory] { directory->Stop(); });
    inj->LeaveCluster = [directory] { directory->Stop(); };
  }
  // In a cluster the hub (schema, debug, heartbeats), the pusher and the
  // commands reach drivers held by other hubs through their relays.
  std::shared_ptr<cluster::RelayClient> relay_client;
  std::shared_ptr<cluster::RemoteHubs> remote_hubs;
  if (directory) {
    relay_client = std::make_shared<cluster::RelayClient>(
        RelaySecret(cfg), std::chrono::seconds(reply_timeout) + std::chrono::seconds(5));
    // A heartbeat is answered on the driver's call, so its relay is short.
    remote_hubs =
        std::make_shared<cluster::RemoteHubs>(directory, relay_client, std::chrono::seconds(3));
  }
  auto hub = std::make_shared<bll::Hub>(
      bll::HubOptions{.reply_timeout = std::chrono::seconds(reply_timeout),
                      .max_waits = static_cast<size_t>(std::max(cfg.Service.DriverWaits, 0)),
                      .metrics = inj->Metrics,
                      .sessions = directory,
                      .remote = directory,
                      .remote_exchanges = remote_hubs},
      bll::StoredInstanceLookup(inj->InstanceBase));
  std::shared_ptr<bll::DriverExchanges> exchanges = hub;
  if (directory) {
    // A driver whose newer session another hub holds is let go here; the
    // hub is held weakly, as it holds the directory.
    directory->OnDisplaced([weak = std::weak_ptr<bll::Hub>(hub)](const std::string& service_id) {
      if (auto live = weak.lock()) live->CloseSession(service_id);
    });
    exchanges = std::make_shared<cluster::ClusterExchanges>(hub, directory, relay_client);
    // Relayed exchanges get workers of their own: queued behind this hub's
    // requests, some of which wait on other hubs' relays, they could hold
    // up every hub at once.
    const size_t relay_workers = std::max<size_t>(4, static_cast<size_t>(workers) / 4);
    auto relay_pool = std::make_shared<service::WorkerPool>(relay_workers, relay_workers * 256);
    done.Push([relay_pool] { relay_pool->Stop(); });
    inj->Relay = std::make_shared<cluster::RelayServer>(hub, relay_pool, RelaySecret(cfg),
                                                        std::chrono::seconds(reply_timeout));
  }
  auto routes = std::make_shared<bll::RoutingTable>();
  if (directory) {
    auto shared = cluster::SharedRoutes::Start(
        service::Context::Background().WithTimeout(std::chrono::seconds(10)), inj->Client,
        ClusterPrefix(cfg), routes);
    if (!shared.ok()) return std::move(shared).error();
    done.Push([shared = *shared] { shared->Stop(); });
  }
  // In a cluster a group reloads on one hub at a time, and its schedule runs
  // on one hub.
  std::shared_ptr<bll::ReloadLocks> reload_locks;
  std::shared_ptr<bll::ScheduleClaims> schedule_claims;
  if (directory) {
    const cluster::CoordinationOptions o{ClusterPrefix(cfg), directory->HubId(),
                                         [directory] { return directory->Lease(); }};
    reload_locks = std::make_shared<cluster::ClusterReloadLocks>(inj->Client, o);
    schedule_claims = std::make_shared<cluster::ClusterScheduleClaims>(inj->Client, o);
  }
  auto pusher = std::make_shared<bll::ConfigPusher>(
      bll::PusherDeps{
          .instances = inj->InstanceBase,
          .platform = inj->APIClient,
          .cron = inj->Cron,
          .tick_timeout = std::chrono::seconds(cfg.Service.Timeout > 0 ? cfg.Service.Timeout : 60),
          .routes = routes,
          .executor = executor,
          .metrics = inj->Metrics,
          .locks = reload_locks,
          .schedules = schedule_claims},
      exchanges);
  std::shared_ptr<bll::AttemptJournal> journal;
  if (!cfg.Service.AttemptJournal.empty()) {
    auto opened = bll::AttemptJournal::OpenAt(cfg.Service.AttemptJournal);
    if (opened.ok()) {
      journal = std::move(opened).value();
    } else {
      // Not fatal: commands run; only attempts a crash cuts short go unmarked.
      service::logger::Warnf("%s", opened.error().Error());
    }
  }
  auto commands = std::make_shared<bll::CommandService>(
      bll::CommandOptions{
          .batch_parallel = static_cast<size_t>(std::max(cfg.Service.BatchParallel, 0)),
          .retry_limit = cfg.Service.RetryLimit},
      bll::CommandDeps{.platform = inj->APIClient,
                       .flows = inj->Flows,
                       .instructs = instruct_store,
                       .instruct_logs = instruct_log_store,
                       .scripts = inj->Scripts,
                       .journal = std::move(journal),
                       .outbox = inj->Outbox,
                       .routes = routes,
                       .executor = executor,
                       .close_driver_instruct = cfg.Service.CloseDriverInstruct,
                       .close_log_with_service = cfg.Service.CloseLogWithService,
                       .metrics = inj->Metrics,
                       .batch_logs = std::make_shared<bll::BatchLogs>(inj->Redis)},
      exchanges);
  inj->DriverBll = std::make_shared<bll::Driver>(std::move(hub), std::move(routes),
                                                 std::move(pusher), std::move(commands));
  inj->Instance = std::make_shared<bll::DriverInstance>(inj->InstanceBase, inj->DriverBll);
  // Before any command: attempts the last run left without a step log get one.
  inj->DriverBll->RecoverInterrupted(service::Context().WithTimeout(std::chrono::seconds(30)));

  grpc::ProviderDeps deps;
  deps.driver = inj->DriverBll;
  deps.reloader = inj->DriverBll;
  deps.commands = inj->DriverBll;
  deps.workers = inj->Workers;
  deps.auth = inj->Auth;
  deps.records = std::make_shared<PlatformRecordUpdater>(inj->APIClient);
  deps.command_logs = inj->InstructLogBll;
  deps.events = inj->EventBll;
  deps.chain = std::move(*chain);
  deps.unary_timeout = std::chrono::seconds(cfg.App.Server.GRPC.Timeout);
  deps.max_message_bytes = static_cast<size_t>(cfg.Service.DriverMessageLimit) << 20;
  deps.unary_memory_bytes = static_cast<size_t>(cfg.Service.UnaryMemory) << 20;
  auto provider = std::make_shared<grpc::DriverProvider>(std::move(deps));

  router::RouteHandlers handlers;
  handlers.driver = std::make_shared<api::DriverHandler>(inj->DriverBll);
  handlers.operation = std::make_shared<api::OperationHandler>(inj->Operation);
  handlers.instances = inj->InstanceBase;
  handlers.instruct = inj->InstructBll;
  handlers.instruct_log = inj->InstructLogBll;
  handlers.event = inj->EventBll;
  inj->HttpRouter = std::make_shared<router::Router>(std::move(handlers), cfg.App.Swagger);
  inj->GrpcRouter = std::make_shared<router::GrpcRouter>(provider, inj->Relay);

  return std::make_pair(inj, done.Release());
}

}  // namespace internal::app
