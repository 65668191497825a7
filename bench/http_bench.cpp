// Serves GET /driver/driver/list twice in one process for an outside load
// generator: through the service's own HTTP stack (engine with every default
// middleware and the token check, worker pool, HttpServer) and through a bare
// RESTinio server that answers the same bytes on its I/O threads. Prints both
// ports and a valid token, then serves until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <restinio/all.hpp>

#include "internal/api/driver_handler.h"
#include "internal/app/app.h"
#include "internal/bll/driver.h"
#include "internal/config/config.h"
#include "internal/grpc/provider.h"
#include "internal/router/router.h"
#include "service/auth/auther.h"
#include "service/middleware/http_middleware.h"
#include "service/redis/client.h"
#include "service/server/grpc_server.h"
#include "service/server/http_server.h"
#include "tools/driver-sim/sim.h"

namespace {

using namespace std::chrono_literals;

constexpr char kListPath[] = "/driver/driver/list";
constexpr char kContentTypeJSON[] = "application/json; charset=utf-8";
constexpr char kSigningKey[] = "http-bench-signing-key";

struct Options {
  std::string redis;   // host:port; empty: no revocation store
  int redis_pool = 0;  // connections; 0: the client's default
  std::string project = "bench";
  int drivers = 3;
  int workers = 64;
  size_t io_threads = 2;
};

// A driver hub on loopback with `count` simulated drivers of `project`
// connected (one run stream each), so the list answer is not empty.
class DriverHub {
 public:
  DriverHub(std::shared_ptr<internal::bll::Driver> driver,
            std::shared_ptr<service::WorkerPool> workers) {
    internal::grpc::ProviderDeps deps;
    deps.driver = std::move(driver);
    deps.workers = std::move(workers);
    provider_ = std::make_unique<internal::grpc::DriverProvider>(std::move(deps));
    service::server::GrpcServerOptions so;
    so.host = "127.0.0.1";
    server_ = std::make_unique<service::server::GrpcServer>(std::move(so));
    server_->RegisterService(provider_.get());
  }
  ~DriverHub() {
    for (auto& d : sims_) d->Shutdown();
    sims_.clear();
    server_->Stop(0ms);
  }

  service::Status Start() { return server_->Start(); }

  void Connect(const std::string& project, int count) {
    auto channel = tools::driversim::MakeChannel("127.0.0.1:" + std::to_string(server_->Port()), 1);
    for (int i = 0; i < count; ++i) {
      tools::driversim::Identity id;
      id.project = project;
      id.driver_id = "bench-driver-" + std::to_string(i);
      id.driver_name = "bench driver " + std::to_string(i);
      id.service_id = "bench-service-" + std::to_string(i);
      auto sim = std::make_unique<tools::driversim::SimDriver>(channel, id);
      sim->Open(tools::driversim::Kind::kRun);
      sims_.push_back(std::move(sim));
    }
  }

