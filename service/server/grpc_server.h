#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/errors/result.h"

namespace service::server {

struct GrpcServerOptions {
  std::string host;                       // empty: every address
  int port = 0;                           // 0: a free port, see Port()
  int limit_mib = 16;                     // largest received and sent message; 0 means 16
  std::chrono::seconds unary_timeout{0};  // deadline of each unary call; 0: none
  // Server interceptors, outermost first.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
};

// A gRPC server with the standard health service (serving while it runs, not
// serving from the moment it stops) and server reflection.
class GrpcServer {
 public:
  explicit GrpcServer(GrpcServerOptions options);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Services must outlive the server. Call before Start.
  void RegisterService(grpc::Service* service);
  // Runs `hook` when Stop begins, before the graceful shutdown: services end
  // their long-lived streams there, which the shutdown would otherwise wait
  // for until the grace runs out. Call before Start.
  void OnStop(std::function<void()> hook);

  Status Start();
  // Marks the health service not serving, then stops gracefully: calls in
  // progress get until `grace` to finish, then are cancelled. Idempotent.
  void Stop(std::chrono::milliseconds grace);

  int Port() const { return bound_port_; }
  const std::string& Host() const { return options_.host; }
  std::chrono::seconds UnaryTimeout() const { return options_.unary_timeout; }

 private:
  GrpcServerOptions options_;
  std::vector<grpc::Service*> services_;
  std::vector<std::function<void()>> stop_hooks_;
  std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
  int bound_port_ = 0;
};

}  // namespace service::server
