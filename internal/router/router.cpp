#include "internal/router/router.h"

namespace internal::router {

service::Status Router::Register(service::server::HttpEngine& engine) {
  if (driver_) driver_->Register(engine);
  return service::Ok();
}

service::Status GrpcRouter::Register(service::server::GrpcServer& server) {
  if (provider_) server.RegisterService(provider_.get());
  return service::Ok();
}

}  // namespace internal::router
