#pragma once

// The command service: command runs, tag writes and batch commands on
// devices, with their instructions, step logs, operation logs, flow triggers
// and batch progress. Every kind of attempt goes through one pipeline whose
// differences are data (see AttemptKind in command.cpp), and every retry
// through one loop. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bll/attempt_kind.h"
#include "internal/bll/exchanges.h"
#include "internal/bll/ports.h"
#include "internal/entity/requests.h"
#include "internal/entity/schemas.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/metrics/metrics.h"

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
namespace service {
class Executor;
}

namespace internal::bll {

class AttemptJournal;
class BatchLogs;
class BatchPool;
class OperationOutbox;
class RoutingTable;
struct BatchTally;

inline constexpr int64_t kDefaultRetryLimit = 10;
inline constexpr size_t kDefaultBatchParallel = 128;
// The step of an attempt that a crash of the service cut short.
inline constexpr char kStepInterrupted[] = "服务中断，指令执行结果未知";
// The progress of a batch member that the service's stop kept from running.
inline constexpr char kMsgBatchAbandoned[] = "服务停止，指令未执行";

struct CommandOptions {
  // Single-device commands of one "async" batch running at once, and the
  // threads all background batches share; zero means kDefaultBatchParallel.
  size_t batch_parallel = 0;
  // How long a batch's progress stays readable after its call returned.
  std::chrono::seconds batch_log_ttl{3600};
  // Largest `retry` of a command or batch: one asking for more gets this
  // many extra attempts. Zero means kDefaultRetryLimit.
  int64_t retry_limit = 0;
};

struct CommandDeps {
  // Table descriptions and records are read from it, operation logs written
  // to it; without it commands answer that they are not available.
  std::shared_ptr<apiclient::Client> platform;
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
  // Operation logs leave the request path through it; without it (or when
  // it is full) they are written to the platform by the attempt itself.
  std::shared_ptr<OperationOutbox> outbox;
  // Which instance serves which table.
  std::shared_ptr<RoutingTable> routes;
  // Reads the table description and the record side by side; without it
  // they run one after the other.
  std::shared_ptr<service::Executor> executor;
  // No instruction, relation or step log is written.
  bool close_driver_instruct = false;
  // Commands of trigger type "service" write no operation log.
  bool close_log_with_service = false;
  // Commands, tag writes and batches are counted into it; none without it.
  std::shared_ptr<service::metrics::Registry> metrics;
  // Batch progress goes there too, for the other hubs of a cluster to read;
  // without it only this hub answers for its batches.
  std::shared_ptr<BatchLogs> batch_logs;
};

class CommandService : public CommandRunner {
 public:
  CommandService(CommandOptions options, CommandDeps deps, std::shared_ptr<DriverExchanges> hub);
  ~CommandService() override;

  // The service is stopping: commands make no further attempts, background
  // batches start no further member or attempt (members not run are marked
  // kMsgBatchAbandoned in their progress and counted in one log line) and
  // their exchanges stop waiting. Requests still running finish their
  // attempt. Idempotent.
  void Stop();
  bool Stopping() const { return stop_.Cancelled(); }

  // Saves a step log (failed, kStepInterrupted) for every attempt that the
  // journal says a previous run left without one; the count is logged.
  // Call at start, before commands arrive. Returns how many were saved.
  size_t RecoverInterrupted(const service::Context& ctx);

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

 private:
  // Who asked, for one attempt's records and triggers.
  struct Caller {
    const std::string& trigger_type;
    const std::string& client_ip;
    const std::string& project;
    const std::string& user_id;
  };
  // What one attempt sends: a command on one record or on a batch's
  // records, or a tag write.
  struct Target {
    const std::string& table_id;
    const std::vector<std::string>& ids;
    entity::Command cmd;                      // commands and batches
    const entity::WriteTag* write = nullptr;  // tag writes
  };
  struct Attempt;
  struct BatchProgress;
  // The metric handles; null when metrics are off.
  struct Counters;
  using Clock = std::chrono::steady_clock;

