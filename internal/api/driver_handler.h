#pragma once

#include <memory>

#include "internal/bll/driver.h"
#include "service/server/http_engine.h"

namespace internal::api {

// HTTP handlers of the driver operations that run over the connected
// drivers: the running-driver list, a driver's schema and the debug relay.
class DriverHandler {
 public:
  explicit DriverHandler(std::shared_ptr<bll::Driver> driver) : driver_(std::move(driver)) {}

  void Register(service::server::HttpEngine& engine);

 private:
  std::shared_ptr<bll::Driver> driver_;
};

}  // namespace internal::api
