/*
 * Puts one class in front of the hub, the routing table, the configuration pusher and the command
 * service, so that endpoints depend on a single object. Nearly every method is a plain forward:
 * arguments taken by value are moved on, results and errors come back unchanged, and no state is
 * kept besides the four shared pointers. The class also implements ConfigReloader and
 * CommandRunner, which lets other code reload configurations or run commands without knowing the
 * concrete type. Stop must come before the parts are torn down, and the destructor sees to that.
 */
#pragma once

// The driver management front that the service's endpoints name. It holds
// the parts by duty and passes each call to the one that owns it:
// - the hub (hub.h): sessions of connected drivers and the six exchanges;
// - the routing table (routing_table.h): which instance serves which table;
// - the configuration pusher (config_pusher.h): reloads, scheduled or not;
// - the command service (command_service.h): commands, tag writes, batches.
// The object graph (internal/app) builds the parts and hands them in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bll/command_service.h"
#include "internal/bll/config_pusher.h"
#include "internal/bll/hub.h"
#include "internal/bll/ports.h"
#include "internal/bll/routing_table.h"
#include "internal/entity/requests.h"
#include "internal/entity/schemas.h"
#include "internal/model/registry.h"
#include "service/context/context.h"
#include "service/cron/cron.h"
#include "service/errors/result.h"

namespace internal::bll {

// Settings of the parts, for the constructor that builds them itself.
struct DriverOptions {
  // Handed to the hub unchanged together with max_waits; what a zero means is decided there, not
  // here.
  std::chrono::milliseconds reply_timeout{0};
  size_t max_waits = 0;
  // This limit, the log lifetime and the retry limit go to the command service; the default
  // lifetime is 3600 seconds, one hour.
  size_t batch_parallel = 0;
  std::chrono::seconds batch_log_ttl{3600};
  int64_t retry_limit = 0;
};

// What the parts read from, schedule on and start flows with, for the
// constructor that builds them itself.
struct DriverDeps {
  // Used by the pusher. The hub receives its own InstanceLookup as a separate constructor
  // argument.
  std::shared_ptr<DriverInstanceBase> instances;
  std::shared_ptr<apiclient::Client> platform;
  std::shared_ptr<service::cron::CustomCron> cron;
  // Goes to the pusher beside the cron, with a default of 60 seconds.
  std::chrono::seconds tick_timeout{60};
  std::shared_ptr<flow::Trigger> flows;
  std::shared_ptr<store::DriverInstruct> instructs;
  std::shared_ptr<store::DriverInstructLog> instruct_logs;
  std::shared_ptr<scripting::Runner> scripts;
  std::shared_ptr<AttemptJournal> journal;
  std::shared_ptr<OperationOutbox> outbox;
  // May be null, in which case the constructor creates an empty table. Pass one in to share it
  // with code outside the driver.
  std::shared_ptr<RoutingTable> routes;
  // One executor serves both the pusher and the command service, so their work competes for the
  // same capacity.
  std::shared_ptr<service::Executor> executor;
  // This flag and the next are passed to the command service as they are; both are off by default.
  bool close_driver_instruct = false;
  bool close_log_with_service = false;
  // Shared by the hub, the pusher and the command service, so the metrics of all three land in one
  // registry.
  std::shared_ptr<service::metrics::Registry> metrics;
  std::shared_ptr<BatchLogs> batch_logs;
};

// Calls are not guarded against null: each method dereferences its part directly, so all four
// pointers must be set for the whole life of the object.
class Driver : public ConfigReloader, public CommandRunner {
 public:
  // Takes the parts ready made. They should have been built around the same hub and routing table
  // as the ones given here, or ServiceOfTable would answer from a table the pusher and commands do
  // not use.
  Driver(std::shared_ptr<Hub> hub, std::shared_ptr<RoutingTable> routes,
         std::shared_ptr<ConfigPusher> pusher, std::shared_ptr<CommandService> commands);
  // Builds the parts from `options` and `deps` (tests and benchmarks).
  Driver(DriverOptions options, std::shared_ptr<InstanceLookup> instances, DriverDeps deps = {});
  // Calls Stop before the members are released, so the parts are told to stop while all four still
  // exist.
  ~Driver() override;

  // These accessors lend a reference without sharing ownership; it must not outlive the driver
  // unless the caller also holds the part's shared pointer.
  Hub& hub() const { return *hub_; }
  ConfigPusher& pusher() const { return *pusher_; }
  CommandService& commands() const { return *commands_; }

  // The service is stopping: commands and batches make no further attempt,
  // reloads and background exchanges stop waiting. Idempotent; the
  // destructor calls it too.
  void Stop();
  // Asks the command service alone, which is the first part Stop reaches. A true answer therefore
  // does not mean that the pusher has been stopped yet.
  bool Stopping() const { return commands_->Stopping(); }
  // Returns a count and no error, so a caller cannot learn of a failure from the result type.
  size_t RecoverInterrupted(const service::Context& ctx) {
    return commands_->RecoverInterrupted(ctx);
  }

