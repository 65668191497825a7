#pragma once

// Narrow seams to collaborators that later parts of the service provide. Each
// has an "unwired" implementation that answers with a clear error until the
// real one is plugged in.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/context/context.h"
#include "service/errors/result.h"

namespace internal::bll {

// What the hub needs to know of a driver instance record.
struct InstanceRef {
  std::string id;
  std::string group_id;
  bool disable = false;
};

// Reads driver instance records.
class InstanceLookup {
 public:
  virtual ~InstanceLookup() = default;
  // The record `id` of `project_id`; the store's error when there is none.
  virtual service::Result<InstanceRef> GetInstance(const service::Context& ctx,
                                                   const std::string& project_id,
                                                   const std::string& id) = 0;
  // The records of group `group_id` whose run mode is not "node", in store
  // order; the store's error for a group without such records.
  virtual service::Result<std::vector<InstanceRef>> GroupInstances(const service::Context& ctx,
                                                                   const std::string& project_id,
                                                                   const std::string& group_id) = 0;
};

// Pushes the configuration of an instance group to its connected instances.
class ConfigReloader {
 public:
  virtual ~ConfigReloader() = default;
  // `origin` is "grpc" for pushes set off by stream connections.
  virtual service::Status Reload(const service::Context& ctx, const std::string& origin,
                                 const std::string& project_id, const std::string& group_id) = 0;
  // Asks for a reload without waiting for the result when another reload of
  // the group is running; `done` gets the result, on whichever thread runs
  // the reload that serves the request.
  virtual void ReloadAsync(const service::Context& ctx, const std::string& origin,
                           const std::string& project_id, const std::string& group_id,
                           std::function<void(const service::Status&)> done) {
    done(Reload(ctx, origin, project_id, group_id));
  }
};

// Stores an event a driver reported and starts its flows.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual service::Status HandleEvent(const service::Context& ctx, const std::string& project_id,
                                      const nlohmann::json& event) = 0;
};

// Stores an instruction-log step a driver reported.
class CommandLogSink {
 public:
  virtual ~CommandLogSink() = default;
  virtual service::Status HandleCommandLog(const service::Context& ctx,
                                           const std::string& project_id,
                                           const nlohmann::json& log) = 0;
};

// Starts the flows that listen to driver events. Called on a background task
// of its own with a context that outlives the driver's call.
class EventFlowTrigger {
 public:
  virtual ~EventFlowTrigger() = default;
  // `event` is the driver's event document ("table", "id", "eventId",
  // "time", "data").
  virtual service::Status TriggerDriverEvent(const service::Context& ctx,
                                             const std::string& project_id,
                                             const nlohmann::json& event) = 0;
  // True only when the project is known to have no driver-event flow: its
  // events then need no trigger task at all. False when that is not known.
  virtual bool NoFlowListens(const std::string& /*project_id*/) const { return false; }
};

// Applies a record update through the platform; returns the updated record.
class RecordUpdater {
 public:
  virtual ~RecordUpdater() = default;
  virtual service::Result<nlohmann::json> UpdateTableData(const service::Context& ctx,
                                                          const std::string& project_id,
                                                          const std::string& table_id,
                                                          const std::string& id,
                                                          const nlohmann::json& data) = 0;
};

// Who asked for a command run.
struct CommandCaller {
  std::string trigger_type;  // "service" for sibling services
  std::string address;
  std::string project_id;
  std::string user_id;
};

// Batch and single command runs for sibling services.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts a batch run of the batch-command record; returns the batch id.
  virtual service::Result<std::string> BatchCommand(const service::Context& ctx,
                                                    const CommandCaller& caller,
                                                    const nlohmann::json& config) = 0;
  // Runs the command record; returns the command's outcome.
  virtual service::Result<nlohmann::json> ChangeCommand(const service::Context& ctx,
                                                        const CommandCaller& caller,
                                                        const nlohmann::json& command) = 0;
};

// Implementations that fail every call with "<what> is not available".
std::shared_ptr<InstanceLookup> UnwiredInstanceLookup();
std::shared_ptr<ConfigReloader> UnwiredConfigReloader();
std::shared_ptr<EventSink> UnwiredEventSink();
std::shared_ptr<CommandLogSink> UnwiredCommandLogSink();
std::shared_ptr<EventFlowTrigger> UnwiredEventFlowTrigger();
std::shared_ptr<RecordUpdater> UnwiredRecordUpdater();
std::shared_ptr<CommandRunner> UnwiredCommandRunner();

}  // namespace internal::bll
