#pragma once

// gRPC call metadata between platform services, carried beside the request
// context: what a served call received (incoming) and what the calls made on
// its behalf send (outgoing).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/context/context.h"
#include "service/errors/result.h"

namespace apiclient {

inline constexpr char kProjectKey[] = "x-request-project";
inline constexpr char kAuthorizationKey[] = "authorization";

// Keys are stored lower case (gRPC compares them without regard to case);
// each key keeps its values in order.
class Metadata {
 public:
  Metadata() = default;
  Metadata(std::initializer_list<std::pair<std::string, std::string>> pairs);

  void Append(std::string_view key, std::string value);
  // Replaces every value of `key`.
  void Set(std::string_view key, std::string value);
  // The first value of `key`, empty when absent.
  std::string First(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// A request context with call metadata. Converts implicitly from a plain
// context (no incoming and no outgoing metadata). Cheap to copy.
class CallContext {
 public:
  CallContext() = default;
  CallContext(service::Context ctx) : ctx_(std::move(ctx)) {}  // NOLINT

  const service::Context& Ctx() const { return ctx_; }
  const std::optional<Metadata>& Incoming() const { return incoming_; }
  const Metadata& Outgoing() const { return outgoing_; }

 private:
  friend CallContext AppendToOutgoingContext(
      const CallContext& ctx, std::initializer_list<std::pair<std::string, std::string>> pairs);
  friend CallContext NewIncomingContext(const CallContext& ctx, Metadata incoming);

  service::Context ctx_;
  std::optional<Metadata> incoming_;
  Metadata outgoing_;
};

// A copy of `ctx` whose outgoing metadata also carries `pairs`.
CallContext AppendToOutgoingContext(
    const CallContext& ctx, std::initializer_list<std::pair<std::string, std::string>> pairs);
// A copy of `ctx` whose incoming metadata is replaced by `incoming`.
CallContext NewIncomingContext(const CallContext& ctx, Metadata incoming);
// The metadata a client sent with a served call.
Metadata IncomingFrom(const grpc::ServerContextBase& call);

// The platform values of a served call's metadata.
struct MetaData {
  std::string projectId;
  std::string token;
};

inline constexpr char kErrNoMetadata[] = "无法获取元数据";

// {projectId: first "x-request-project", token: first "authorization"};
// absent keys give empty texts. Fails when `ctx` has no incoming metadata.
service::Result<MetaData> GetMetaData(const CallContext& ctx);

}  // namespace apiclient
