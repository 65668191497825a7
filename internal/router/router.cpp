#include "internal/router/router.h"

namespace internal::router {

service::Status Router::Register(service::server::HttpEngine& engine) {
  std::vector<swagger::Operation> described;
  if (driver_) {
    driver_->Register(engine);
    described = api::DriverHandler::Describe();
  }
  if (swagger_) swagger::Mount(engine, std::move(described));
  return service::Ok();
}

service::Status GrpcRouter::Register(service::server::GrpcServer& server) {
  if (provider_) {
    server.RegisterService(provider_.get());
    server.OnStop([provider = provider_] { provider->EndStreams(); });
  }
  return service::Ok();
}

}  // namespace internal::router
