#include "service/server/grpc_context.h"

#include "service/context/trace.h"

namespace service::server {

Context CallContext(const grpc::ServerContextBase& call, std::chrono::seconds timeout) {
  Context ctx = Context().WithCancel();
  auto caller = call.deadline();
  // gRPC reports "no deadline" as the far future.
  if (caller < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) {
    auto left = caller - std::chrono::system_clock::now();
    ctx = ctx.WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(left));
  }
  if (timeout.count() > 0) ctx = ctx.WithTimeout(timeout);
  // gRPC keys are lower case; a repeated trace header is ignored.
  std::string_view parent;
  const auto& md = call.client_metadata();
  if (md.count(trace::kTraceparent) == 1) {
    const auto& v = md.find(trace::kTraceparent)->second;
    parent = std::string_view(v.data(), v.size());
  }
  trace::StartSpan(ctx.Values(), parent);
  return ctx;
}

}  // namespace service::server
