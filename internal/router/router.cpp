#include "internal/router/router.h"

#include "internal/api/record_group.h"

namespace internal::router {

namespace {

// Routes one record group and adds its description.
template <class Schema>
void AddGroup(service::server::HttpEngine& engine, std::vector<swagger::Operation>& described,
              const api::RecordGroupOptions& options, std::shared_ptr<bll::RecordBll<Schema>> bll,
              const std::string& record, const std::string& title) {
  if (!bll) return;
  api::RegisterRecordGroup<Schema>(engine, options, std::move(bll));
  auto ops = api::DescribeRecordGroup(options, record, title);
  described.insert(described.end(), ops.begin(), ops.end());
}

}  // namespace

service::Status Router::Register(service::server::HttpEngine& engine) {
  std::vector<swagger::Operation> described;
  if (driver_) {
    driver_->Register(engine);
    described = api::DriverHandler::Describe();
  }
  AddGroup(engine, described, {"/driver/instruct", 130040006}, records_.instruct,
           "DriverInstructSchema", "指令");
  AddGroup(engine, described, {"/driver/instructLog", 130050006}, records_.instruct_log,
           "DriverInstructLogSchema", "指令日志");
  AddGroup(engine, described, {"/driver/event", 130020006}, records_.event, "DriverEventSchema",
           "驱动事件");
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
