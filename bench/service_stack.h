#pragma once

// Pieces shared by the benchmarks that run the whole service graph in their
// own process: copies of the service built by its injector and served by its
// own HTTP and gRPC servers on free loopback ports, and small measuring aids.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/injector.h"
#include "internal/config/config.h"
#include "service/middleware/http_middleware.h"
#include "tests/support/ports.h"
#include "tools/platform-sim/platform_sim.h"

namespace benchsupport {

[[noreturn]] inline void Die(const std::string& what) {
  std::cerr << "bench: " << what << std::endl;
  std::exit(1);
}

inline double Us(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A numeric field of /proc/self/status ("Threads", "VmRSS" in KiB); -1 when absent.
inline long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

inline int FreePort() {
  const int port = testsupport::FreePort();
  if (port == 0) Die("no free port");
  return port;
}

// The platform simulator serving `fixture`, registered in `etcd` with the
// metadata {"bench-run": run} that BaseConfig's copies look for; exits on
// failure.
inline std::unique_ptr<platformsim::PlatformSim> StartPlatform(const std::string& etcd,
                                                               const std::string& run,
                                                               nlohmann::json fixture) {
  service::etcd::Options eo;
  eo.endpoints = {etcd};
  auto client = service::etcd::Client::Connect(eo);
  if (!client.ok()) Die("etcd: " + client.error().Error());
  platformsim::Options po;
  po.etcd = *client;
  po.services = {"core", "flow", "flow-engine"};
  po.metadata = {{"bench-run", run}};
  auto platform = platformsim::PlatformSim::Start(po, std::move(fixture));
  if (!platform.ok()) Die("platform: " + platform.error().Error());
  return std::move(*platform);
}

// The settings every copy shares: etcd, Redis, the token key, and the platform
// simulator registered with metadata {"bench-run": run}. The database is the
// caller's to set.
inline internal::config::Config BaseConfig(const std::string& name, const std::string& etcd,
                                           const std::string& redis, const std::string& run,
                                           const std::string& signing_key,
                                           const std::string& project) {
  internal::config::Config cfg;
  cfg.App.ServerName = name;
  cfg.App.Etcd.Endpoints = {etcd};
  cfg.App.Etcd.DialTimeout = 2;
  cfg.App.JWTAuth.SigningKey = signing_key;
  cfg.App.JWTAuth.Expired = 24 * 3600;
  cfg.App.Redis.Type = "single";
  cfg.App.Redis.Addrs = {redis};
  cfg.App.API.Type = "project";
  cfg.App.API.ProjectId = project;
  cfg.App.API.AK = "ak1";
  cfg.App.API.SK = "sk1";
  cfg.App.API.Timeout = 5;
  cfg.App.API.Metadata = {{"bench-run", run}};
  return cfg;
}

// One copy of the service: the injector and the servers as the real process
// builds them.
struct Stack {
  std::shared_ptr<internal::app::Injector> inj;
  internal::app::Cleanup graph_cleanup, app_cleanup;
  int http_port = 0;
  int grpc_port = 0;
  std::string instance;  // a driver instance, when the benchmark stores one

  ~Stack() {
    if (app_cleanup) app_cleanup();
    if (graph_cleanup) graph_cleanup();
  }
};

// Starts a copy with `cfg` on free loopback ports; exits on failure.
inline std::unique_ptr<Stack> StartStack(internal::config::Config cfg) {
  auto s = std::make_unique<Stack>();
  s->http_port = FreePort();
  s->grpc_port = FreePort();
  cfg.App.Server.HTTP.Host = "127.0.0.1";
  cfg.App.Server.HTTP.Port = s->http_port;
  cfg.App.Server.GRPC.Host = "127.0.0.1";
  cfg.App.Server.GRPC.Port = s->grpc_port;
  const std::string name = cfg.App.ServerName;
  auto graph = internal::app::BuildInjector(cfg);
  if (!graph.ok()) Die(name + ": " + graph.error().Error());
  s->inj = graph->first;
  s->graph_cleanup = graph->second;
  service::middleware::TokenRules rules;
  rules.open_prefixes = {s->inj->HttpRouter->Prefixes() + "/swagger"};
  internal::app::HttpBundle http{
      s->inj->HttpRouter,
      {service::middleware::TokenMiddleware(s->inj->Auth, cfg.App.Root.UserName, rules)},
      nullptr};
  // Counted as the process counts (no listener: nothing scrapes here).
  if (s->inj->Metrics) {
    http.Metrics = std::make_shared<service::metrics::HttpMetrics>(*s->inj->Metrics);
  }
  auto app =
      internal::app::InitApp(s->inj->Client, std::move(http),
                             internal::app::GrpcBundle{s->inj->GrpcRouter}, cfg, s->inj->Workers);
  if (!app.ok()) Die(name + ": " + app.error().Error());
  s->app_cleanup = *app;
  return s;
}

}  // namespace benchsupport
