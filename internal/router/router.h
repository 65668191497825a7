#pragma once

#include <memory>
#include <string>

#include "internal/api/driver_handler.h"
#include "internal/api/operation_handler.h"
#include "internal/bll/record_bll.h"
#include "internal/entity/schemas.h"
#include "internal/grpc/provider.h"
#include "service/errors/result.h"
#include "service/server/grpc_server.h"
#include "service/server/http_engine.h"

namespace internal::router {

// The HTTP route set of the service.
class IRouter {
 public:
  virtual ~IRouter() = default;
  // Common path prefix of the service's routes.
  virtual std::string Prefixes() const = 0;
  virtual service::Status Register(service::server::HttpEngine& engine) = 0;
};

// The gRPC registration of the service.
class GrpcIRouter {
 public:
  virtual ~GrpcIRouter() = default;
  virtual service::Status Register(service::server::GrpcServer& server) = 0;
};

// The handler groups of the route set; each may be left out (not routed).
struct RouteHandlers {
  std::shared_ptr<api::DriverHandler> driver;
  std::shared_ptr<api::OperationHandler> operation;
  // The business objects of the stored-record groups.
  std::shared_ptr<bll::RecordBll<entity::DriverInstanceSchema>> instances;
  std::shared_ptr<bll::RecordBll<entity::DriverInstructSchema>> instruct;
  std::shared_ptr<bll::RecordBll<entity::DriverInstructLogSchema>> instruct_log;
  std::shared_ptr<bll::RecordBll<entity::DriverEventSchema>> event;
};

// The service's HTTP routes under "/driver", and their interactive
// description under "/driver/swagger/" when `swagger` is true.
class Router : public IRouter {
 public:
  explicit Router(std::shared_ptr<api::DriverHandler> driver = nullptr, bool swagger = false)
      : swagger_(swagger) {
    handlers_.driver = std::move(driver);
  }
  Router(RouteHandlers handlers, bool swagger)
      : handlers_(std::move(handlers)), swagger_(swagger) {}
  std::string Prefixes() const override { return "/driver"; }
  service::Status Register(service::server::HttpEngine& engine) override;

 private:
  RouteHandlers handlers_;
  bool swagger_;
};

// Registers the service's gRPC services: driver.DriverService, served by
// `provider` (nothing when empty).
class GrpcRouter : public GrpcIRouter {
 public:
  explicit GrpcRouter(std::shared_ptr<grpc::DriverProvider> provider = nullptr,
                      std::shared_ptr<::grpc::Service> relay = nullptr)
      : provider_(std::move(provider)), relay_(std::move(relay)) {}
  service::Status Register(service::server::GrpcServer& server) override;

 private:
  std::shared_ptr<grpc::DriverProvider> provider_;
  // The hub-to-hub relay, when the hub runs in a cluster.
  std::shared_ptr<::grpc::Service> relay_;
};

}  // namespace internal::router
