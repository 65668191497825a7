#pragma once

#include <chrono>

#include <grpcpp/grpcpp.h>

#include "service/context/context.h"

namespace service::server {

// The request context of a gRPC call: its deadline is the caller's deadline
// or `timeout` from now (when > 0), whichever comes first. It has its own
// cancellation, which the handler triggers when the call ends early. Its
// trace continues the caller's "traceparent" metadata when valid, else it
// starts one; the call has a span of its own.
Context CallContext(const grpc::ServerContextBase& call, std::chrono::seconds timeout);

}  // namespace service::server
