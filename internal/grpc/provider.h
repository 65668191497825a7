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
  // Largest message sent to a driver on a stream: drivers refuse larger ones
  // by dropping their session, so a larger request fails before it is sent.
  size_t max_message_bytes = size_t{4} << 20;
  // Request bytes of unary calls (all but HealthCheck) held at once over all
  // callers; a call that does not fit beside them is answered
  // RESOURCE_EXHAUSTED before it is decoded. One call always fits.
  size_t unary_memory_bytes = size_t{64} << 20;
};

namespace detail {
using S = ::driver::DriverService;
// Every method of driver.DriverService registered to take and give its
// messages as raw bytes: the provider decodes them itself, so that bytes that
// are not a valid message are answered INVALID_ARGUMENT instead of ending a
// stream as if the driver had closed it.
using RawDriverService = S::WithRawCallbackMethod_HealthCheck<
    S::WithRawCallbackMethod_Event<S::WithRawCallbackMethod_CommandLog<
        S::WithRawCallbackMethod_UpdateTableData<S::WithRawCallbackMethod_SchemaStream<
            S::WithRawCallbackMethod_StartStream<S::WithRawCallbackMethod_RunStream<
                S::WithRawCallbackMethod_WriteTagStream<S::WithRawCallbackMethod_BatchRunStream<
                    S::WithRawCallbackMethod_DebugStream<S::WithRawCallbackMethod_BatchCommand<
                        S::WithRawCallbackMethod_ChangeCommand<S::Service>>>>>>>>>>>>;
}  // namespace detail

// The service's implementation of driver.DriverService on the gRPC callback
// API: streams cost a reactor each, no thread. Handlers only translate;
// business work runs on the worker pool. Must outlive the server it is
// registered on.
class DriverProvider : public detail::RawDriverService {
 public:
  using Bytes = ::grpc::ByteBuffer;
  using BytesReactor = ::grpc::ServerBidiReactor<Bytes, Bytes>;

  explicit DriverProvider(ProviderDeps deps);
  ~DriverProvider() override;

  ::grpc::ServerUnaryReactor* HealthCheck(::grpc::CallbackServerContext* context,
                                          const Bytes* request, Bytes* response) override;
  ::grpc::ServerUnaryReactor* Event(::grpc::CallbackServerContext* context, const Bytes* request,
                                    Bytes* response) override;
  ::grpc::ServerUnaryReactor* CommandLog(::grpc::CallbackServerContext* context,
                                         const Bytes* request, Bytes* response) override;
  ::grpc::ServerUnaryReactor* UpdateTableData(::grpc::CallbackServerContext* context,
                                              const Bytes* request, Bytes* response) override;
  ::grpc::ServerUnaryReactor* BatchCommand(::grpc::CallbackServerContext* context,
                                           const Bytes* request, Bytes* response) override;
  ::grpc::ServerUnaryReactor* ChangeCommand(::grpc::CallbackServerContext* context,
                                            const Bytes* request, Bytes* response) override;

  BytesReactor* SchemaStream(::grpc::CallbackServerContext* context) override;
  BytesReactor* StartStream(::grpc::CallbackServerContext* context) override;
  BytesReactor* RunStream(::grpc::CallbackServerContext* context) override;
  BytesReactor* WriteTagStream(::grpc::CallbackServerContext* context) override;
  BytesReactor* BatchRunStream(::grpc::CallbackServerContext* context) override;
  BytesReactor* DebugStream(::grpc::CallbackServerContext* context) override;

  // Ends every open driver stream with UNAVAILABLE, so drivers reconnect
  // elsewhere at once, and refuses streams opened afterwards. Called when the
  // server begins to stop.
  void EndStreams();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace internal::grpc
