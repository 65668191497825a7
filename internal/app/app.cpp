/*
 * Brings the service up, keeps it running until a signal arrives and takes it down in a fixed
 * order. Run blocks the signals and calls a start function such as Init, which loads the
 * configuration, builds the object graph and passes it to InitApp; that one creates the HTTP and
 * gRPC servers and an Application, which starts them and then registers the instance. Each stage
 * hands back a Cleanup that the next one wraps, so the single function Run calls at the end undoes
 * them all.
 */
#include "internal/app/app.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <filesystem>

#include "internal/app/probes.h"
#include "service/i18n/catalogue.h"
#include "service/logger/logger.h"
#include "service/middleware/http_middleware.h"
#include "service/registry/uuid.h"
#include "service/server/profiling.h"

namespace internal::app {

namespace {

// Applied afresh to registering and to deregistering, not shared between them.
constexpr auto kRegistryDeadline = std::chrono::seconds(10);
// Given to each server in turn. With the registry deadline before them, a stop that uses every
// limit in full takes about 10 + 10 + 10 = 30 seconds.
constexpr auto kStopGrace = std::chrono::seconds(10);

const char* const kServerNameEmpty = "服务名为空";
const char* const kStartLine = "服务启动，运行模式：%s，版本号：%s，进程号：%d";
const char* const kServeFailed = "failed to server: %s";
const char* const kSignalLine = "接收到信号[%s]";
const char* const kExitLine = "服务退出";

bool Unspecified(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

}  // namespace

// Finds an address that other hosts can use when the server listens on all interfaces. A specific
// listen host is returned as it is. Otherwise the first usable IPv4 address wins, then the first
// usable IPv6 one; loopback is the answer when neither exists or the interfaces cannot be read.
std::string ReachableHost(const std::string& listen_host) {
  if (!Unspecified(listen_host)) return listen_host;
  ifaddrs* list = nullptr;
  std::string v4, v6;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // getifaddrs can list an interface without an address, so the null check has to come before
      // sa_family is read.
      if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 ||
          (a->ifa_flags & IFF_LOOPBACK) != 0) {
        continue;
      }
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET && v4.empty()) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        v4 = buf;
      } else if (a->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        // A link-local address works only together with an interface scope, which the printed text
        // would lack.
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        v6 = buf;
      }
    }
    freeifaddrs(list);
  }
  // Decided after the whole list is read, so IPv4 is preferred even when an IPv6 address was
  // listed first.
  if (!v4.empty()) return v4;
  if (!v6.empty()) return v6;
  return "127.0.0.1";
}

Application::Application(std::string name, std::map<std::string, std::string> metadata,
                         std::shared_ptr<service::server::HttpServer> http,
                         std::shared_ptr<service::server::GrpcServer> grpc,
                         std::shared_ptr<service::registry::Registrar> registrar)
    : name_(std::move(name)),
      metadata_(std::move(metadata)),
      http_(std::move(http)),
      grpc_(std::move(grpc)),
      registrar_(std::move(registrar)) {}

// Starts the servers first and registers last, so that clients finding the instance in the
// registry meet servers already started. A failing step stops what was started before it, without
// grace, as no client has been sent here yet.
service::Status Application::Start() {
  // A new id on each start keeps a restarted process apart from its earlier registration.
  instance_.id = service::registry::NewTimeUUID();
  instance_.name = name_;
  instance_.metadata = metadata_;
  if (http_) {
    if (auto st = http_->Start(); !st.ok()) return st;
    instance_.endpoints.push_back(
        "http://" + service::server::JoinHostPort(ReachableHost(http_->Host()), http_->Port()));
    service::logger::Infof("http server listening on %s",
                           service::server::JoinHostPort(http_->Host(), http_->Port()));
  }
  if (grpc_) {
    if (auto st = grpc_->Start(); !st.ok()) {
      if (http_) http_->Stop(std::chrono::milliseconds(0));
      return st;
    }
    instance_.endpoints.push_back(
        "grpc://" + service::server::JoinHostPort(ReachableHost(grpc_->Host()), grpc_->Port()));
    service::logger::Infof("grpc server listening on %s",
                           service::server::JoinHostPort(grpc_->Host(), grpc_->Port()));
  }
  auto ctx = service::Context().WithTimeout(kRegistryDeadline);
  if (auto st = registrar_->Register(ctx, instance_); !st.ok()) {
    if (grpc_) grpc_->Stop(std::chrono::milliseconds(0));
    if (http_) http_->Stop(std::chrono::milliseconds(0));
    registrar_->Stop();
    return st;
  }
  service::logger::Infof("registered %s", registrar_->Key(instance_));
  return service::Ok();
}

