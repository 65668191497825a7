/*
 * Decides for each driver exchange whether it runs on this hub's own sessions or is relayed to the
 * hub that holds the driver. The Grpc calls first ask Elsewhere, which gives an error, a relay
 * address or nothing, and then fail, relay or run locally. The project and connection checks are
 * answered from the local hub or the directory's view without a relay call. Nothing is cached
 * here, so a driver that moves is routed by the view as it stands at the next call.
 */
#include "internal/cluster/exchanges.h"

#include <utility>

#include "internal/cluster/remote_exchanges.h"

namespace internal::cluster {

ClusterExchanges::ClusterExchanges(std::shared_ptr<bll::Hub> local,
                                   std::shared_ptr<Directory> directory,
                                   std::shared_ptr<RelayClient> relay)
    : local_(std::move(local)), directory_(std::move(directory)), relay_(std::move(relay)) {}

// The local hub is asked first, so a stale view cannot fail or divert an exchange with a driver
// connected right here. An empty optional means "run it locally".
service::Result<std::optional<std::string>> ClusterExchanges::Elsewhere(
    const std::string& service_id) const {
  if (local_->Holds(service_id)) return std::optional<std::string>();
  return RouteElsewhere(*directory_, directory_->Find(service_id));
}

service::Status ClusterExchanges::GrpcStart(const service::Context& ctx,
                                            const std::string& service_id, std::string config) {
  auto at = Elsewhere(service_id);
  if (!at.ok()) return std::move(at).error();
  // The first dereference opens the Result, the second the optional address. The config is moved
  // in one branch only, as each branch returns.
  if (*at) return relay_->GrpcStart(ctx, **at, service_id, std::move(config));
  return local_->GrpcStart(ctx, service_id, std::move(config));
}

service::Result<nlohmann::json> ClusterExchanges::GrpcRun(
    const service::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::string& id, const std::string& serial_no, std::string command) {
  auto at = Elsewhere(service_id);
  if (!at.ok()) return std::move(at).error();
  if (*at) {
    return relay_->GrpcRun(ctx, **at, service_id, table_id, id, serial_no, std::move(command));
  }
  return local_->GrpcRun(ctx, service_id, table_id, id, serial_no, std::move(command));
}

service::Result<nlohmann::json> ClusterExchanges::GrpcWriteTag(
    const service::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::string& id, const std::string& serial_no, std::string command) {
  auto at = Elsewhere(service_id);
  if (!at.ok()) return std::move(at).error();
  if (*at) {
    return relay_->GrpcWriteTag(ctx, **at, service_id, table_id, id, serial_no, std::move(command));
  }
  return local_->GrpcWriteTag(ctx, service_id, table_id, id, serial_no, std::move(command));
}

service::Result<nlohmann::json> ClusterExchanges::GrpcBatchRun(
    const service::Context& ctx, const std::string& service_id, const std::string& table_id,
    std::vector<std::string> ids, const std::string& serial_no, std::string command) {
  auto at = Elsewhere(service_id);
  if (!at.ok()) return std::move(at).error();
  if (*at) {
    return relay_->GrpcBatchRun(ctx, **at, service_id, table_id, std::move(ids), serial_no,
                                std::move(command));
  }
  return local_->GrpcBatchRun(ctx, service_id, table_id, std::move(ids), serial_no,
                              std::move(command));
}

service::Status ClusterExchanges::InProject(const std::string& project_id,
                                            const std::string& service_id) const {
  if (local_->Holds(service_id)) return local_->InProject(project_id, service_id);
  // A session the view does not know passes this check; the exchange that follows then reports it
  // as not connected.
  auto session = directory_->Find(service_id);
  if (session && session->project_id != project_id) {
    // Another project's driver is not connected as far as this one knows.
    return service::New400Response(model::kCodeServiceNotFound, model::kMsgServiceNotFound);
  }
  return service::Ok();
}

bool ClusterExchanges::IsConnected(const std::string& project_id,
                                   const std::string& service_id) const {
  if (local_->Holds(service_id)) return local_->IsConnected(project_id, service_id);
  // Then the drivers other hubs hold, so a reload spreads a group over the
  // whole cluster; a session of a hub that is gone is left out.
  auto session = directory_->Find(service_id);
  // Unlike InProject, an unknown session counts as a no here, and so does one whose hub has no
  // relay address in the view.
  return session && session->project_id == project_id &&
         RelayAddressOf(*directory_, session).has_value();
}

void ClusterExchanges::QueueStartError(const std::string& project_id,
                                       const std::string& driver_type, const std::string& text) {
  // Start errors stay in this hub's queue and are not relayed, even when another hub holds the
  // driver.
  local_->QueueStartError(project_id, driver_type, text);
}

}  // namespace internal::cluster
