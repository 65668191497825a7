/*
 * Decides whether an exchange for a driver must go to another hub, and sends it there. A lookup in
 * the directory gives the driver's session record, RouteElsewhere turns it into an error, an
 * address or nullopt, and the relay client makes the call. Nullopt tells the hub to give its own
 * answer. The routing keeps no state of its own; it reads the directory afresh for each exchange.
 */
#include "internal/cluster/remote_exchanges.h"

#include <utility>

namespace internal::cluster {

service::ResponseError ClusterViewStale() {
  return service::NewResponse(503, kCodeClusterViewStale, nlohmann::json::object(), "%s",
                              kMsgClusterViewStale);
}

std::optional<std::string> RelayAddressOf(const Directory& directory,
                                          const std::optional<SessionRecord>& session) {
  // A session on this hub needs no relay; returning its own address would make the hub call
  // itself.
  if (!session || session->hub_id == directory.HubId()) return std::nullopt;
  auto hub = directory.Hub(session->hub_id);
  if (!hub || hub->relay_address.empty()) return std::nullopt;
  return hub->relay_address;
}

// Staleness is tested before the record, so even a session of this hub yields the error then.
// Callers must try their own sessions first.
service::Result<std::optional<std::string>> RouteElsewhere(
    const Directory& directory, const std::optional<SessionRecord>& session) {
  // Whether another hub holds the driver now, or took it since, cannot be
  // told; a driver held nowhere is refused alike.
  if (directory.Stale()) return ClusterViewStale();
  return RelayAddressOf(directory, session);
}

RemoteHubs::RemoteHubs(std::shared_ptr<Directory> directory, std::shared_ptr<RelayClient> relay,
                       std::chrono::milliseconds heartbeat_timeout)
    : directory_(std::move(directory)),
      relay_(std::move(relay)),
      heartbeat_timeout_(heartbeat_timeout) {}

std::optional<service::Result<std::string>> RemoteHubs::Schema(const service::Context& ctx,
                                                               const std::string& project_id,
                                                               const std::string& driver_id) {
  auto at = RouteElsewhere(*directory_, directory_->FindDriver(project_id, driver_id));
  if (!at.ok()) return service::Result<std::string>(std::move(at).error());
  // `at` nests an optional in a result: `*at` is the optional and `**at` the address.
  if (!at->has_value()) return std::nullopt;
  return relay_->GrpcSchema(ctx, **at, project_id, driver_id);
}

std::optional<service::Result<nlohmann::json>> RemoteHubs::Debug(const service::Context& ctx,
                                                                 const std::string& service_id,
                                                                 const std::string& data) {
  auto at = RouteElsewhere(*directory_, directory_->Find(service_id));
  if (!at.ok()) return service::Result<nlohmann::json>(std::move(at).error());
  if (!at->has_value()) return std::nullopt;
  return relay_->GrpcDebug(ctx, **at, service_id, data);
}

std::optional<service::Result<std::vector<model::ErrorReport>>> RemoteHubs::Heartbeat(
    const std::string& service_id) {
  auto at = RouteElsewhere(*directory_, directory_->Find(service_id));
  if (!at.ok()) return service::Result<std::vector<model::ErrorReport>>(std::move(at).error());
  if (!at->has_value()) return std::nullopt;
  // The interface passes no caller's context for a heartbeat, so the time limit is set here.
  return relay_->Heartbeat(service::Context::Background().WithTimeout(heartbeat_timeout_), **at,
                           service_id);
}

// Goes by the session record alone and sends nothing, so it needs neither a fresh view nor a relay
// address.
std::optional<std::string> RemoteHubs::ProjectOf(const std::string& service_id) const {
  auto session = directory_->Find(service_id);
  if (!session || session->hub_id == directory_->HubId()) return std::nullopt;
  return session->project_id;
}

}  // namespace internal::cluster