  // ---- exchanges (the hub) ----
  service::Result<std::string> GrpcSchema(const service::Context& ctx,
                                          const std::string& project_id,
                                          const std::string& driver_id) {
    return hub_->GrpcSchema(ctx, project_id, driver_id);
  }
  // The config is taken by value and moved on, so a caller that is done with a large text can move
  // it in and avoid a copy.
  service::Status GrpcStart(const service::Context& ctx, const std::string& service_id,
                            std::string config) {
    return hub_->GrpcStart(ctx, service_id, std::move(config));
  }
  // Table, record and serial number are all strings in a row; swapping two of them still compiles,
  // so check the order at each call.
  service::Result<nlohmann::json> GrpcRun(const service::Context& ctx,
                                          const std::string& service_id,
                                          const std::string& table_id, const std::string& id,
                                          const std::string& serial_no, std::string command) {
    return hub_->GrpcRun(ctx, service_id, table_id, id, serial_no, std::move(command));
  }
  service::Result<nlohmann::json> GrpcWriteTag(const service::Context& ctx,
                                               const std::string& service_id,
                                               const std::string& table_id, const std::string& id,
                                               const std::string& serial_no, std::string command) {
    return hub_->GrpcWriteTag(ctx, service_id, table_id, id, serial_no, std::move(command));
  }
  // One command for several records of one table: `ids` replaces the single id of GrpcRun, and
  // both the list and the command text are moved to the hub.
  service::Result<nlohmann::json> GrpcBatchRun(const service::Context& ctx,
                                               const std::string& service_id,
                                               const std::string& table_id,
                                               std::vector<std::string> ids,
                                               const std::string& serial_no, std::string command) {
    return hub_->GrpcBatchRun(ctx, service_id, table_id, std::move(ids), serial_no,
                              std::move(command));
  }
  // Addresses a driver directly by its service id, whereas Debug below starts from a project and a
  // group.
  service::Result<nlohmann::json> GrpcDebug(const service::Context& ctx,
                                            const std::string& service_id, std::string data) {
    return hub_->GrpcDebug(ctx, service_id, std::move(data));
  }
  // Has the same signature as GrpcSchema but is a separate hub call, so the two are easy to mix up
  // without a compile error.
  service::Result<std::string> Schema(const service::Context& ctx, const std::string& project_id,
                                      const std::string& driver_id) {
    return hub_->Schema(ctx, project_id, driver_id);
  }
  service::Result<nlohmann::json> Debug(const service::Context& ctx, const std::string& project_id,
                                        const std::string& group_id, std::string data) {
    return hub_->Debug(ctx, project_id, group_id, std::move(data));
  }
  // Returns the list by value: the caller owns its copy and may keep or change it.
  std::vector<model::RunningDriver> FindDrivers(const std::string& project_id) const {
    return hub_->FindDrivers(project_id);
  }

  // ---- configuration push (the pusher and the routing table) ----
  service::Status Reload(const service::Context& ctx, const std::string& origin,
                         const std::string& project_id, const std::string& group_id) override {
    return pusher_->Reload(ctx, origin, project_id, group_id);
  }
  // The outcome arrives through `done`, not as a return value. The callback is moved into the
  // pusher, so whatever it captures has to stay valid until it has run.
  void ReloadAsync(const service::Context& ctx, const std::string& origin,
                   const std::string& project_id, const std::string& group_id,
                   std::function<void(const service::Status&)> done) override {
    pusher_->ReloadAsync(ctx, origin, project_id, group_id, std::move(done));
  }
  // Here the driver type comes before the group id; both are strings, so the compiler does not
  // catch a swap.
  service::Result<std::vector<entity::TableSchema>> QueryTables(const service::Context& ctx,
                                                                const std::string& project_id,
                                                                const std::string& driver_type,
                                                                const std::string& group_id) {
    return pusher_->QueryTables(ctx, project_id, driver_type, group_id);
  }
  // Unlike Reload, which is given only ids, this takes instances, the group device and tables that
  // the caller has already gathered. An absent group_device is distinct from a JSON null in it.
  service::Status ReloadGroup(const service::Context& ctx, const std::string& project_id,
                              const std::vector<entity::DriverInstanceSchema>& instances,
                              const std::optional<nlohmann::json>& group_device,
                              const std::vector<entity::TableSchema>& tables) {
    return pusher_->ReloadGroup(ctx, project_id, instances, group_device, tables);
  }
  // Answered by the routing table directly, without the pusher. The result is empty when the table
  // has no answer for this pair, so test it before use.
  std::optional<std::string> ServiceOfTable(const std::string& project_id,
                                            const std::string& table_id) const {
    return routes_->ServiceOf(project_id, table_id);
  }
  // The cron entry is found by project and group together, the same pair that Reload takes.
  service::cron::EntryID AutoReloadEntry(const std::string& project_id,
                                         const std::string& group_id) const {
    return pusher_->AutoReloadEntry(project_id, group_id);
  }
  // This and the next two methods read the pusher's state without changing it, which lets a caller
  // watch reloads from outside.
  uint64_t ReloadRuns() const { return pusher_->ReloadRuns(); }
  bool ReloadsIdle() const { return pusher_->ReloadsIdle(); }
  size_t ReloadGates() const { return pusher_->ReloadGates(); }

