#pragma once

// The exchanges of a hub in a cluster: a driver whose session this hub holds
// is reached on its own streams; one that another hub holds, through that
// hub's relay. A driver held nowhere gets the local answer (not connected);
// one this hub does not hold fails at once while the cluster view is stale.
// Reloads see this hub's drivers only, until routes are shared between hubs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/bll/exchanges.h"
#include "internal/bll/hub.h"
#include "internal/cluster/directory.h"
#include "internal/cluster/relay.h"

namespace internal::cluster {

class ClusterExchanges final : public bll::DriverExchanges {
 public:
  ClusterExchanges(std::shared_ptr<bll::Hub> local, std::shared_ptr<Directory> directory,
                   std::shared_ptr<RelayClient> relay);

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

  service::Status InProject(const std::string& project_id,
                            const std::string& service_id) const override;
  bool IsConnected(const std::string& project_id, const std::string& service_id) const override;
  void QueueStartError(const std::string& project_id, const std::string& driver_type,
                       const std::string& text) override;

 private:
  // The relay address of the hub holding `service_id`, when another hub
  // holds it; the stale view's error when that cannot be told.
  service::Result<std::optional<std::string>> Elsewhere(const std::string& service_id) const;

  const std::shared_ptr<bll::Hub> local_;
  const std::shared_ptr<Directory> directory_;
  const std::shared_ptr<RelayClient> relay_;
};

}  // namespace internal::cluster
