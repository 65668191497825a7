#pragma once

// Exchanges relayed between the hubs of a cluster. A hub that must reach a
// driver whose session another hub holds sends the exchange to that hub's
// relay service, which runs it on its own sessions and answers the driver's
// reply or the error exactly as a local exchange would have. Relay calls
// carry a credential derived from a secret the hubs share and drivers never
// see; a call without it is refused before anything reaches a driver.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "internal/bll/hub.h"
#include "internal/cluster/relay.grpc.pb.h"
#include "internal/model/registry.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/workpool/workpool.h"

namespace internal::cluster {

// The metadata key of the credential.
inline constexpr char kRelayCredentialKey[] = "x-relay-credential";
inline constexpr char kMsgRelayRefused[] = "relay credential missing or wrong";

// The credential every relay call carries: HMAC-SHA256 of a fixed label
// under the shared secret, in hex; the secret itself never travels.
std::string RelayCredential(std::string_view secret);

// The service error as it travels between hubs, and back.
driverhub::relay::Error EncodeError(const service::ResponseError& err);
service::ResponseError DecodeError(const driverhub::relay::Error& err);

// Serves relay calls on this hub's sessions. Each exchange runs on the worker
// pool (it waits for a driver), with the caller's deadline, and ends early
// when the calling hub cancels.
class RelayServer final : public driverhub::relay::Relay::CallbackService {
 public:
  // `timeout` bounds a call whose caller sent no deadline (0: the hub's own
  // reply timeout applies).
  RelayServer(std::shared_ptr<bll::Hub> hub, std::shared_ptr<service::WorkerPool> workers,
              std::string_view secret, std::chrono::seconds timeout);

  ::grpc::ServerUnaryReactor* Exchange(::grpc::CallbackServerContext* context,
                                       const driverhub::relay::ExchangeRequest* request,
                                       driverhub::relay::ExchangeReply* reply) override;

 private:
  bool Admitted(const ::grpc::CallbackServerContext& context) const;

  std::shared_ptr<bll::Hub> hub_;
  std::shared_ptr<service::WorkerPool> workers_;
  const std::string credential_;
  const std::chrono::seconds timeout_;
};

// Sends exchanges to other hubs' relay services. One channel per hub
// address, kept for later calls. Thread-safe.
class RelayClient {
 public:
  // A call whose context has no deadline ends after `timeout` (the holding
  // hub bounds its own wait the same way; this bounds a hub that hangs).
  RelayClient(std::string_view secret, std::chrono::milliseconds timeout);

  // The raw result bytes of the exchange at the hub at `address`, or its
  // error. A hub that cannot be reached answers as a driver that is not
  // connected (code 130010012), which is what it has become for the caller.
  service::Result<std::string> Exchange(const service::Context& ctx, const std::string& address,
                                        const driverhub::relay::ExchangeRequest& request);

  // The hub's exchanges, at another hub; same results and errors.
  service::Result<std::string> GrpcSchema(const service::Context& ctx, const std::string& address,
                                          const std::string& project_id,
                                          const std::string& driver_id);
  service::Status GrpcStart(const service::Context& ctx, const std::string& address,
                            const std::string& service_id, std::string config);
  service::Result<nlohmann::json> GrpcRun(const service::Context& ctx, const std::string& address,
                                          const std::string& service_id,
                                          const std::string& table_id, const std::string& id,
                                          const std::string& serial_no, std::string command);
  service::Result<nlohmann::json> GrpcWriteTag(const service::Context& ctx,
                                               const std::string& address,
                                               const std::string& service_id,
                                               const std::string& table_id, const std::string& id,
                                               const std::string& serial_no, std::string command);
  service::Result<nlohmann::json> GrpcBatchRun(const service::Context& ctx,
                                               const std::string& address,
                                               const std::string& service_id,
                                               const std::string& table_id,
                                               std::vector<std::string> ids,
                                               const std::string& serial_no, std::string command);
  service::Result<nlohmann::json> GrpcDebug(const service::Context& ctx, const std::string& address,
                                            const std::string& service_id, std::string data);
  // The errors queued at that hub for the driver's heartbeat, handed out
  // there; its error when it holds no session of `service_id`.
  service::Result<std::vector<model::ErrorReport>> Heartbeat(const service::Context& ctx,
                                                             const std::string& address,
                                                             const std::string& service_id);

 private:
  // One relay call: the holding hub's reply, or its error (or the call's).
  service::Status Call(const service::Context& ctx, const std::string& address,
                       const driverhub::relay::ExchangeRequest& request,
                       driverhub::relay::ExchangeReply* reply);
  std::shared_ptr<driverhub::relay::Relay::Stub> StubFor(const std::string& address);
  service::Result<nlohmann::json> JsonExchange(const service::Context& ctx,
                                               const std::string& address,
                                               const driverhub::relay::ExchangeRequest& request);

  const std::string credential_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<driverhub::relay::Relay::Stub>> stubs_;
};

}  // namespace internal::cluster