 private:
  std::unique_ptr<internal::grpc::DriverProvider> provider_;
  std::unique_ptr<service::server::GrpcServer> server_;
  std::vector<std::unique_ptr<tools::driversim::SimDriver>> sims_;
};

// The baseline: RESTinio alone, same traits and I/O threads as HttpServer,
// answering the list with the fixed body on the I/O thread.
restinio::running_server_handle_t<restinio::default_traits_t> StartBare(size_t io_threads,
                                                                        std::string body,
                                                                        int* port) {
  auto settings = restinio::server_settings_t<restinio::default_traits_t>{};
  settings.address("127.0.0.1");
  settings.port(0);
  settings.request_handler([body = std::move(body)](const restinio::request_handle_t& req) {
    if (req->header().method() != restinio::http_method_get() ||
        req->header().path() != kListPath) {
      return restinio::request_rejected();
    }
    req->create_response()
        .append_header(restinio::http_field::content_type, kContentTypeJSON)
        .set_body(body)
        .done();
    return restinio::request_accepted();
  });
  settings.acceptor_post_bind_hook(
      [port](asio::ip::tcp::acceptor& acceptor) { *port = acceptor.local_endpoint().port(); });
  return restinio::run_async<restinio::default_traits_t>(restinio::own_io_context(),
                                                         std::move(settings), io_threads);
}

int Fail(const std::string& what) {
  std::cerr << "http-bench: " << what << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App cli{"HTTP API benchmark server: the service's stack beside bare RESTinio"};
  cli.add_option("--redis", opt.redis, "Redis host:port for token revocation checks");
  cli.add_option("--redis-pool", opt.redis_pool, "Redis connections (0: the client's default)");
  cli.add_option("--project", opt.project, "project of the token and of the drivers");
  cli.add_option("--drivers", opt.drivers, "simulated drivers connected to the hub");
  cli.add_option("--workers", opt.workers, "worker-pool threads of the service stack");
  cli.add_option("--io-threads", opt.io_threads, "I/O threads of each HTTP server");
  CLI11_PARSE(cli, argc, argv);

  // Every thread started below inherits the blocked stop signals, so they
  // reach sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  internal::config::Config cfg;  // defaults: no CORS, no gzip, no catalogues
  cfg.App.JWTAuth.SigningKey = kSigningKey;
  cfg.App.JWTAuth.Expired = 24 * 3600;
  cfg.App.JWTAuth.RedisPrefix = "http-bench:token:";

  std::shared_ptr<service::redis::Client> redis;
  std::function<void()> redis_close;
  if (!opt.redis.empty()) {
    cfg.App.Redis.Type = "single";
    cfg.App.Redis.Addrs = {opt.redis};
    cfg.App.Redis.PoolSize = opt.redis_pool;
    auto r = service::redis::NewClient(cfg.App.Redis);
    if (!r.ok()) return Fail("redis: " + r.error().Error());
    redis = r->first;
    redis_close = r->second;
  }
  auto auther = service::auth::NewJWTAuth(cfg.App.JWTAuth, redis);
  auto token = auther->GenerateToken(service::Context(), service::auth::kTokenTypeProject,
                                     opt.project, "bench-user");
  if (!token.ok()) return Fail("token: " + token.error().Error());

  auto workers = std::make_shared<service::WorkerPool>(static_cast<size_t>(opt.workers),
                                                       static_cast<size_t>(opt.workers) * 64);
  auto driver = std::make_shared<internal::bll::Driver>(internal::bll::DriverOptions{}, nullptr);

  std::unique_ptr<DriverHub> hub;
  if (opt.drivers > 0) {
    hub = std::make_unique<DriverHub>(driver, workers);
    if (auto st = hub->Start(); !st.ok()) return Fail("hub: " + st.error().Error());
    hub->Connect(opt.project, opt.drivers);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (driver->FindDrivers(opt.project).size() < static_cast<size_t>(opt.drivers)) {
      if (std::chrono::steady_clock::now() > deadline) return Fail("drivers did not connect");
      std::this_thread::sleep_for(10ms);
    }
  }

  // The same assembly as the service: router over the driver handler, the
  // token check in front of every route but the API description.
  auto router = std::make_shared<internal::router::Router>(
      std::make_shared<internal::api::DriverHandler>(driver));
  service::middleware::TokenRules rules;
  rules.open_prefixes = {router->Prefixes() + "/swagger"};
  internal::app::HttpBundle bundle{
      router,
      {service::middleware::TokenMiddleware(auther, cfg.App.Root.UserName, rules)},
      [driver] {
        return nlohmann::json{{"sessions", driver->Sessions()}};
      }};
  auto engine = internal::app::BuildHttpEngine(std::move(bundle), cfg, workers);
  if (!engine.ok()) return Fail("engine: " + engine.error().Error());

  service::server::HttpServerOptions so;
  so.host = "127.0.0.1";
  so.timeout = std::chrono::seconds(cfg.App.Server.HTTP.Timeout);
  so.io_threads = opt.io_threads;
  so.max_body_bytes = static_cast<size_t>(cfg.Service.BodyLimit > 0 ? cfg.Service.BodyLimit : 16)
                      << 20;
  service::server::HttpServer ours(so, *engine, workers);
  if (auto st = ours.Start(); !st.ok()) return Fail("http: " + st.error().Error());

  // The bare server answers the same body the service gives for this project.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : driver->FindDrivers(opt.project)) {
    list.push_back({{"id", d.id}, {"name", d.name}});
  }
  int bare_port = 0;
  auto bare = StartBare(opt.io_threads, list.dump(), &bare_port);

  std::cout << "ours_port=" << ours.Port() << "\n"
            << "bare_port=" << bare_port << "\n"
            << "project=" << opt.project << "\n"
            << "drivers=" << opt.drivers << "\n"
            << "redis=" << (opt.redis.empty() ? "none" : opt.redis) << "\n"
            << "token=" << token->access_token << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);

  bare->stop();
  bare->wait();
  ours.Stop(1s);
  hub.reset();
  workers->Stop();
  if (redis_close) redis_close();
  return 0;
}