// A second call returns Ok without doing anything; a concurrent one waits on the mutex until the
// first has finished.
service::Status Application::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return service::Ok();
  stopped_ = true;
  auto ctx = service::Context().WithTimeout(kRegistryDeadline);
  // Deregistering comes first so that new clients stay away while the servers drain. An error is
  // kept for the caller but does not keep the servers from being stopped.
  service::Status result = registrar_->Deregister(ctx);
  registrar_->Stop();
  if (http_) http_->Stop(kStopGrace);
  if (grpc_) grpc_->Stop(kStopGrace);
  return result;
}

// Assembles the engine without listening yet. The order of the Use calls is part of the behaviour:
// localisation and CORS are added ahead of the bundle's own middlewares, compression after them,
// and the routes are registered last. `http` is taken by value because its middlewares are moved
// out.
service::Result<std::shared_ptr<service::server::HttpEngine>> BuildHttpEngine(
    HttpBundle http, const config::Config& cfg, std::shared_ptr<service::WorkerPool> workers) {
  const auto& app = cfg.App;
  auto engine = std::make_shared<service::server::HttpEngine>();
  const std::string prefix = http.Router->Prefixes();
  // Profiling answers ahead of every middleware, behind the token check.
  service::server::HttpHandler guard =
      http.Middlewares.empty() ? service::server::HttpHandler() : http.Middlewares.front();
  if (http.Metrics) engine->Use(http.Metrics->Middleware());
  service::server::MountProfiling(*engine, prefix, guard, [workers, figures = http.Figures] {
    // The pool's numbers are added to the caller's figures, or to an empty object when there are
    // none; with Init's bundle the result has "sessions", "waits" and the four worker entries.
    nlohmann::json out = figures ? figures() : nlohmann::json::object();
    out["workers"] = workers->Threads();
    out["workers_busy"] = workers->Busy();
    out["workers_queued"] = workers->Queued();
    out["workers_blocked"] = workers->Blocked();
    return out;
  });
  engine->Use(service::middleware::TraceMiddleware(prefix));
  engine->Use(service::middleware::RecoveryMiddleware());
  std::error_code ec;
  // The error_code overload does not throw, so a missing directory just leaves translation out. A
  // directory that exists but fails to load stops the start.
  if (!app.LocaleDir.empty() && std::filesystem::is_directory(app.LocaleDir, ec)) {
    auto catalogues = service::i18n::Catalogues::Load(app.LocaleDir);
    if (!catalogues.ok()) return std::move(catalogues).error();
    engine->Use(service::middleware::I18nLocalize(*catalogues));
  }
  if (app.CORS.Enable) engine->Use(service::middleware::CorsMiddleware(app.CORS));
  for (auto& mw : http.Middlewares) engine->Use(std::move(mw));
  if (app.GZIP.Enable) engine->Use(service::middleware::GzipMiddleware(app.GZIP));
  engine->NoRoute(service::middleware::NoRouteHandler());
  if (auto st = http.Router->Register(*engine); !st.ok()) return std::move(st).error();
  return engine;
}