  // ---- commands (the command service) ----
  service::Result<nlohmann::json> Run(const service::Context& ctx, const std::string& trigger_type,
                                      const std::string& client_ip, const std::string& project_id,
                                      const std::string& user_id, const entity::Command& cmd) {
    return commands_->Run(ctx, trigger_type, client_ip, project_id, user_id, cmd);
  }
  service::Result<nlohmann::json> WriteTag(
      const service::Context& ctx, const std::string& trigger_type, const std::string& client_ip,
      const std::string& project_id, const std::string& user_id, const entity::WriteTag& write) {
    return commands_->WriteTag(ctx, trigger_type, client_ip, project_id, user_id, write);
  }
  // Note the order: user before project.
  service::Result<std::string> BatchRun(const service::Context& ctx,
                                        const std::string& trigger_type,
                                        const std::string& client_ip, const std::string& user_id,
                                        const std::string& project_id,
                                        entity::BatchRunConfig config) {
    // The result is a string, not the JSON that Run and WriteTag answer with; GetBatchRunLog takes
    // a batch id to look up the log.
    return commands_->BatchRun(ctx, trigger_type, client_ip, user_id, project_id,
                               std::move(config));
  }
  // Returns bare JSON rather than a Result, so there is no error for the caller to check.
  nlohmann::json GetBatchRunLog(const service::Context& ctx, const std::string& batch_id) {
    return commands_->GetBatchRunLog(ctx, batch_id);
  }
  // Within this class the name hides the BatchLogs type that DriverDeps uses; a member of that
  // type would need the qualified name.
  size_t BatchLogs() const { return commands_->BatchLogs(); }
  size_t BatchThreads() const { return commands_->BatchThreads(); }
  // The CommandRunner way in: the config is raw JSON and the caller's identity is one
  // CommandCaller, where BatchRun takes a decoded config and separate strings.
  service::Result<std::string> BatchCommand(const service::Context& ctx,
                                            const CommandCaller& caller,
                                            const nlohmann::json& config) override {
    return commands_->BatchCommand(ctx, caller, config);
  }
  // Like BatchCommand, hands the JSON on undecoded, so any check of its shape is left to the
  // command service.
  service::Result<nlohmann::json> ChangeCommand(const service::Context& ctx,
                                                const CommandCaller& caller,
                                                const nlohmann::json& command) override {
    return commands_->ChangeCommand(ctx, caller, command);
  }

  // ---- the connection side (the hub) ----
  std::shared_ptr<model::Service> Connect(model::StreamKind kind, const model::MetaData& meta,
                                          std::shared_ptr<model::StreamEndpoint> endpoint) {
    // The endpoint is moved, so the hub receives the caller's share of ownership instead of an
    // extra one.
    return hub_->Connect(kind, meta, std::move(endpoint));
  }
  // The endpoint is a raw const pointer: no ownership changes hands. The stream is named by kind,
  // metadata and endpoint together, so pass the endpoint that was given to Connect.
  bool Disconnect(model::StreamKind kind, const model::MetaData& meta,
                  const model::StreamEndpoint* endpoint) {
    return hub_->Disconnect(kind, meta, endpoint);
  }
  // A success can carry error reports: the Result tells whether the call worked, and the list is
  // its payload.
  service::Result<std::vector<model::ErrorReport>> Heartbeat(const std::string& service_id) {
    return hub_->Heartbeat(service_id);
  }
  void QueueError(const std::string& service_id, model::ErrorReport error) {
    hub_->QueueError(service_id, std::move(error));
  }
  service::Result<InstanceRef> Instance(const service::Context& ctx, const std::string& project_id,
                                        const std::string& id) {
    return hub_->Instance(ctx, project_id, id);
  }
  size_t Sessions() const { return hub_->Sessions(); }
  // Whether this hub holds the session of `service_id` right now.
  bool Holds(const std::string& service_id) const { return hub_->Holds(service_id); }
  size_t Waits() const { return hub_->Waits(); }
  // Gives out the registry by mutable reference, past the hub's own methods; only tests should
  // change sessions this way.
  model::DriverService& RegistryForTesting() { return hub_->RegistryForTesting(); }

 private:
  // Members are destroyed from last to first, so the command service and the pusher let go before
  // the routing table and the hub they were built on. Keep this order when adding parts.
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<RoutingTable> routes_;
  std::shared_ptr<ConfigPusher> pusher_;
  std::shared_ptr<CommandService> commands_;
};

}  // namespace internal::bll
