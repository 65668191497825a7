#pragma once

// Where an exchange with a driver that this hub does not hold goes: to the
// relay of the hub that the cluster view names for it. While the view is
// stale (etcd cannot be reached) such an exchange fails at once instead of
// following what may be old news; this hub's own sessions keep working.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/bll/hub.h"
#include "internal/cluster/directory.h"
#include "internal/cluster/relay.h"

namespace internal::cluster {

// The view is stale: what another hub holds cannot be told.
inline constexpr int kCodeClusterViewStale = 130010038;
inline constexpr char kMsgClusterViewStale[] =
    "the cluster view is stale because etcd is unreachable; drivers held by other hubs cannot "
    "be reached until it is back";

service::ResponseError ClusterViewStale();

// The relay address of the hub holding `session` when another, live hub
// holds it (a hub whose announcement is gone has gone itself, its sessions
// with it); nullopt otherwise.
std::optional<std::string> RelayAddressOf(const Directory& directory,
                                          const std::optional<SessionRecord>& session);

// Where an exchange goes that this hub's sessions cannot serve: the relay
// address, nullopt for this hub's own answer (no other hub holds the driver),
// or the stale view's error.
service::Result<std::optional<std::string>> RouteElsewhere(
    const Directory& directory, const std::optional<SessionRecord>& session);

// Schema, debug and heartbeat for the hub, at the hub that holds the driver.
// Holds the view and the relay client, never the hub.
class RemoteHubs final : public bll::RemoteExchanges {
 public:
  // A heartbeat is answered on the driver's call: its relay is bounded by
  // `heartbeat_timeout`.
  RemoteHubs(std::shared_ptr<Directory> directory, std::shared_ptr<RelayClient> relay,
             std::chrono::milliseconds heartbeat_timeout);

  std::optional<service::Result<std::string>> Schema(const service::Context& ctx,
                                                     const std::string& project_id,
                                                     const std::string& driver_id) override;
  std::optional<service::Result<nlohmann::json>> Debug(const service::Context& ctx,
                                                       const std::string& service_id,
                                                       const std::string& data) override;
  std::optional<service::Result<std::vector<model::ErrorReport>>> Heartbeat(
      const std::string& service_id) override;
  std::optional<std::string> ProjectOf(const std::string& service_id) const override;

 private:
  const std::shared_ptr<Directory> directory_;
  const std::shared_ptr<RelayClient> relay_;
  const std::chrono::milliseconds heartbeat_timeout_;
};

}  // namespace internal::cluster
