#pragma once

// The hub: the registry of connected drivers (one session per driver with up
// to six streams), the heartbeat error queue, and the request/reply exchanges
// on those streams. Thread-safe; every exchange blocks only its caller.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bll/exchanges.h"
#include "internal/bll/ports.h"
#include "internal/model/registry.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/metrics/metrics.h"

namespace internal::bll {

inline constexpr int kCodeSchemaOrDebugFailed = 130010013;
inline constexpr int kCodeStreamNotOpen = 130010026;
inline constexpr int kCodeSendFailed = 130010027;
inline constexpr int kCodeReplyTimeout = 130010028;
inline constexpr int kCodeReplyUndecodable = 130010029;
inline constexpr int kCodeDriverFailed = 130010030;

inline constexpr size_t kDefaultMaxWaits = 4096;

// Why a stream left its session, as the stream metrics tell them apart.
enum class StreamEndReason : int {
  kClosed = 0,  // the driver ended its side
  kCancelled,   // the driver's call was cancelled or its connection dropped
  kError,       // the driver sent what could not be read
  kReplaced,    // a newer stream of the same kind had taken its place
  kStopping,    // the service is stopping
};
inline constexpr int kStreamEndReasons = 5;

// Told when a driver's session begins and when it ends on this hub (after
// the registry changed); runs on the stream's thread, so it must not wait.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void Opened(const model::MetaData& meta) = 0;
  virtual void Closed(const model::MetaData& meta) = 0;
};

// The drivers other hubs of a cluster hold, as this hub knows them.
class RemoteSessions {
 public:
  virtual ~RemoteSessions() = default;
  virtual std::vector<model::RunningDriver> RemoteDrivers(const std::string& project_id) const = 0;
};

// Exchanges with drivers whose session another hub of a cluster holds. Each
// answers nullopt when no other hub holds the driver: the hub's own answer
// (not connected) stands. The hub asks only after its own sessions.
class RemoteExchanges {
 public:
  virtual ~RemoteExchanges() = default;
  virtual std::optional<service::Result<std::string>> Schema(const service::Context& ctx,
                                                             const std::string& project_id,
                                                             const std::string& driver_id) = 0;
  virtual std::optional<service::Result<nlohmann::json>> Debug(const service::Context& ctx,
                                                               const std::string& service_id,
                                                               const std::string& data) = 0;
  // The errors queued for the driver's next heartbeat on the holding hub,
  // handed out (and forgotten) there.
  virtual std::optional<service::Result<std::vector<model::ErrorReport>>> Heartbeat(
      const std::string& service_id) = 0;
  // The project of the session, when another hub holds it.
  virtual std::optional<std::string> ProjectOf(const std::string& service_id) const = 0;
};

struct HubOptions {
  // How long an exchange whose context has no deadline waits for its reply;
  // zero means 60 s.
  std::chrono::milliseconds reply_timeout{0};
  // Exchanges that may wait for a reply at once; later ones are refused with
  // 429 until one ends. Zero means kDefaultMaxWaits.
  size_t max_waits = 0;
  // Sessions, streams and exchanges are counted into it; none without it.
  std::shared_ptr<service::metrics::Registry> metrics;
  // Told of every session that begins or ends; none without it.
  std::shared_ptr<SessionListener> sessions;
  // Drivers held by other hubs, listed after this hub's own; none without it.
  std::shared_ptr<RemoteSessions> remote;
  // Schema, debug and heartbeat of drivers held by other hubs; without it
  // only this hub's sessions answer.
  std::shared_ptr<RemoteExchanges> remote_exchanges;
};

class Hub : public DriverExchanges {
 public:
  Hub(HubOptions options, std::shared_ptr<InstanceLookup> instances);
  ~Hub() override;

  // Each exchange sends one request on the driver's stream of its kind and
  // waits for the reply with the same request identifier. A wait ends with
  // code 130010028 when `ctx` ends, when the stream or session that should
  // carry the reply goes away, or after the reply timeout for a context
  // without deadline.
  service::Result<std::string> GrpcSchema(const service::Context& ctx,
                                          const std::string& project_id,
                                          const std::string& driver_id);
  service::Status GrpcStart(const service::Context& ctx, const std::string& service_id,
                            std::string config) override;
  service::Result<nlohmann::json> GrpcRun(const service::Context& ctx,
                                          const std::string& service_id,
                                          const std::string& table_id, const std::string& id,
                                          const std::string& serial_no,
                                          std::string command) override;
  service::Result<nlohmann::json> GrpcWriteTag(const service::Context& ctx,
                                               const std::string& service_id,
                                               const std::string& table_id, const std::string& id,
                                               const std::string& serial_no,
                                               std::string command) override;
  service::Result<nlohmann::json> GrpcBatchRun(
      const service::Context& ctx, const std::string& service_id, const std::string& table_id,
      std::vector<std::string> ids, const std::string& serial_no, std::string command) override;
  service::Result<nlohmann::json> GrpcDebug(const service::Context& ctx,
                                            const std::string& service_id, std::string data);

