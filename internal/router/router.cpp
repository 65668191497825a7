#include "internal/router/router.h"

#include "internal/api/record_group.h"

namespace internal::router {

service::Status Router::Register(service::server::HttpEngine& engine) {
  std::vector<swagger::Operation> described;
  auto describe = [&described](std::vector<swagger::Operation> ops) {
    for (auto& op : ops) described.push_back(std::move(op));
  };
  if (handlers_.driver) {
    handlers_.driver->Register(engine);
    describe(api::DriverHandler::Describe());
  }
  if (handlers_.operation) {
    handlers_.operation->Register(engine);
    describe(api::OperationHandler::Describe());
  }
  if (handlers_.instances) {
    // The creator is the requester; an unreadable "query" is 130030006.
    const api::RecordGroupOptions options{"/driver/driverInstance", 130030006, true};
    api::RegisterRecordGroup<entity::DriverInstanceSchema>(engine, options, handlers_.instances);
    describe(api::DescribeRecordGroup(options, "DriverInstanceSchema", "驱动实例"));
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
