#pragma once

#include <memory>
#include <vector>

#include "internal/bll/operation.h"
#include "internal/swagger/swagger.h"
#include "service/server/http_engine.h"

namespace internal::api {

// HTTP handlers of the driver catalogue and package installation, relayed to
// the platform's operation service.
class OperationHandler {
 public:
  explicit OperationHandler(std::shared_ptr<bll::Operation> operation)
      : operation_(std::move(operation)) {}

  void Register(service::server::HttpEngine& engine);
  static std::vector<swagger::Operation> Describe();

 private:
  std::shared_ptr<bll::Operation> operation_;
};

}  // namespace internal::api
