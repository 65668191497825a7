/*
 * Binds the handler groups that are present to the HTTP engine and the gRPC services to the gRPC
 * server. HTTP registration walks the groups in turn, and each registered group adds its
 * operations to one list, which feeds the interactive description at the end. A null handler or
 * business object leaves out its routes together with their description, so the two stay in step.
 * Both Register methods answer Ok in every case.
 */
#include "internal/router/router.h"

#include "internal/api/record_group.h"

namespace internal::router {

namespace {

// Routes one record group and adds its description.
template <class Schema>
void AddGroup(service::server::HttpEngine& engine, std::vector<swagger::Operation>& described,
              const api::RecordGroupOptions& options, std::shared_ptr<bll::RecordBll<Schema>> bll,
              const std::string& record, const std::string& title) {
  // Returning before both calls keeps an absent group out of the description as well as out of the
  // routes.
  if (!bll) return;
  api::RegisterRecordGroup<Schema>(engine, options, std::move(bll));
  auto ops = api::DescribeRecordGroup(options, record, title);
  described.insert(described.end(), ops.begin(), ops.end());
}

}  // namespace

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
  // The creator of an instance is the requester; an unreadable "query" is 130030006.
  AddGroup(engine, described, {"/driver/driverInstance", 130030006, true}, handlers_.instances,
           "DriverInstanceSchema", "驱动实例");
  AddGroup(engine, described, {"/driver/instruct", 130040006}, handlers_.instruct,
           "DriverInstructSchema", "指令");
  AddGroup(engine, described, {"/driver/instructLog", 130050006}, handlers_.instruct_log,
           "DriverInstructLogSchema", "指令日志");
  AddGroup(engine, described, {"/driver/event", 130020006}, handlers_.event, "DriverEventSchema",
           "驱动事件");
  // Mounting comes last because the list is moved away here and has to hold the operations of the
  // groups above.
  if (swagger_) swagger::Mount(engine, std::move(described));
  return service::Ok();
}

service::Status GrpcRouter::Register(service::server::GrpcServer& server) {
  if (provider_) {
    server.RegisterService(provider_.get());
    // The server gets a raw pointer above, while this callback holds its own shared_ptr, so the
    // provider still exists when its streams are ended at stop.
    server.OnStop([provider = provider_] { provider->EndStreams(); });
  }
  if (relay_) server.RegisterService(relay_.get());
  return service::Ok();
}

}  // namespace internal::router
