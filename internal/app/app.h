#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/injector.h"
#include "internal/config/config.h"
#include "internal/router/router.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/metrics/http.h"
#include "service/middleware/grpc_middleware.h"
#include "service/registry/registrar.h"
#include "service/server/grpc_server.h"
#include "service/server/http_server.h"

namespace internal::app {

// Start options from the command line.
struct Options {
  std::string ConfigFile;
  std::string Version;
};

// A route set plus the middlewares that wrap every route of its server.
struct HttpBundle {
  std::shared_ptr<router::IRouter> Router;
  std::vector<service::server::HttpHandler> Middlewares;
  // Figures added to the profiling answer beside the process and worker-pool
  // ones (e.g. connected driver sessions); may be empty.
  std::function<nlohmann::json()> Figures;
  // Counts every request and edge refusal of the server; may be empty.
  std::shared_ptr<service::metrics::HttpMetrics> Metrics;
};

// The gRPC route set; its services carry their unary middlewares
// (BuildUnaryChain) themselves.
struct GrpcBundle {
  std::shared_ptr<router::GrpcIRouter> Router;
};

// The running servers and their registration.
class Application {
 public:
  Application(std::string name, std::map<std::string, std::string> metadata,
              std::shared_ptr<service::server::HttpServer> http,
              std::shared_ptr<service::server::GrpcServer> grpc,
              std::shared_ptr<service::registry::Registrar> registrar);

  // Starts every server, then registers (10-second deadline).
  service::Status Start();
  // Deregisters (10-second deadline), then stops each server (10 seconds
  // each). Safe to call twice and from several threads.
  service::Status Stop();

  const service::registry::ServiceInstance& Instance() const { return instance_; }

 private:
  std::string name_;
  std::map<std::string, std::string> metadata_;
  std::shared_ptr<service::server::HttpServer> http_;
  std::shared_ptr<service::server::GrpcServer> grpc_;
  std::shared_ptr<service::registry::Registrar> registrar_;
  service::registry::ServiceInstance instance_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

// The HTTP routes of `http.Router` behind the service's middlewares, in their
// order: profiling (behind the first of `http.Middlewares`), tracing,
// recovery, localisation, cross-origin, `http.Middlewares`, compression.
service::Result<std::shared_ptr<service::server::HttpEngine>> BuildHttpEngine(
    HttpBundle http, const config::Config& cfg, std::shared_ptr<service::WorkerPool> workers);

// Creates the servers, starts them and registers the service; returns the
// application cleanup.
service::Result<Cleanup> InitApp(std::shared_ptr<service::etcd::Client> client, HttpBundle http,
                                 GrpcBundle grpc, const config::Config& cfg,
                                 std::shared_ptr<service::WorkerPool> workers);

// Loads the configuration, sets up logging, builds the graph and starts the
// servers; returns the cleanup of all of it.
service::Result<Cleanup> Init(const service::Context& ctx, const Options& options);

// Owns the process: subscribes to signals, calls `start`, waits for a stop
// signal and runs the cleanup. Returns the exit status, or the start error.
// Must be called before any other thread exists so that every thread
// inherits the blocked signals.
service::Result<int> Run(const service::Context& ctx,
                         const std::function<service::Result<Cleanup>()>& start);

// Address of this machine to publish when a server listens on every address.
std::string ReachableHost(const std::string& listen_host);

}  // namespace internal::app
