/*
 * Runs a gRPC server around services and hooks that are collected beforehand. Start gives the
 * services to a builder, opens the port and stores the running server under the mutex; Stop takes
 * it out under the same mutex and shuts it down. Registration has to come first because Start
 * reads the service list only once.
 */
#include "service/server/grpc_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>

#include "service/server/http_server.h"

namespace service::server {

GrpcServer::GrpcServer(GrpcServerOptions options) : options_(std::move(options)) {
  if (options_.limit_mib <= 0) options_.limit_mib = 16;
}

// Without grace, calls still in progress are cancelled at once. After an earlier Stop this does
// nothing.
GrpcServer::~GrpcServer() { Stop(std::chrono::milliseconds(0)); }

void GrpcServer::RegisterService(grpc::Service* service) { services_.push_back(service); }

void GrpcServer::OnStop(std::function<void()> hook) { stop_hooks_.push_back(std::move(hook)); }

Status GrpcServer::Start() {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // The default is already bracketed, so the port is simply appended: port 9000 gives "[::]:9000".
  std::string host = options_.host.empty() ? "[::]" : options_.host;
  std::string address = options_.host.empty() ? host + ":" + std::to_string(options_.port)
                                              : JoinHostPort(host, options_.port);
  int selected = 0;
  // selected receives the port actually bound and stays 0 if binding fails, which is tested after
  // BuildAndStart.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selected);
  // Without this a second process could silently share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  const int limit = options_.limit_mib * 1024 * 1024;
  builder.SetMaxReceiveMessageSize(limit);
  builder.SetMaxSendMessageSize(limit);
  for (auto* s : services_) builder.RegisterService(s);
  if (!options_.interceptors.empty()) {
    builder.experimental().SetInterceptorCreators(std::move(options_.interceptors));
    options_.interceptors.clear();
  }
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) {
    return InternalError(Sprintf("listen tcp %s: address cannot be opened", address));
  }
  server->GetHealthCheckService()->SetServingStatus(true);
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  bound_port_ = selected;
  return Ok();
}

void GrpcServer::Stop(std::chrono::milliseconds grace) {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Moving the server out lets the slow shutdown run without holding the mutex.
    server = std::move(server_);
  }
  if (!server) return;
  if (auto* health = server->GetHealthCheckService()) health->Shutdown();
  for (auto& hook : stop_hooks_) hook();
  server->Shutdown(std::chrono::system_clock::now() + grace);
  server->Wait();
}

}  // namespace service::server
