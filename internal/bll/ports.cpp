#include "internal/bll/ports.h"

namespace internal::bll {

namespace {

// Returns the bare error, which converts to a Status as well as to a Result of any value type, so
// one helper serves every method below.
service::ResponseError Unwired(const char* what) {
  return service::InternalError(std::string(what) + " is not available");
}

class NoInstances : public InstanceLookup {
 public:
  service::Result<InstanceRef> GetInstance(const service::Context&, const std::string&,
                                           const std::string&) override {
    return Unwired("driver instance store");
  }
  service::Result<std::vector<InstanceRef>> GroupInstances(const service::Context&,
                                                           const std::string&,
                                                           const std::string&) override {
    return Unwired("driver instance store");
  }
};

// ReloadAsync is inherited: it calls this Reload and hands the error to `done` on the caller's own
// thread, before it returns.
class NoReload : public ConfigReloader {
 public:
  service::Status Reload(const service::Context&, const std::string&, const std::string&,
                         const std::string&) override {
    return Unwired("configuration push");
  }
};

class NoEvents : public EventSink {
 public:
  service::Status HandleEvent(const service::Context&, const std::string&,
                              const nlohmann::json&) override {
    return Unwired("driver event store");
  }
};

class NoCommandLogs : public CommandLogSink {
 public:
  service::Status HandleCommandLog(const service::Context&, const std::string&,
                                   const nlohmann::json&) override {
    return Unwired("instruction log store");
  }
};

// NoFlowListens keeps its default answer of false, so a caller that asks it first is not told to
// skip the trigger and still gets the error below.
class NoFlowTrigger : public EventFlowTrigger {
 public:
  service::Status TriggerDriverEvent(const service::Context&, const std::string&,
                                     const nlohmann::json&) override {
    return Unwired("driver event flow trigger");
  }
};

class NoRecordUpdates : public RecordUpdater {
 public:
  service::Result<nlohmann::json> UpdateTableData(const service::Context&, const std::string&,
                                                  const std::string&, const std::string&,
                                                  const nlohmann::json&) override {
    return Unwired("platform record update");
  }
};

// The two methods name different things, so the message tells whether a batch or a single command
// was asked for.
class NoCommands : public CommandRunner {
 public:
  service::Result<std::string> BatchCommand(const service::Context&, const CommandCaller&,
                                            const nlohmann::json&) override {
    return Unwired("batch command run");
  }
  service::Result<nlohmann::json> ChangeCommand(const service::Context&, const CommandCaller&,
                                                const nlohmann::json&) override {
    return Unwired("command run");
  }
};

}  // namespace

// Each call makes a new object, owned by whoever holds the pointer.
std::shared_ptr<InstanceLookup> UnwiredInstanceLookup() { return std::make_shared<NoInstances>(); }
std::shared_ptr<ConfigReloader> UnwiredConfigReloader() { return std::make_shared<NoReload>(); }
std::shared_ptr<EventSink> UnwiredEventSink() { return std::make_shared<NoEvents>(); }
std::shared_ptr<CommandLogSink> UnwiredCommandLogSink() {
  return std::make_shared<NoCommandLogs>();
}
std::shared_ptr<EventFlowTrigger> UnwiredEventFlowTrigger() {
  return std::make_shared<NoFlowTrigger>();
}
std::shared_ptr<RecordUpdater> UnwiredRecordUpdater() {
  return std::make_shared<NoRecordUpdates>();
}
std::shared_ptr<CommandRunner> UnwiredCommandRunner() { return std::make_shared<NoCommands>(); }

}  // namespace internal::bll