// Either router may be null, and its server is then left out. On success both servers are running
// and registered, and the returned Cleanup stops them.
service::Result<Cleanup> InitApp(std::shared_ptr<service::etcd::Client> client, HttpBundle http,
                                 GrpcBundle grpc, const config::Config& cfg,
                                 std::shared_ptr<service::WorkerPool> workers) {
  const auto& app = cfg.App;
  if (app.ServerName.empty()) return service::InternalError(kServerNameEmpty);

  std::shared_ptr<service::server::HttpServer> http_server;
  if (http.Router) {
    // Copied before `http` is moved into BuildHttpEngine; the refusal counter below still needs
    // it.
    auto metrics = http.Metrics;
    auto engine = BuildHttpEngine(std::move(http), cfg, workers);
    if (!engine.ok()) return std::move(engine).error();
    service::server::HttpServerOptions opts;
    opts.host = app.Server.HTTP.Host;
    opts.port = app.Server.HTTP.Port;
    opts.timeout = std::chrono::seconds(app.Server.HTTP.Timeout);
    // The setting is in MiB and the shift by 20 makes it bytes. Zero or a negative value means 16,
    // so 16 << 20 = 16777216 bytes.
    opts.max_body_bytes =
        static_cast<size_t>(cfg.Service.BodyLimit > 0 ? cfg.Service.BodyLimit : 16) << 20;
    // Raised to at least one full body, or the largest allowed request could not fit: with
    // BodyLimit 100 and BodyMemory unset, 64 MiB becomes 100 MiB.
    opts.body_memory_bytes = std::max(
        static_cast<size_t>(cfg.Service.BodyMemory > 0 ? cfg.Service.BodyMemory : 64) << 20,
        opts.max_body_bytes);
    if (metrics) opts.on_refusal = metrics->RefusalCounter();
    http_server = std::make_shared<service::server::HttpServer>(opts, *engine, workers);
  }

  std::shared_ptr<service::server::GrpcServer> grpc_server;
  if (grpc.Router) {
    service::server::GrpcServerOptions opts;
    opts.host = app.Server.GRPC.Host;
    opts.port = app.Server.GRPC.Port;
    opts.limit_mib = app.Server.GRPC.Limit;
    opts.unary_timeout = std::chrono::seconds(app.Server.GRPC.Timeout);
    grpc_server = std::make_shared<service::server::GrpcServer>(std::move(opts));
    // gRPC services have to be registered before the server starts, which happens in
    // Application::Start.
    if (auto st = grpc.Router->Register(*grpc_server); !st.ok()) return std::move(st).error();
  }

  auto registrar = std::make_shared<service::registry::Registrar>(
      client, "/microservices", std::chrono::seconds(15), app.Endpoints);
  auto application = std::make_shared<Application>(app.ServerName, app.Server.Metadata, http_server,
                                                   grpc_server, registrar);
  if (auto st = application->Start(); !st.ok()) {
    service::logger::Errorf(kServeFailed, st.error().Error());
    return std::move(st).error();
  }
  // The captured pointer keeps the Application alive until shutdown. A Cleanup returns nothing, so
  // a stop error can only be logged.
  return Cleanup([application] {
    if (auto st = application->Stop(); !st.ok()) {
      service::logger::Errorf("%s", st.error().Error());
    }
  });
}

