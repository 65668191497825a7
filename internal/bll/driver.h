#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bll/ports.h"
#include "internal/entity/requests.h"
#include "internal/entity/schemas.h"
#include "internal/model/registry.h"
#include "service/context/context.h"
#include "service/cron/cron.h"
#include "service/errors/result.h"

namespace apiclient {
class Client;
}
namespace internal::flow {
class Trigger;
}
namespace internal::store {
class DriverInstruct;
class DriverInstructLog;
}  // namespace internal::store
namespace scripting {
class Runner;
}

namespace internal::bll {

inline constexpr int kCodeSchemaOrDebugFailed = 130010013;
inline constexpr int kCodeStreamNotOpen = 130010026;
inline constexpr int kCodeSendFailed = 130010027;
inline constexpr int kCodeReplyTimeout = 130010028;
inline constexpr int kCodeReplyUndecodable = 130010029;
inline constexpr int kCodeDriverFailed = 130010030;
inline constexpr int kCodeNoRunningInstance = 130010014;
inline constexpr int kCodeQueryTables = 130010019;
inline constexpr int kCodeReloadInstance = 130010031;
inline constexpr int kCodeAutoReload = 130010050;
inline constexpr char kMsgNoRunningInstance[] = "查询的可用驱动实例列表都为空";
inline constexpr char kMsgReloadInstance[] = "执行实例 %s 重载错误,%s";

class DriverInstanceBase;
class AutoReloadRunning;
class AttemptJournal;
class RoutingTable;
class BatchPool;

struct DriverOptions {
  // How long an exchange whose context has no deadline waits for its reply;
  // zero means 60 s.
  std::chrono::milliseconds reply_timeout{0};
  // Exchanges that may wait for a reply at once; later ones are refused with
  // 429 until one ends. Zero means kDefaultMaxWaits.
  size_t max_waits = 0;
  // Single-device commands of one "async" batch running at once, and the
  // threads all background batches share; zero means kDefaultBatchParallel.
  size_t batch_parallel = 0;
  // How long a batch's progress stays readable after its call returned.
  std::chrono::seconds batch_log_ttl{3600};
  // Largest `retry` of a command or batch: one asking for more gets this
  // many extra attempts. Zero means kDefaultRetryLimit.
  int64_t retry_limit = 0;
};

inline constexpr int64_t kDefaultRetryLimit = 10;
// The step of an attempt that a crash of the service cut short.
inline constexpr char kStepInterrupted[] = "服务中断，指令执行结果未知";
// The progress of a batch member that the service's stop kept from running.
inline constexpr char kMsgBatchAbandoned[] = "服务停止，指令未执行";

inline constexpr size_t kDefaultMaxWaits = 4096;
inline constexpr size_t kDefaultBatchParallel = 32;

// What the dispatch object reads from, schedules on and starts flows with.
// Without instances or platform, Reload answers that it is not available.
struct DriverDeps {
  std::shared_ptr<DriverInstanceBase> instances;
  std::shared_ptr<apiclient::Client> platform;
  // Runs scheduled reloads; without it no group gets a schedule.
  std::shared_ptr<service::cron::CustomCron> cron;
  // Limit of one scheduled reload (queries and pushes).
  std::chrono::seconds tick_timeout{60};
  // Starts the flows that listen to commands and tag writes.
  std::shared_ptr<flow::Trigger> flows;
  // Where commands record their instructions, serial numbers and steps.
  std::shared_ptr<store::DriverInstruct> instructs;
  std::shared_ptr<store::DriverInstructLog> instruct_logs;
  // Evaluates the parameter scripts of command definitions.
  std::shared_ptr<scripting::Runner> scripts;
  // Attempts in flight, so that the next start can mark those a crash cut
  // short; none are tracked without it.
  std::shared_ptr<AttemptJournal> journal;
  // Which instance serves which table: written by reloads, read by commands;
  // the Driver makes its own when none is given.
  std::shared_ptr<RoutingTable> routes;
  // No instruction, relation or step log is written.
  bool close_driver_instruct = false;
  // Commands of trigger type "service" write no operation log.
  bool close_log_with_service = false;
};

// The central dispatch object. This part holds the session registry, the
// heartbeat error queue and the request/reply exchanges with drivers.
// Thread-safe; every exchange blocks only its caller.
class Driver : public ConfigReloader,
               public CommandRunner,
               public std::enable_shared_from_this<Driver> {
 public:
  Driver(DriverOptions options, std::shared_ptr<InstanceLookup> instances, DriverDeps deps = {});
  ~Driver() override;

  // The service is stopping: commands make no further attempts, background
  // batches start no further member or attempt (members not run are marked
  // kMsgBatchAbandoned in their progress and counted in one log line) and
  // their exchanges stop waiting. Requests still running finish their
  // attempt. Idempotent; the destructor calls it too.
  void Stop();
  bool Stopping() const { return stop_.Cancelled(); }

  // Saves a step log (failed, kStepInterrupted) for every attempt that the
  // journal says a previous run left without one; the count is logged.
  // Call at start, before commands arrive. Returns how many were saved.
  size_t RecoverInterrupted(const service::Context& ctx);

  // Each exchange sends one request on the driver's stream of its kind and
  // waits for the reply with the same request identifier. A wait ends with
  // code 130010028 when `ctx` ends, when the stream or session that should
  // carry the reply goes away, or after the reply timeout for a context
  // without deadline.
  service::Result<std::string> GrpcSchema(const service::Context& ctx,
                                          const std::string& project_id,
                                          const std::string& driver_id);
  service::Status GrpcStart(const service::Context& ctx, const std::string& service_id,
                            std::string config);
  service::Result<nlohmann::json> GrpcRun(const service::Context& ctx,
                                          const std::string& service_id,
                                          const std::string& table_id, const std::string& id,
                                          const std::string& serial_no, std::string command);
  service::Result<nlohmann::json> GrpcWriteTag(const service::Context& ctx,
                                               const std::string& service_id,
                                               const std::string& table_id, const std::string& id,
                                               const std::string& serial_no, std::string command);
  service::Result<nlohmann::json> GrpcBatchRun(const service::Context& ctx,
                                               const std::string& service_id,
                                               const std::string& table_id,
                                               std::vector<std::string> ids,
                                               const std::string& serial_no, std::string command);
  service::Result<nlohmann::json> GrpcDebug(const service::Context& ctx,
                                            const std::string& service_id, std::string data);

  // GrpcSchema with its failure wrapped under code 130010013.
  service::Result<std::string> Schema(const service::Context& ctx, const std::string& project_id,
                                      const std::string& driver_id);
  // Debug request to the first enabled non-node instance of the group.
  service::Result<nlohmann::json> Debug(const service::Context& ctx, const std::string& project_id,
                                        const std::string& group_id, std::string data);
  std::vector<model::RunningDriver> FindDrivers(const std::string& project_id) const;

  // ---- configuration push ----

  // Works out which connected instance of the group serves which table,
  // pushes every connected instance its configuration document and
  // (re)schedules the group's automatic reload. `origin` "grpc" marks a
  // reload set off by a start stream: its failure is also queued as a Start
  // error for every connected service of the group's driver type.
  //
  // One reload of a group runs at a time. Requests that arrive while one
  // runs are served together by one more run after it, and each caller gets
  // the result of a run that started after its request.
  service::Status Reload(const service::Context& ctx, const std::string& origin,
                         const std::string& project_id, const std::string& group_id) override;
  // The same without waiting while another reload of the group runs: the
  // request joins the next run, whose owner calls `done`.
  void ReloadAsync(const service::Context& ctx, const std::string& origin,
                   const std::string& project_id, const std::string& group_id,
                   std::function<void(const service::Status&)> done) override;
  // The group's tables with the devices a driver should serve (disabled and
  // switched-off devices removed); failures are code 130010019.
  service::Result<std::vector<entity::TableSchema>> QueryTables(const service::Context& ctx,
                                                                const std::string& project_id,
                                                                const std::string& driver_type,
                                                                const std::string& group_id);
  // Distributes `tables` over the connected instances of `instances` and
  // pushes the documents; `group_device` goes to every document.
  service::Status ReloadGroup(const service::Context& ctx, const std::string& project_id,
                              const std::vector<entity::DriverInstanceSchema>& instances,
                              const std::optional<nlohmann::json>& group_device,
                              const std::vector<entity::TableSchema>& tables);
  // The instance that serves a table, as the last reload assigned it.
  std::optional<std::string> ServiceOfTable(const std::string& project_id,
                                            const std::string& table_id) const;
  // The cron entry of a group's automatic reload; 0 when it has none.
  service::cron::EntryID AutoReloadEntry(const std::string& project_id,
                                         const std::string& group_id) const;
  // The command flow trigger; may be null.
  const std::shared_ptr<flow::Trigger>& Flows() const { return deps_.flows; }
  // Reloads run so far (not requests: coalesced requests count once).
  uint64_t ReloadRuns() const { return reload_runs_.load(std::memory_order_relaxed); }
  // True when no reload of any group is running or waiting to run.
  bool ReloadsIdle() const;
  // Groups with a reload gate right now (only those running or waited on).
  size_t ReloadGates() const {
    std::lock_guard lock(gates_mu_);
    return gates_.size();
  }

  // ---- commands ----

  // Runs `cmd` on its device: up to retry + 1 attempts (a negative retry
  // counts as 0), each with its own serial number, instruction, step log,
  // operation log and flow triggers, each from the parameters as received.
  // The first success ends it; otherwise the last attempt's error.
  service::Result<nlohmann::json> Run(const service::Context& ctx, const std::string& trigger_type,
                                      const std::string& client_ip, const std::string& project_id,
                                      const std::string& user_id, const entity::Command& cmd);
  // Writes one tag value through the device's driver; no retry, no
  // parameter preparation.
  service::Result<nlohmann::json> WriteTag(
      const service::Context& ctx, const std::string& trigger_type, const std::string& client_ip,
      const std::string& project_id, const std::string& user_id, const entity::WriteTag& write);
  // Starts a batch and returns its id: "all" sends one batch instruction and
  // returns when it is done; "sync" and "async" run single-device commands
  // in the background, one at a time or up to `batch_parallel` at once.
  // Note the order: user before project.
  service::Result<std::string> BatchRun(const service::Context& ctx,
                                        const std::string& trigger_type,
                                        const std::string& client_ip, const std::string& user_id,
                                        const std::string& project_id,
                                        entity::BatchRunConfig config);
  // A batch's progress; {} for an unknown or expired id.
  nlohmann::json GetBatchRunLog(const service::Context& ctx, const std::string& batch_id);
  // Progress records held right now, and the threads of background batches.
  size_t BatchLogs() const;
  size_t BatchThreads() const;

  // CommandRunner: the calls of sibling services.
  service::Result<std::string> BatchCommand(const service::Context& ctx,
                                            const CommandCaller& caller,
                                            const nlohmann::json& config) override;
  service::Result<nlohmann::json> ChangeCommand(const service::Context& ctx,
                                                const CommandCaller& caller,
                                                const nlohmann::json& command) override;

  // ---- the connection side, used by the stream endpoints ----

  // Registers a driver's stream endpoint of `kind` in its session (made when
  // the driver has none); the session's table of that kind takes the replies.
  std::shared_ptr<model::Service> Connect(model::StreamKind kind, const model::MetaData& meta,
                                          std::shared_ptr<model::StreamEndpoint> endpoint);
  // A stream ended: removes the driver's whole session, unless a newer stream
  // of the same kind has replaced `endpoint` in it. True when removed.
  bool Disconnect(model::StreamKind kind, const model::MetaData& meta,
                  const model::StreamEndpoint* endpoint);
  // A heartbeat of `service_id`: the errors queued for it since the last
  // one, or the registry's error when it has no session.
  service::Result<std::vector<model::ErrorReport>> Heartbeat(const std::string& service_id);
  // Queues an error for the next heartbeat of `service_id`.
  void QueueError(const std::string& service_id, model::ErrorReport error);
  // The instance record a driver's start stream serves.
  service::Result<InstanceRef> Instance(const service::Context& ctx, const std::string& project_id,
                                        const std::string& id);
  size_t Sessions() const { return service_.Size(); }
  // Exchanges waiting for a reply right now.
  size_t Waits() const { return waits_.load(std::memory_order_relaxed); }

  // The registry itself, for tests and benchmarks that look inside it.
  model::DriverService& RegistryForTesting() { return service_; }

 private:
  enum class ErrorStyle { kCoded, kPlain };
  service::Result<nlohmann::json> Exchange(const service::Context& ctx, model::Service& session,
                                           model::StreamKind kind, model::OutboundRequest req,
                                           ErrorStyle style);
  // Refuses, as if it were not connected, a driver whose session names
  // another project than `project_id`; one not connected passes (its
  // exchange fails as usual).
  service::Status InProject(const std::string& project_id, const std::string& service_id) const;
  service::Result<nlohmann::json> ExchangeById(const service::Context& ctx,
                                               const std::string& service_id,
                                               model::StreamKind kind, model::OutboundRequest req);

  // One group's reload gate: at most one run at a time, requests queued
  // meanwhile served together by the next run.
  struct GroupGate;
  // A group's gate, held while used; the last user of an idle gate removes
  // it, so group ids from outside never pile up.
  class GateRef;
  GateRef Gate(const std::string& project_id, const std::string& group_id);
  void ServeQueue(GroupGate& gate, const std::string& project_id, const std::string& group_id);
  // One reload of the group, without the gate.
  service::Status ReloadOnce(const service::Context& ctx, bool from_stream,
                             const std::string& project_id, const std::string& group_id);
  service::Status AutoReload(const std::string& project_id, const std::string& group_id,
                             const std::vector<entity::DriverInstanceSchema>& instances,
                             const std::vector<entity::TableSchema>& tables);
  // Runs `fn` inside the group's gate, after any reload running now.
  void Exclusive(const std::string& project_id, const std::string& group_id,
                 const std::function<void()>& fn);
  service::Status PushAll(const service::Context& ctx,
                          std::vector<entity::DriverInstanceConfig> documents);
  void Route(const std::string& project_id, const std::string& table_id,
             const std::string& service_id);

  // ---- command pipeline (command.cpp, batch_run.cpp) ----
  // What an attempt leaves behind whatever its outcome: the step log (saved
  // when the instruction was stored) and the operation log.
  struct Attempt {
    std::string serial_no;
    std::string start;
    entity::DriverInstructLogSchema step;
    bool save_step = false;
    nlohmann::json operation;
  };
  struct BatchProgress;
  Attempt BeginAttempt(const std::string& user_id, const std::string& client_ip,
                       const std::string& message) const;
  service::Result<entity::TableStruct> ReadTableSchema(const service::Context& ctx,
                                                       const std::string& project,
                                                       const std::string& table_id) const;
  // Stores the instruction and its serial-number relation (unless switched
  // off); the attempt's step log is saved at its end from then on.
  service::Status StoreInstruction(const service::Context& ctx, const std::string& project,
                                   entity::DriverInstructSchema form, Attempt& a) const;
  service::Result<std::vector<entity::TableDataSchema>> ReadRecord(const service::Context& ctx,
                                                                   const std::string& project,
                                                                   const std::string& table_id,
                                                                   const std::string& id) const;
  service::Result<std::string> RouteOf(const std::string& project,
                                       const std::string& table_id) const;
  // Passes every parameter of the definition through its script.
  service::Status EvalScript(const service::Context& ctx, const std::string& project,
                             const std::string& table_id, nlohmann::json& def, entity::Command& cmd,
                             Attempt& a);
  // The context of an attempt's closing steps: not ended with the request,
  // but bounded while the service stops.
  service::Context Closing(const service::Context& ctx) const;
  void SaveStep(const service::Context& ctx, const std::string& project, Attempt& a,
                const service::Status& outcome) const;
  static void FinishOperation(Attempt& a, const service::Status& outcome);
  // What went wrong over a background batch's members, written as one log
  // line when the batch ends instead of a line per member.
  struct BatchTally;
  // Starts the flows of a status change; a failure is logged, or counted in
  // `tally` when given.
  template <class Request>
  void Trigger(const service::Context& ctx, const std::string& trigger_type,
               const std::string& project, const std::string& user_id, const std::string& table_id,
               const std::string& record_id, const std::string& status, const Request& request,
               BatchTally* tally = nullptr);
  // One attempt of a command on its own copy of the request; a batch
  // member's attempt counts its side failures in `tally`.
  service::Result<nlohmann::json> run(const service::Context& ctx, const std::string& trigger_type,
                                      const std::string& client_ip, const std::string& project,
                                      const std::string& user_id, entity::Command cmd,
                                      BatchTally* tally = nullptr);
  // One attempt of an "all" batch.
  service::Result<nlohmann::json> batchRun(const service::Context& ctx,
                                           const std::string& trigger_type,
                                           const std::string& client_ip, const std::string& user_id,
                                           const std::string& project, const std::string& table_id,
                                           const std::vector<std::string>& ids,
                                           entity::Command cmd);
  // Writes the operation log unless the trigger type is "service" and such
  // logs are switched off.
  service::Status writeLog(const service::Context& ctx, const std::string& trigger_type,
                           const std::string& project, const nlohmann::json& operation);
  std::shared_ptr<BatchProgress> NewBatchProgress(const std::string& batch_id);
  // Attempts a request for `retry` extra ones gets.
  int64_t Attempts(int64_t retry) const;
  // True when the service's stop keeps the member `id` of a batch from
  // running: its progress says so and it is counted.
  bool AbandonAtStop(BatchProgress& progress, const std::string& id);
  // Starts the batch's expiry clock.
  void KeepBatchLog(const std::string& batch_id);
  void ExpireBatchLogs();

  friend class AutoReloadRunning;

  // Cancelled by Stop(); background work runs under it.
  const service::Context stop_ = service::Context().WithCancel();
  std::atomic<uint64_t> abandoned_{0};
  const int64_t retry_limit_;
  const std::chrono::milliseconds reply_timeout_;
  const size_t max_waits_;
  std::atomic<size_t> waits_{0};
  std::shared_ptr<InstanceLookup> instances_;
  model::DriverService service_;
  model::DriverError error_;

  DriverDeps deps_;
  std::atomic<uint64_t> reload_runs_{0};
  mutable std::mutex gates_mu_;
  std::unordered_map<std::string, std::shared_ptr<GroupGate>> gates_;
  // AutoReloadConfig: "<project>_<group>" to the group's scheduled job.
  mutable std::mutex auto_mu_;
  std::unordered_map<std::string, std::shared_ptr<AutoReloadRunning>> auto_reload_;
  // batchRunLog: batch id to its progress, and when each expires.
  const size_t batch_parallel_;
  const std::chrono::seconds batch_log_ttl_;
  mutable std::mutex batch_mu_;
  std::unordered_map<std::string, std::shared_ptr<BatchProgress>> batch_run_log_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> batch_expiry_;
  // Last, so that it is gone (its tasks finished) before what they use.
  std::unique_ptr<BatchPool> batch_pool_;
};

}  // namespace internal::bll
