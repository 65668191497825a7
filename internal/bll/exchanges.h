#pragma once

// What the configuration pusher and the command service need of the hub: the
// exchanges that carry their requests to a driver, and the view of who is
// connected. The hub in this process implements it; nothing else needs to
// know where a driver's session lives.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/context/context.h"
#include "service/errors/result.h"

namespace internal::bll {

class DriverExchanges {
 public:
  virtual ~DriverExchanges() = default;

  // Each sends one request on the driver's stream of its kind and waits for
  // the reply; see Hub for the codes of each failure.
  virtual service::Status GrpcStart(const service::Context& ctx, const std::string& service_id,
                                    std::string config) = 0;
  virtual service::Result<nlohmann::json> GrpcRun(
      const service::Context& ctx, const std::string& service_id, const std::string& table_id,
      const std::string& id, const std::string& serial_no, std::string command) = 0;
  virtual service::Result<nlohmann::json> GrpcWriteTag(
      const service::Context& ctx, const std::string& service_id, const std::string& table_id,
      const std::string& id, const std::string& serial_no, std::string command) = 0;
  virtual service::Result<nlohmann::json> GrpcBatchRun(
      const service::Context& ctx, const std::string& service_id, const std::string& table_id,
      std::vector<std::string> ids, const std::string& serial_no, std::string command) = 0;

  // Refuses, as if it were not connected, a driver whose session names
  // another project than `project_id`; one not connected passes (its
  // exchange fails as usual).
  virtual service::Status InProject(const std::string& project_id,
                                    const std::string& service_id) const = 0;
  // Whether `service_id` is connected for `project_id` right now. One
  // lookup: a reload asks it of each instance of its group only.
  virtual bool IsConnected(const std::string& project_id, const std::string& service_id) const = 0;
  // Queues a Start error for the next heartbeat of every connected service
  // of `driver_type` in `project_id`.
  virtual void QueueStartError(const std::string& project_id, const std::string& driver_type,
                               const std::string& text) = 0;
};

}  // namespace internal::bll