  // The same exchanges on this hub's own sessions only, whatever other hubs
  // hold: what a hub serves for another one.
  service::Result<std::string> LocalSchema(const service::Context& ctx,
                                           const std::string& project_id,
                                           const std::string& driver_id);
  service::Result<nlohmann::json> LocalDebug(const service::Context& ctx,
                                             const std::string& service_id, std::string data);

  // GrpcSchema with its failure wrapped under code 130010013.
  service::Result<std::string> Schema(const service::Context& ctx, const std::string& project_id,
                                      const std::string& driver_id);
  // Debug request to the first enabled non-node instance of the group.
  service::Result<nlohmann::json> Debug(const service::Context& ctx, const std::string& project_id,
                                        const std::string& group_id, std::string data);
  std::vector<model::RunningDriver> FindDrivers(const std::string& project_id) const;

  service::Status InProject(const std::string& project_id,
                            const std::string& service_id) const override;
  bool IsConnected(const std::string& project_id, const std::string& service_id) const override;
  void QueueStartError(const std::string& project_id, const std::string& driver_type,
                       const std::string& text) override;

  // ---- the connection side, used by the stream endpoints ----

  // Registers a driver's stream endpoint of `kind` in its session (made when
  // the driver has none); the session's table of that kind takes the replies.
  std::shared_ptr<model::Service> Connect(model::StreamKind kind, const model::MetaData& meta,
                                          std::shared_ptr<model::StreamEndpoint> endpoint);
  // A stream ended: removes the driver's whole session, unless a newer stream
  // of the same kind has replaced `endpoint` in it. True when removed.
  // `reason` is counted (as kReplaced when a newer stream had taken its place
  // and the service is not stopping).
  bool Disconnect(model::StreamKind kind, const model::MetaData& meta,
                  const model::StreamEndpoint* endpoint,
                  StreamEndReason reason = StreamEndReason::kClosed);
  // A heartbeat of `service_id`: the errors queued for it since the last
  // one, or the registry's error when it has no session. A heartbeat of a
  // session another hub holds is answered there.
  service::Result<std::vector<model::ErrorReport>> Heartbeat(const std::string& service_id);
  // Heartbeat on this hub's own sessions only.
  service::Result<std::vector<model::ErrorReport>> LocalHeartbeat(const std::string& service_id);
  // Takes the session of `service_id` away and ends its streams, so that the
  // driver sees them end (its newer session lives on another hub). False
  // when this hub held none.
  bool CloseSession(const std::string& service_id);
  // Queues an error for the next heartbeat of `service_id`.
  void QueueError(const std::string& service_id, model::ErrorReport error);
  // The instance record a driver's start stream serves.
  service::Result<InstanceRef> Instance(const service::Context& ctx, const std::string& project_id,
                                        const std::string& id);
  size_t Sessions() const { return service_->Size(); }
  // Whether this hub holds the session of `service_id` right now.
  bool Holds(const std::string& service_id) const {
    return service_->GetServiceById(service_id).ok();
  }
  // Exchanges waiting for a reply right now.
  size_t Waits() const { return waits_->load(std::memory_order_relaxed); }

  // The registry itself, for tests and benchmarks that look inside it.
  model::DriverService& RegistryForTesting() { return *service_; }

 private:
  enum class ErrorStyle { kCoded, kPlain };
  // How an exchange ended, as counted.
  enum class Outcome : int {
    kOk = 0,
    kError,         // the driver answered a failure, or a reply that does not decode
    kTimeout,       // no reply before the deadline
    kCancelled,     // the caller's context was cancelled
    kClosed,        // the stream or session went away during the wait
    kNotConnected,  // no session, or no stream of the kind
    kRefused,       // the bound of waiting exchanges was reached
    kSendFailed,    // the stream would not take the request
  };
  static constexpr int kOutcomes = 8;
  struct Metrics;
  void Count(model::StreamKind kind, Outcome outcome);

  service::Result<nlohmann::json> Exchange(const service::Context& ctx, model::Service& session,
                                           model::StreamKind kind, model::OutboundRequest req,
                                           ErrorStyle style);
  service::Result<nlohmann::json> ExchangeById(const service::Context& ctx,
                                               const std::string& service_id,
                                               model::StreamKind kind, model::OutboundRequest req);

  const std::chrono::milliseconds reply_timeout_;
  const size_t max_waits_;
  // Shared so that the metrics read at scrape time hold them only weakly.
  std::shared_ptr<std::atomic<size_t>> waits_;
  std::shared_ptr<InstanceLookup> instances_;
  std::shared_ptr<model::DriverService> service_;
  std::unique_ptr<Metrics> metrics_;  // null: not counted
  const std::shared_ptr<SessionListener> listener_;
  const std::shared_ptr<RemoteSessions> remote_;
  const std::shared_ptr<RemoteExchanges> remote_exchanges_;
  model::DriverError error_;
};

}  // namespace internal::bll
