#pragma once

#include <memory>
#include <vector>

#include "internal/bll/driver.h"
#include "internal/swagger/swagger.h"
#include "service/server/http_engine.h"

namespace internal::api {

// HTTP handlers of the driver operations that run over the connected
// drivers: the configuration reload of an instance group, the running-driver
// list, a driver's schema and the debug relay.
class DriverHandler {
 public:
  explicit DriverHandler(std::shared_ptr<bll::Driver> driver) : driver_(std::move(driver)) {}

  void Register(service::server::HttpEngine& engine);
  // Descriptions of the routes Register adds, for the API description.
  static std::vector<swagger::Operation> Describe();

 private:
  std::shared_ptr<bll::Driver> driver_;
};

}  // namespace internal::api
