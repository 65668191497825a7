#pragma once

// W3C trace context: a request continues the caller's trace when it sends a
// valid "traceparent", else starts one; every call made on its behalf names
// the request's own span as its parent.

#include <optional>
#include <string>
#include <string_view>

#include "service/context/context.h"

namespace service::trace {

// The header (HTTP) and metadata key (gRPC) of the trace context.
inline constexpr char kTraceparent[] = "traceparent";
// Flags of a trace this service starts: sampled, since every request is logged.
inline constexpr char kNewTraceFlags[] = "01";

struct TraceParent {
  std::string trace_id;   // 32 lower-case hex digits, not all zero
  std::string parent_id;  // 16 lower-case hex digits, not all zero
  std::string flags;      // 2 lower-case hex digits
};

// "00-<trace id>-<parent id>-<flags>" exactly; anything else (another
// version, upper-case hex, all-zero ids, more fields) is nullopt.
std::optional<TraceParent> ParseTraceparent(std::string_view header);

// Random ids of the W3C shape: 32 and 16 lower-case hex digits, never all zero.
std::string NewTraceID();
std::string NewSpanID();

// True for 32 lower-case hex digits that are not all zero.
bool IsTraceID(std::string_view id);

// Starts the span of a request in `values`: the trace of `header` when it is
// valid, else a new trace; the span id is always new. True when the trace of
// `header` is continued.
bool StartSpan(ContextValues& values, std::string_view header);

// The "traceparent" of calls made on behalf of `values`: its trace, its span
// as the parent. Empty when `values` carry no W3C trace id or no span.
std::string OutgoingTraceparent(const ContextValues& values);

}  // namespace service::trace
