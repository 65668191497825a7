#pragma once

// Middlewares of unary gRPC calls. A service's unary handlers run through
// RunUnary with the chain the application set up (outermost first): token,
// recovery, then error mapping.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "service/auth/auther.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/i18n/catalogue.h"

namespace service::middleware {

// One unary call on its way to the handler.
struct UnaryCall {
  std::string method;  // full name, e.g. "/driver.DriverService/Event"
  // Incoming metadata, keys in lower case; middlewares may replace it.
  std::multimap<std::string, std::string> metadata;
  service::Context ctx;
  // The answer message; error mapping may fill it with an envelope.
  google::protobuf::Message* response = nullptr;

  // First value of a metadata key ("" when absent).
  std::string First(const std::string& key) const;
};

using UnaryHandler = std::function<Status(UnaryCall&)>;
using UnaryMiddleware = std::function<Status(UnaryCall&, const UnaryHandler& next)>;
using UnaryChain = std::vector<UnaryMiddleware>;

// Builds the call from the server context (metadata, deadline bounded by
// `timeout` when > 0).
UnaryCall MakeUnaryCall(const grpc::ServerContextBase& server_ctx, std::string method,
                        google::protobuf::Message* response, std::chrono::seconds timeout);

// Runs `handler` through `chain`; an error that reaches the top becomes a
// gRPC error carrying the error's text (401: UNAUTHENTICATED, 429: RESOURCE_EXHAUSTED, 5xx:
// INTERNAL, others: UNKNOWN).
grpc::Status RunUnary(const UnaryChain& chain, UnaryCall& call, const UnaryHandler& handler);

using Skipper = std::function<bool(const UnaryCall&)>;
// Matches calls whose full method name begins with one of `prefixes`.
Skipper AllowOperationSkipper(std::vector<std::string> prefixes);

// Token check of unary calls: skipped calls pass; otherwise the metadata must
// carry a token ("authorization", no "Bearer " prefix) whose project matches
// "x-request-project"; "spm" tokens are exchanged for project tokens of
// `root_user`.
UnaryMiddleware GrpcTokenMiddleware(std::shared_ptr<service::auth::Auther> auther,
                                    std::string root_user, Skipper skip);
// A fault in the handler fails the call instead of the process.
UnaryMiddleware GrpcRecovery();
// Errors become envelopes {status false, code, info, detail} in the call's
// response (which must have those fields), localised by the "lang" metadata
// (default "zh").
UnaryMiddleware UnaryError(std::shared_ptr<const service::i18n::Catalogues> catalogues);

}  // namespace service::middleware
