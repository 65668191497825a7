// Batch commands: one command for many devices of a table, either as one
// batch instruction for the table's driver ("all") or as single-device
// commands run in the background one after another ("sync") or side by side
// ("async"), with per-device progress readable by batch id for an hour.

#include <algorithm>
#include <utility>

#include "apiclient/client.h"
#include "internal/bll/attempt_kind.h"
#include "internal/bll/batch_logs.h"
#include "internal/bll/batch_pool.h"
#include "internal/bll/batch_tally.h"
#include "internal/bll/command.h"
#include "internal/bll/command_service.h"
#include "internal/entity/convert.h"
#include "internal/entity/decode.h"
#include "service/database/query_option.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/registry/uuid.h"

namespace internal::bll {

namespace {

using nlohmann::json;

constexpr char kBatchOperationType[] = "批量发送指令";
constexpr char kLogSaveBatchLog[] = "保存日志数据错误:%s";
constexpr char kLogNoBatchLog[] = "批量执行日志数据为空！";
constexpr char kLogBatchLogRead[] = "batch progress cannot be read from Redis: %s";
constexpr char kModeAll[] = "all";
constexpr char kModeSync[] = "sync";
constexpr char kModeAsync[] = "async";
constexpr char kLogAbandoned[] = "stopping: %d batch members were not run; their progress says so";

}  // namespace

// One batch's progress: record id (or "batchRun") to the outcome of its
// latest attempt. Tasks keep writing to it after it left the map, where
// nobody reads it any more, so a late write never makes a new record.
struct CommandService::BatchProgress {
  std::string batch_id;
  bll::BatchLogs* shared = nullptr;  // where other hubs read it; may be null
  bll::BatchLogs::SystemTime expire_at;
  std::mutex mu;
  json members = json::object();

