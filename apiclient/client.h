#pragma once

// The platform service client: finds sibling services in the etcd registry,
// authenticates each call with an access token and speaks the platform's
// request/response envelope. Shared by every request task; thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "apiclient/discovery.h"
#include "apiclient/metadata.h"
#include "engine/engine.pb.h"
#include "service/config/app_config.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"

namespace apiclient {

// Registered names of the sibling services, in the order the client builds
// their connections.
inline constexpr char kSpm[] = "spm";
inline constexpr char kCore[] = "core";
inline constexpr char kFlow[] = "flow";
inline constexpr char kWarning[] = "warning";
inline constexpr char kDriver[] = "driver";
inline constexpr char kDataService[] = "data-service";
inline constexpr char kFlowEngine[] = "flow-engine";
inline constexpr char kReport[] = "report";

inline constexpr char kRegistryNamespace[] = "/microservices";
inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr char kDefaultProject[] = "default";

// Access token as the token calls return it.
struct AccessToken {
  std::string tokenType;
  int64_t expiresAt = 0;  // Unix seconds
  std::string accessToken;
};

struct ClientOptions {
  // Registry prefix the siblings are found under.
  std::string registry_namespace = kRegistryNamespace;
  // Current Unix time in seconds; replaceable to test expiry.
  std::function<int64_t()> now;
};

using Cleanup = std::function<void()>;

class Client {
 public:
  // Builds the connections of the eight siblings in the order spm, core,
  // flow, warning, driver, data-service, flow-engine, report. A failure of
  // any but flow-engine is returned at once. The cleanup closes the
  // connections in the same order.
  static service::Result<std::pair<std::shared_ptr<Client>, Cleanup>> New(
      std::shared_ptr<service::etcd::Client> etcd, const service::config::APIConfig& cfg,
      ClientOptions options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The deadline of every call: `Timeout` seconds, 120 when 0.
  std::chrono::seconds Timeout() const { return timeout_; }

  // The access token, fetched when none is held or the held one has reached
  // its `expiresAt`. One fetch at a time; a failed fetch keeps the held one.
  service::Result<std::string> Token(const CallContext& ctx);

  // The connection of a sibling, made again (under its lock) when there is
  // none. Fails with "客户端是空" when it cannot be made.
  service::Result<std::shared_ptr<Connection>> Conn(std::string_view service);
  // A new connection to `service` with this client's registry and filter.
  service::Result<std::shared_ptr<Connection>> Dial(const std::string& service) const;

  // One unary call of `method` on `service` with the call metadata (outgoing
  // metadata of `ctx`, "x-request-project" = `project` when given, the access
  // token unless the call carries one) and the call deadline. Transport
  // failures read "请求错误, %s"; a missing connection "获取客户端错误,%s".
  service::Status Invoke(const CallContext& ctx, std::string_view service, const char* method,
                         const std::optional<std::string>& project,
                         const google::protobuf::Message& request,
                         google::protobuf::Message* response);

  // Invoke with the envelope answer checked: `status` false gives an error
  // whose text is `info` and whose cause reads "响应不成功, <detail>". The
  // JSON "result" is decoded into `out` when given. Returns the raw result
  // bytes; `count` receives the answer's count when given.
  service::Result<std::string> Call(const CallContext& ctx, std::string_view service,
                                    const char* method, const std::string& project,
                                    const google::protobuf::Message& request, nlohmann::json* out,
                                    int64_t* count = nullptr);

  // ---- calls of the core and flow-engine services ----
  // Get-style calls return the raw "result" bytes; `out` may be null.
  service::Result<std::string> GetTableSchema(const CallContext& ctx, const std::string& project,
                                              const std::string& id, nlohmann::json* out);
  service::Status QueryTableSchemaDeviceByDriverAndGroup(const CallContext& ctx,
                                                         const std::string& project,
                                                         const std::string& driver,
                                                         const std::string& group,
                                                         nlohmann::json* out);
  // The same call answering the result's text as it came, for readers that
  // decode it themselves (a large group's answer is read without a tree).
  // The same errors, except that the text is not checked to be JSON.
  service::Result<std::string> QueryTableSchemaDeviceByDriverAndGroupText(
      const CallContext& ctx, const std::string& project, const std::string& driver,
      const std::string& group);
  service::Result<std::string> GetTableData(const CallContext& ctx, const std::string& project,
                                            const std::string& table, const std::string& id,
                                            nlohmann::json* out);
  // Query calls return the answer's count.
  service::Result<int64_t> QueryTableData(const CallContext& ctx, const std::string& project,
                                          const std::string& table, const nlohmann::json& query,
                                          nlohmann::json* out);
  service::Result<int64_t> QueryTableDataByTableId(const CallContext& ctx,
                                                   const std::string& project,
                                                   const std::string& table_id,
                                                   const nlohmann::json& query,
                                                   nlohmann::json* out);
  // A null `data` is "no data".
  service::Status UpdateTableData(const CallContext& ctx, const std::string& project,
                                  const std::string& table, const std::string& id,
                                  const nlohmann::json& data, nlohmann::json* out);
  service::Result<std::string> GetUser(const CallContext& ctx, const std::string& project,
                                       const std::string& id, nlohmann::json* out);
  service::Result<int64_t> QueryUser(const CallContext& ctx, const std::string& project,
                                     const nlohmann::json& query, nlohmann::json* out);
  // A null `log` is "no record".
  service::Status CreateLog(const CallContext& ctx, const std::string& project,
                            const nlohmann::json& log, nlohmann::json* out);
  // ---- calls of a driver management service ("driver") ----
  // Runs a batch command (`config`: a batch-command record) on behalf of the
  // user whose token `ctx` carries; returns the batch id.
  service::Result<std::string> BatchCommand(const CallContext& ctx, const std::string& project,
                                            const nlohmann::json& config);
  // Runs one command (`command`: a command record); returns its outcome.
  service::Result<nlohmann::json> ChangeCommand(const CallContext& ctx, const std::string& project,
                                                const nlohmann::json& command);

  // Sends `project` unchanged in "x-request-project".
  service::Result<engine::RunResponse> Run(const CallContext& ctx, const std::string& project,
                                           const std::string& config, const std::string& element,
                                           const nlohmann::json& variables);

 private:
  struct Sibling {
    std::string name;
    std::mutex mu;
    std::shared_ptr<Connection> conn;
  };

  Client(std::shared_ptr<service::etcd::Client> etcd, service::config::APIConfig cfg,
         ClientOptions options);
  Sibling* Find(std::string_view service);
  service::Result<AccessToken> FetchToken(const CallContext& ctx);
  void CloseAll();

  const std::shared_ptr<service::etcd::Client> etcd_;
  const service::config::APIConfig cfg_;
  const ClientOptions options_;
  const std::chrono::seconds timeout_;
  std::vector<std::unique_ptr<Sibling>> siblings_;

  std::mutex token_mu_;
  std::optional<AccessToken> token_;
};

// NewClient: the client over `etcd` with `cfg` and its cleanup.
inline service::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewClient(
    std::shared_ptr<service::etcd::Client> etcd, const service::config::APIConfig& cfg,
    ClientOptions options = {}) {
  return Client::New(std::move(etcd), cfg, std::move(options));
}

}  // namespace apiclient