// Performs the whole start and returns the matching shutdown. The configuration must be loaded
// before config::C() is used, and the graph must exist before the bundles that borrow its objects.
service::Result<Cleanup> Init(const service::Context& ctx, const Options& options) {
  service::logger::SetVersion(options.Version);
  config::MustLoad(options.ConfigFile);
  config::PrintWithJSON();
  const auto& cfg = config::C();

  service::logger::WithContext(ctx).Infof(kStartLine, cfg.App.RunMode, options.Version,
                                          static_cast<int>(getpid()));

  auto log_cleanup = service::logger::NewLogger(cfg.App.Log);
  if (!log_cleanup.ok()) return std::move(log_cleanup).error();

  auto graph = BuildInjector(cfg);
  if (!graph.ok()) return std::move(graph).error();
  auto [inj, graph_cleanup] = std::move(graph).value();

  // Every route needs a token except the API description; a request no
  // route accepts gets its 404 answer as it is.
  service::middleware::TokenRules rules;
  rules.open_prefixes = {inj->HttpRouter->Prefixes() + "/swagger"};
  // The token check stands first in the middleware list because BuildHttpEngine also uses that
  // entry to guard profiling.
  HttpBundle http{
      inj->HttpRouter,
      {service::middleware::TokenMiddleware(inj->Auth, cfg.App.Root.UserName, rules)},
      [driver = inj->DriverBll] {
        return nlohmann::json{{"sessions", driver->Sessions()}, {"waits", driver->Waits()}};
      }};
  // Unary gRPC calls run through the chain the graph gave the provider.
  GrpcBundle grpc{inj->GrpcRouter};
  // Probes answer from before the servers start, so that a slow start shows
  // as "not ready" rather than as a dead process.
  std::shared_ptr<Probes> probes;
  // Without metrics in the graph there are no probes either; `probes` stays null, hence the checks
  // before each later use.
  if (auto metrics = inj->Metrics) {
    service::metrics::RegisterProcessMetrics(*metrics);
    RegisterGraphMetrics(*metrics, *inj);
    // Has to be set before `http` is moved into InitApp.
    http.Metrics = std::make_shared<service::metrics::HttpMetrics>(*metrics);
    // The API does not depend on it: a taken port costs the probes, not the
    // service (several instances on one host keep the default).
    auto started = Probes::Start(cfg.Service.MetricsAddress, metrics, inj);
    if (started.ok()) {
      probes = *started;
      service::logger::Infof("metrics listening on %s", cfg.Service.MetricsAddress);
    } else {
      service::logger::Errorf("metrics listener on %s not started: %s", cfg.Service.MetricsAddress,
                              started.error().Error());
    }
  }
  auto app_cleanup = InitApp(inj->Client, std::move(http), std::move(grpc), cfg, inj->Workers);
  // On failure the caller gets no Cleanup, so the probes and the graph are released here.
  if (!app_cleanup.ok()) {
    if (probes) probes->Stop();
    graph_cleanup();
    return std::move(app_cleanup).error();
  }
  // Reported only now, when the servers are running and the instance is registered.
  if (probes) probes->SetServing();
  // The init-captures for `inj` and `graph_cleanup` are needed because C++17 lambdas cannot
  // capture structured bindings by name. Holding `inj` also keeps the graph's objects alive while
  // the steps below use them.
  return Cleanup([app_cleanup = *app_cleanup, graph_cleanup = graph_cleanup,
                  log_cleanup = *log_cleanup, inj = inj, probes] {
    // Changes state first but stops the listener only after the servers, so probes can still be
    // answered during the grace period.
    if (probes) probes->SetStopping();
    // Background work (batches, retries, pushes) stops first, so the
    // servers' grace is left to the requests still running.
    inj->DriverBll->Stop();
    // Other hubs stop sending here and its drivers' keys go now, not when
    // the lease runs out after the servers' grace.
    if (inj->LeaveCluster) inj->LeaveCluster();
    app_cleanup();
    if (probes) probes->Stop();
    graph_cleanup();
    log_cleanup();
  });
}

// Waits for signals on the calling thread instead of installing handlers, so the cleanup runs as
// ordinary code and may lock, log and block. The signals stay blocked during it, so a second
// Ctrl+C does not cut the shutdown short.
service::Result<int> Run(const service::Context& ctx,
                         const std::function<service::Result<Cleanup>()>& start) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  // Must precede start(): threads inherit the mask of the thread that creates them. A thread with
  // these signals unblocked could take one with its default action, ending the process without
  // cleanup.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cleanup = start();
  if (!cleanup.ok()) return std::move(cleanup).error();

  int status = 0;
  for (;;) {
    int sig = 0;
    // sigwait returns an error number instead of setting errno; any failure just waits again.
    if (sigwait(&set, &sig) != 0) continue;
    // Gives the name without its prefix, "TERM" for SIGTERM, or null for an unknown signal, which
    // is logged as "SIG?".
    const char* name = sigabbrev_np(sig);
    service::logger::WithContext(ctx).Infof(kSignalLine, std::string("SIG") + (name ? name : "?"));
    // SIGHUP is logged and otherwise ignored, so losing the terminal does not end the service.
    if (sig == SIGHUP) continue;
    status = (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) ? 0 : 1;
    break;
  }
  (*cleanup)();
  service::logger::WithContext(ctx).Infof(kExitLine);
  service::logger::Flush();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return status;
}

}  // namespace internal::app