  void Set(const std::string& key, const service::Status& outcome) {
    Put(key, outcome.ok() ? std::string(kMsgBatchDone) : outcome.error().Error());
  }
  void Put(const std::string& key, std::string text) {
    std::lock_guard lock(mu);
    // Under the lock: the shared copy sees one batch's changes in order.
    if (shared) shared->Changed(batch_id, key, text, expire_at);
    members[key] = std::move(text);
  }
};

void CommandService::Stop() {
  stop_.Cancel();
  // Running members end at once (their exchanges stop waiting); the rest
  // are dropped and marked, and the marks written where other hubs read.
  batch_pool_->Stop();
  if (deps_.batch_logs) deps_.batch_logs->Stop();
  if (const uint64_t n = abandoned_.exchange(0); n > 0) {
    service::logger::Warnf(kLogAbandoned, n);
  }
}

bool CommandService::AbandonAtStop(BatchProgress& progress, const std::string& id) {
  if (!Stopping()) return false;
  progress.Put(id, kMsgBatchAbandoned);
  abandoned_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<CommandService::BatchProgress> CommandService::NewBatchProgress(
    const std::string& batch_id) {
  auto progress = std::make_shared<BatchProgress>();
  progress->batch_id = batch_id;
  progress->shared = deps_.batch_logs.get();
  // Until the call returns and fixes it.
  progress->expire_at = std::chrono::system_clock::now() + batch_log_ttl_;
  std::lock_guard lock(batch_mu_);
  ExpireBatchLogs();
  batch_run_log_[batch_id] = progress;
  return progress;
}

void CommandService::KeepBatchLog(const std::string& batch_id) {
  if (deps_.batch_logs) {
    deps_.batch_logs->ExpireAt(batch_id, std::chrono::system_clock::now() + batch_log_ttl_);
  }
  std::lock_guard lock(batch_mu_);
  batch_expiry_.emplace_back(std::chrono::steady_clock::now() + batch_log_ttl_, batch_id);
}

// Under batch_mu_. Expiry times are queued in the order the calls returned,
// so the expired ones are at the front.
void CommandService::ExpireBatchLogs() {
  const auto now = std::chrono::steady_clock::now();
  while (!batch_expiry_.empty() && batch_expiry_.front().first <= now) {
    batch_run_log_.erase(batch_expiry_.front().second);
    batch_expiry_.pop_front();
  }
}

json CommandService::GetBatchRunLog(const service::Context& ctx, const std::string& batch_id) {
  std::shared_ptr<BatchProgress> progress;
  {
    std::lock_guard lock(batch_mu_);
    ExpireBatchLogs();
    auto it = batch_run_log_.find(batch_id);
    if (it != batch_run_log_.end()) progress = it->second;
  }
  if (!progress && deps_.batch_logs) {
    // Another hub of the cluster may run it.
    auto shared = deps_.batch_logs->Read(ctx, batch_id);
    if (!shared.ok()) {
      service::logger::WithContext(ctx).Warnf(kLogBatchLogRead, shared.error().Error());
    } else if (*shared) {
      return std::move(**shared);
    }
  }
  if (!progress) {
    service::logger::WithContext(ctx).Debugf(kLogNoBatchLog);
    return json::object();
  }
  std::lock_guard lock(progress->mu);
  return progress->members;
}

size_t CommandService::BatchLogs() const {
  std::lock_guard lock(batch_mu_);
  return batch_run_log_.size();
}

size_t CommandService::BatchThreads() const { return batch_pool_->Threads(); }

service::Result<std::string> CommandService::BatchRun(
    const service::Context& ctx, const std::string& trigger_type, const std::string& client_ip,
    const std::string& user_id, const std::string& project, entity::BatchRunConfig config) {
  const auto started = Started();
  const bool all = config.type == kModeAll;
  if (!deps_.platform) {
    if (all) Count(CountedKind::kBatchAll, CountedOutcome::kRefused, trigger_type, started);
    return service::InternalError("batch commands are not available");
  }
  entity::Command& cmd = config.command;
  cmd.signatures = config.signatures;
  cmd.authorizers = config.authorizers;
  json operation = {{"type", kBatchOperationType},
                    {"message", kBatchOperationType},
                    {"table", {{"id", config.table_id}}},
                    {"tableData", {{"ids", config.table_data_ids}}},
                    {"user", {{"id", user_id}}},
                    {"remoteAddr", client_ip},
                    {"data", {{"name", cmd.name}, {"params", cmd.params}}},
                    {"signatures", config.signatures},
                    {"authorizers", config.authorizers}};
  // A batch that cannot start leaves one operation log saying why. Only an
  // "all" batch is counted then: the others have no members yet.
  auto refuse = [&](service::ResponseError err,
                    CountedOutcome outcome = CountedOutcome::kRefused) -> service::ResponseError {
    if (all) Count(CountedKind::kBatchAll, outcome, trigger_type, started);
    operation["message"] = err.Error();
    if (auto st = WriteLog(ctx, project, operation, true); !st.ok()) {
      service::logger::WithContext(ctx).Warnf(kLogSaveBatchLog, st.error().Error());
    }
    return err;
  };

  if (config.table_id.empty())
    return refuse(service::New400Response(kCodeBatchNoTable, kMsgBatchNoTable));
  std::vector<std::string> ids = config.table_data_ids;
  if (ids.empty()) {
    auto option = service::database::ParseQueryOption(config.query);
    if (!option.ok()) return refuse(service::WrapCode(option.error(), kCodeBatchQuery));
    json out;
    auto found = deps_.platform->QueryTableDataByTableId(ctx, project, config.table_id,
                                                         service::database::ToJSON(*option), &out);
    if (!found.ok()) return refuse(std::move(found).error(), CountedOutcome::kFailed);
    if (out.is_array()) {
      for (const auto& record : out) {
        if (!record.is_object()) continue;
        auto id = record.find("id");
        if (id != record.end() && id->is_string()) ids.push_back(id->get<std::string>());
      }
    }
  }
  if (ids.empty()) return refuse(service::New400Response(kCodeBatchNoRecords, kMsgBatchNoRecords));
  if (config.type != kModeAll && config.type != kModeSync && config.type != kModeAsync) {
    return refuse(service::New400Response(kCodeBatchType, kMsgBatchType));
  }

  const std::string batch_id = service::registry::NewRandomUUID();
  auto progress = NewBatchProgress(batch_id);
  const int64_t attempts = Attempts(cmd.retry);
  // Background work outlives the request: it keeps the request's values
  // (trace, user) but not its end; only the service's stop ends it.
  const service::Context background = ctx.Detached().Linked(stop_);

  const Caller caller{trigger_type, client_ip, project, user_id};
  if (all) {
    const std::string& table_id = config.table_id;
    const auto running = BatchRunning();
    CountedOutcome outcome = CountedOutcome::kFailed;
    // The outcome is read from the progress, not from this call.
    (void)Retry(background, CountedKind::kBatchAll, attempts, [&] {
      auto result =
          RunAttempt(background, kBatchAttempt, caller, Target{table_id, ids, cmd}, &outcome);
      progress->Set(kBatchAllMember, result.ok() ? service::Ok() : service::Status(result.error()));
      return result;
    });
    Count(CountedKind::kBatchAll, outcome, trigger_type, started);
    KeepBatchLog(batch_id);
    return batch_id;
  }

  struct Batch {
    std::vector<std::string> ids;
    entity::Command cmd;
  };
  auto batch = std::make_shared<Batch>(Batch{std::move(ids), cmd});
  auto tally = std::make_shared<BatchTally>();
  batch->cmd.table = config.table_id;
  const size_t n = batch->ids.size();
  const size_t parallel = config.type == kModeSync ? 1 : batch_parallel_;
  // Held by the job's tasks: the batch stops counting as running when the
  // pool lets go of the last of them.
  auto running = BatchRunning();
  batch_pool_->Submit(
      n, parallel,
      [this, batch, progress, tally, background, trigger_type, client_ip, user_id, project,
       attempts, running](size_t i) {
        const std::string& id = batch->ids[i];
        if (AbandonAtStop(*progress, id)) {
          CountNotRun(trigger_type, 1);
          return;
        }
        const auto started = Started();
        const Caller caller{trigger_type, client_ip, project, user_id};
        const std::vector<std::string> ids{id};
        CountedOutcome outcome = CountedOutcome::kFailed;
        auto result = Retry(background, CountedKind::kBatchMember, attempts, [&] {
          entity::Command cmd = batch->cmd;
          cmd.table_data = id;
          auto attempt =
              RunAttempt(background, kCommandAttempt, caller,
                         Target{batch->cmd.table, ids, std::move(cmd)}, &outcome, tally.get());
          progress->Set(id, attempt.ok() ? service::Ok() : service::Status(attempt.error()));
          return attempt;
        });
        Count(CountedKind::kBatchMember, outcome, trigger_type, started);
        if (!result.ok()) tally->Member(result.error().Error());
      },
      [tally, background, batch_id, n] { tally->Log(background, batch_id, n); },
      [this, batch, progress, trigger_type](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) progress->Put(batch->ids[i], kMsgBatchAbandoned);
        abandoned_.fetch_add(to - from, std::memory_order_relaxed);
        CountNotRun(trigger_type, to - from);
      });
  KeepBatchLog(batch_id);
  return batch_id;
}

// ---- the calls of sibling services ----

service::Result<std::string> CommandService::BatchCommand(const service::Context& ctx,
                                                          const CommandCaller& caller,
                                                          const json& config) {
  auto decoded = entity::Decode<entity::BatchRunConfig>(config);
  if (!decoded.ok()) return std::move(decoded).error();
  return BatchRun(ctx, caller.trigger_type, caller.address, caller.user_id, caller.project_id,
                  std::move(*decoded));
}

service::Result<json> CommandService::ChangeCommand(const service::Context& ctx,
                                                    const CommandCaller& caller,
                                                    const json& command) {
  auto decoded = entity::Decode<entity::Command>(command);
  if (!decoded.ok()) return std::move(decoded).error();
  return Run(ctx, caller.trigger_type, caller.address, caller.project_id, caller.user_id, *decoded);
}

}  // namespace internal::bll