  // The one attempt pipeline; `outcome` gets how the attempt ended.
  service::Result<nlohmann::json> RunAttempt(const service::Context& ctx, const AttemptKind& kind,
                                             const Caller& caller, Target target,
                                             CountedOutcome* outcome, BatchTally* tally = nullptr);
  // The part of an attempt whose failure is the attempt's outcome.
  service::Result<nlohmann::json> Body(const service::Context& ctx, const AttemptKind& kind,
                                       const Caller& caller, Target& target, Attempt& a,
                                       BatchTally* tally);
  // Up to `attempts` runs of `attempt` until one succeeds, the caller has
  // gone or the service stops; each run is counted as an attempt of `kind`.
  service::Result<nlohmann::json> Retry(
      const service::Context& ctx, CountedKind kind, int64_t attempts,
      const std::function<service::Result<nlohmann::json>()>& attempt);
  // Attempts a request for `retry` extra ones gets.
  int64_t Attempts(int64_t retry) const;

  service::Result<entity::TableStruct> ReadTableSchema(const service::Context& ctx,
                                                       const std::string& project,
                                                       const std::string& table_id) const;
  service::Result<std::vector<entity::TableDataSchema>> ReadRecord(const service::Context& ctx,
                                                                   const std::string& project,
                                                                   const std::string& table_id,
                                                                   const std::string& id) const;
  // Stores the instruction and its serial-number relation in one
  // transaction (unless switched off); the attempt's step log is saved at
  // its end from then on.
  service::Status StoreInstruction(const service::Context& ctx, const std::string& project,
                                   entity::DriverInstructSchema form, Attempt& a) const;
  service::Result<std::string> RouteOf(const std::string& project,
                                       const std::string& table_id) const;
  // Passes every parameter of the definition through its script.
  service::Status EvalScript(const service::Context& ctx, const std::string& project,
                             const std::string& table_id, nlohmann::json& def, entity::Command& cmd,
                             Attempt& a);
  // The context of an attempt's closing steps: not ended with the request,
  // but bounded while the service stops.
  service::Context Closing(const service::Context& ctx) const;
  // Saves the step log and hands the operation log to the outbox in one
  // transaction; true when the outbox took the operation log.
  bool SaveStep(const service::Context& ctx, const std::string& project, Attempt& a,
                bool operation_log) const;
  // Hands the operation log to the outbox, or writes it to the platform when
  // the outbox cannot take it. Nothing when the trigger type is "service"
  // and such logs are switched off.
  service::Status WriteLog(const service::Context& ctx, const std::string& project,
                           const nlohmann::json& operation, bool outbox) const;
  bool WantsLog(const std::string& trigger_type) const;
  // Starts the flows of a status change; a failure is logged, or counted in
  // `tally` when given.
  void Trigger(const service::Context& ctx, const Caller& caller, const Target& target,
               const std::string& status, BatchTally* tally) const;

  std::shared_ptr<BatchProgress> NewBatchProgress(const std::string& batch_id);
  // True when the service's stop keeps the member `id` of a batch from
  // running: its progress says so and it is counted.
  bool AbandonAtStop(BatchProgress& progress, const std::string& id);
  // When a request starts, for its duration; nothing is read without metrics.
  Clock::time_point Started() const { return counters_ ? Clock::now() : Clock::time_point(); }
  // Counts one request's outcome and its duration.
  void Count(CountedKind kind, CountedOutcome outcome, const std::string& trigger_type,
             Clock::time_point started) const;
  // Counts `n` batch members that a stop kept from running (no duration).
  void CountNotRun(const std::string& trigger_type, size_t n) const;
  // Held by a batch while it runs: the running-batches gauge counts it.
  std::shared_ptr<void> BatchRunning() const;
  // Starts the batch's expiry clock.
  void KeepBatchLog(const std::string& batch_id);
  void ExpireBatchLogs();

  // Cancelled by Stop(); background work runs under it.
  const service::Context stop_ = service::Context().WithCancel();
  std::atomic<uint64_t> abandoned_{0};
  const int64_t retry_limit_;
  CommandDeps deps_;
  const std::shared_ptr<DriverExchanges> hub_;
  // batchRunLog: batch id to its progress, and when each expires.
  const size_t batch_parallel_;
  const std::chrono::seconds batch_log_ttl_;
  mutable std::mutex batch_mu_;
  std::unordered_map<std::string, std::shared_ptr<BatchProgress>> batch_run_log_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> batch_expiry_;
  // Before the pool: its tasks count into it.
  std::unique_ptr<Counters> counters_;
  // Last, so that it is gone (its tasks finished) before what they use.
  std::unique_ptr<BatchPool> batch_pool_;
};

}  // namespace internal::bll
