#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "driver/driver.grpc.pb.h"
#include "internal/bll/driver.h"
#include "internal/bll/ports.h"
#include "service/auth/auther.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/middleware/grpc_middleware.h"
#include "service/workpool/workpool.h"

namespace internal::grpc {

struct ProviderDeps {
  std::shared_ptr<bll::Driver> driver;  // required
  // Runs unary business calls and the instance read of start streams; a small
  // pool of its own when empty.
  std::shared_ptr<service::WorkerPool> workers;
  // Token service: checks the token of a command call (BatchCommand,
  // ChangeCommand) that no token middleware checked before.
  std::shared_ptr<service::auth::Auther> auth;
  std::shared_ptr<bll::ConfigReloader> reloader;
  std::shared_ptr<bll::EventSink> events;
  std::shared_ptr<bll::CommandLogSink> command_logs;
  std::shared_ptr<bll::RecordUpdater> records;
  std::shared_ptr<bll::CommandRunner> commands;
  // Middlewares every unary call runs through (token, recovery, error
  // envelopes), outermost first; streams run through none.
  service::middleware::UnaryChain chain;
  // Deadline of unary calls besides the caller's own; zero: none.
  std::chrono::seconds unary_timeout{0};
};

// The service's implementation of driver.DriverService on the gRPC callback
// API: streams cost a reactor each, no thread. Handlers only translate;
// business work runs on the worker pool. Must outlive the server it is
// registered on.
class DriverProvider : public ::driver::DriverService::CallbackService {
 public:
  explicit DriverProvider(ProviderDeps deps);
  ~DriverProvider() override;

  ::grpc::ServerUnaryReactor* HealthCheck(::grpc::CallbackServerContext* context,
                                          const ::driver::HealthCheckRequest* request,
                                          ::driver::HealthCheckResponse* response) override;
  ::grpc::ServerUnaryReactor* Event(::grpc::CallbackServerContext* context,
                                    const ::driver::Request* request,
                                    ::driver::Response* response) override;
  ::grpc::ServerUnaryReactor* CommandLog(::grpc::CallbackServerContext* context,
                                         const ::driver::Request* request,
                                         ::driver::Response* response) override;
  ::grpc::ServerUnaryReactor* UpdateTableData(::grpc::CallbackServerContext* context,
                                              const ::driver::Request* request,
                                              ::driver::Response* response) override;
  ::grpc::ServerUnaryReactor* BatchCommand(::grpc::CallbackServerContext* context,
                                           const ::api::CreateRequest* request,
                                           ::api::Response* response) override;
  ::grpc::ServerUnaryReactor* ChangeCommand(::grpc::CallbackServerContext* context,
                                            const ::api::UpdateRequest* request,
                                            ::api::Response* response) override;

  ::grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>* SchemaStream(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>* StartStream(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* WriteTagStream(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>* BatchRunStream(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DebugStream(
      ::grpc::CallbackServerContext* context) override;

  // Ends every open driver stream with UNAVAILABLE, so drivers reconnect
  // elsewhere at once, and refuses streams opened afterwards. Called when the
  // server begins to stop.
  void EndStreams();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace internal::grpc
