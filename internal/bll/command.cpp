// The attempt pipeline of commands, tag writes and "all" batches: the
// definition a driver receives, the instruction with its serial-number
// relation and step log, the operation log, the flow triggers, and the
// exchange with the driver that serves the device's table.

#include "internal/bll/command.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "apiclient/client.h"
#include "internal/bll/attempt_journal.h"
#include "internal/bll/attempt_kind.h"
#include "internal/bll/batch_pool.h"
#include "internal/bll/batch_tally.h"
#include "internal/bll/command_service.h"
#include "internal/bll/convert_value.h"
#include "internal/bll/hub.h"
#include "internal/bll/operation_outbox.h"
#include "internal/bll/routing_table.h"
#include "internal/entity/convert.h"
#include "internal/entity/decode.h"
#include "internal/entity/object_id.h"
#include "internal/flow/flows.h"
#include "internal/store/driver_instruct.h"
#include "scripting/runner.h"
#include "service/database/query_option.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/registry/uuid.h"
#include "service/workpool/executor.h"

namespace internal::bll {

namespace {

using nlohmann::json;

// Text of the operation log for tag writes; kTagAttempt carries it as operation_message, while the
// command and batch kinds use kOperationType.
constexpr char kTagOperationMessage[] = "发送数据点";
constexpr char kStepType[] = "驱动管理";
constexpr char kStepFailed[] = "失败";
constexpr char kStepTagDone[] = "数据点写入执行成功";
constexpr char kMsgFailed[] = "<span style=\"color: red\">%s</span>";
// The value before the command is not read; its place shows the empty-value
// marker.
constexpr char kMsgSucceeded[] =
    "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>";
// The project fills the first placeholder and the error text the second. SaveStep and
// RecoverInterrupted both pass them in that order, so a change to the text must keep both places.
constexpr char kLogSaveStep[] = "保存项目[%s]、指令日志错误, %s";
constexpr char kLogSaveTagOperation[] = "保存写数据点执行日志错误, %s";
constexpr char kLogNoOperationLog[] = "不保存指令日志";
constexpr char kLogScript[] = "执行的脚本信息为: %+v";
constexpr char kLogScriptParams[] = "执行脚本后参数信息为: %+v";
constexpr char kLogScriptDefinition[] = "执行脚本后指令信息为: %+v";
constexpr char kLogScriptParamsKind[] = "执行脚本的params参数信息类型不对: %+v";
constexpr char kLogNoScript[] = "脚本不存在或者类型不是字符串！";
// WantsLog compares the trigger type with this text exactly. The same word is also the second
// entry of kTriggerLabels, which is used for metrics alone.
constexpr char kTriggerService[] = "service";
// The limit covers one closing context, not a whole attempt. SaveStep and WriteLog each make their
// own, so an attempt that needs both while the service stops has two allowances of 3 seconds, 6 in
// total.
constexpr auto kClosingAtStop = std::chrono::seconds(3);
constexpr char kLogInterrupted[] =
    "%d attempts cut short by the last run's end had no step log; saved as interrupted";

// Label values of the request metrics, in the order of their enums.
constexpr std::array<const char*, kCountedKinds> kKindLabels = {"command", "tag_write",
                                                                "batch_member", "batch_all"};
// A label is picked by casting the enum value to an index, so inserting or moving an outcome in
// the enum without the same change here would count under the wrong name.
constexpr std::array<const char*, kCountedOutcomes> kOutcomeLabels = {"ok", "failed", "refused",
                                                                      "cancelled", "timeout"};
// The trigger types the entries pass: the HTTP header's default and the
// sibling services' calls; a caller's own header value counts as "other".
constexpr std::array<const char*, 3> kTriggerLabels = {"user", "service", "other"};

// Turns the trigger type into the last index of Counters::requests. The numbers are positions in
// kTriggerLabels. Folding unknown texts into index 2 keeps the set of label values fixed however
// many different header values callers send.
size_t TriggerIndex(const std::string& trigger_type) {
  if (trigger_type == kTriggerLabels[0]) return 0;
  if (trigger_type == kTriggerLabels[1]) return 1;
  return 2;
}

// How a failed exchange with the driver ended: whether the request reached
// it, and whether it answered.
CountedOutcome ExchangeOutcome(const service::Context& ctx, const service::ResponseError& err) {
  // Only codes that mean the driver answered badly count as failed. A missing reply depends on who
  // gave up first: with the caller's context already done it is cancelled, otherwise it is a
  // timeout.
  switch (err.Code) {
    case kCodeDriverFailed:
    case kCodeReplyUndecodable:
      return CountedOutcome::kFailed;
    case kCodeReplyTimeout:
      return ctx.Done() ? CountedOutcome::kCancelled : CountedOutcome::kTimeout;
    default:  // not connected, stream not open, not sent, too many waiting
      return CountedOutcome::kRefused;
  }
}

std::string Now() {
  // The clock's reading is cut to whole microseconds before formatting: 1.2345678 s after a full
  // second becomes 1.234567.
  return entity::FormatTime(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// The first object of `list` whose `key` is the text `value`.
const json* FindByText(const std::vector<json>& list, const char* key, const std::string& value) {
  // Entries that are not objects, or whose key holds something other than text, are passed over
  // instead of failing the search: an id stored as the number 5 does not match "5". The pointer
  // returned leads into `list`, so it is good only while that list lives unchanged.
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto it = item.find(key);
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == value) {
      return &item;
    }
  }
  return nullptr;
}

// The parameter description a numeric conversion uses: the first form
// element, when it describes a number.
const json* NumberForm(const json& definition) {
  // Each level is checked before it is read, because the definition is free-form JSON. A second or
  // later form element is never looked at: [{"type":"text"},{"type":"number"}] gives null, and so
  // no numeric conversion.
  auto form = definition.find("form");
  if (form == definition.end() || !form->is_array() || form->empty()) return nullptr;
  const json& first = form->front();
  if (!first.is_object()) return nullptr;
  auto type = first.find("type");
  if (type == first.end() || !type->is_string() || *type != "number") return nullptr;
  return &first;
}

}  // namespace

service::Result<json> command(const entity::DeviceSchema& table, const entity::DeviceSchema* record,
                              const entity::Command& cmd) {
  // The table's own commands come first and the record's are a fallback, so when both define the
  // same name the table's definition wins. Batches pass a null record and can therefore use table
  // commands only.
  const json* found = FindByText(table.commands, "name", cmd.name);
  if (found == nullptr && record != nullptr) found = FindByText(record->commands, "name", cmd.name);
  if (found == nullptr || found->empty())
    return service::New400Response(kCodeNoCommand, kMsgNoCommand);
  // A copy, because the parameters are written into it below and the table and record must stay as
  // they were read.
  json definition = *found;
  if (const json* form = NumberForm(definition)) {
    json params = json::object();
    // Every parameter is converted with the one form found above, whatever its key. Parameters
    // that are not an object, null included, leave `params` as an empty object here.
    if (cmd.params.is_object()) {
      for (const auto& [key, value] : cmd.params.items()) {
        auto converted = convertValue(*form, value);
        if (converted.ok()) {
          // There are three ways out of a conversion: the converted value is used, a nil-value
          // error ends the command, and any other error keeps the value as the caller sent it. If
          // convertValue rejects "abc" with an ordinary error, "abc" goes on to the driver.
          params[key] = *converted;
        } else if (IsErrValNil(converted.error())) {
          return std::move(converted).error();
        } else {
          params[key] = value;
        }
      }
    }
    definition["params"] = std::move(params);
  } else if (!cmd.params.is_null()) {
    // Reached when no number form applies. The request's parameters replace those of the
    // definition as they are; a null request leaves the definition's own "params", if it has one,
    // in place.
    definition["params"] = cmd.params;
  }
  return definition;
}

service::Result<json> tag(const entity::DeviceSchema& table, const entity::DeviceSchema& record,
                          const std::string& tag_id, const json& value) {
  // The same lookup order as for commands: the table's tag hides a tag of the record with the same
  // id.
  const json* found = FindByText(table.tags, "id", tag_id);
  if (found == nullptr) found = FindByText(record.tags, "id", tag_id);
  if (found == nullptr || found->empty()) return service::New400Response(kCodeNoTag, kMsgNoTag);
  json definition = *found;
  // Set without a condition, unlike in command(): a null value is written as null and overrides
  // any "params" the tag definition had.
  definition["params"] = value;
  return definition;
}

namespace {

// The JSON text size of an operation log's parameters when it passes the
// bound; 0 otherwise.
size_t OversizeParams(const json& operation) {
  auto data = operation.find("data");
  if (data == operation.end() || !data->is_object()) return 0;
  auto params = data->find("params");
  if (params == data->end()) return 0;
  // The size is that of the serialized text, not of the values in memory: the string abc counts 5
  // bytes with its quotes and {"a":1} counts 7. Parameters of exactly kMaxOperationParams bytes
  // are still accepted.
  const size_t size = params->dump().size();
  return size > kMaxOperationParams ? size : 0;
}

}  // namespace

void BoundOperationParams(json& operation) {
  // Changes the document in place and replaces the whole "params" value with a short text, so its
  // type may turn from object to string. Within the bound, nothing is touched.
  if (const size_t size = OversizeParams(operation); size > 0) {
    operation["data"]["params"] = service::Sprintf("(parameters of %d bytes left out)", size);
  }
}

// ---- the kinds of attempt ----

constexpr char kStepBatchFailed[] = "指令执行失败";

// `extern` is needed because a const at namespace scope is otherwise private to its file. Commands
// store the instruction after the table description is read, look at the record as well as the
// table, run the parameter script, and fire their "send" trigger only once the definition has been
// encoded.
extern const AttemptKind kCommandAttempt{
    .send = AttemptKind::Send::kRun,
    .operation_message = kOperationType,
    .step_done = kStepCommandDone,
    .step_failed = "",
    .encoding_code = kCodeCommandEncoding,
    .instruction_first = false,
    .reads_record = true,
    .tag_record_error = false,
    .scripts = true,
    .triggers = true,
    .trigger_before_encode = false,
    .operation_signatures = true,
    .operation_table_from_schema = false,
    .log_failure_as_error = true,
    .log_failure = kLogSaveOperation,
};

// Tag writes run no script and fire "send" before encoding, so flows see "send" even for a value
// that then cannot be encoded. Their operation log takes the table id from the schema that was
// read, and a failed record read gets its own message.
extern const AttemptKind kTagAttempt{
    .send = AttemptKind::Send::kWriteTag,
    .operation_message = kTagOperationMessage,
    .step_done = kStepTagDone,
    .step_failed = "",
    .encoding_code = kCodeTagEncoding,
    .instruction_first = false,
    .reads_record = true,
    .tag_record_error = true,
    .scripts = false,
    .triggers = true,
    .trigger_before_encode = true,
    .operation_signatures = false,
    .operation_table_from_schema = true,
    .log_failure_as_error = false,
    .log_failure = kLogSaveTagOperation,
};

// One attempt serves the whole list of records in a single driver request. The instruction is
// stored before anything is read, so even an unreadable table description leaves an instruction
// and a step log. No record is read, and RunAttempt fires no flow triggers for this kind.
extern const AttemptKind kBatchAttempt{
    .send = AttemptKind::Send::kBatchRun,
    .operation_message = kOperationType,
    .step_done = kStepCommandDone,
    .step_failed = kStepBatchFailed,
    .encoding_code = kCodeCommandEncoding,
    .instruction_first = true,
    .reads_record = false,
    .tag_record_error = false,
    .scripts = true,
    .triggers = false,
    .trigger_before_encode = false,
    .operation_signatures = false,
    .operation_table_from_schema = false,
    .log_failure_as_error = false,
    .log_failure = kLogSaveOperation,
};

// What an attempt leaves behind whatever its outcome: the step log (saved
// when the instruction was stored) and the operation log.
struct CommandService::Attempt {
  // One number joins everything an attempt leaves: the instruction's relation, the step log, the
  // journal entry and the request to the driver. RunAttempt makes a new one for each attempt, so a
  // retry never reuses it.
  std::string serial_no;
  // Taken once, and used as the instruction's time and in the journal. The step's time starts with
  // this value too, but SaveStep moves it to the moment of saving.
  std::string start;
  entity::DriverInstructLogSchema step;
  // Set by StoreInstruction after its transaction succeeds. It also tells RunAttempt whether the
  // operation log may still go to the outbox by itself.
  bool save_step = false;
  json operation;
  // A failure is a failed step unless the body says otherwise.
  CountedOutcome outcome = CountedOutcome::kFailed;
};

// Every child is taken once here, so counting is an index and an atomic.
struct CommandService::Counters {
  // The raw pointers below lead to what these families return from With and Get, so the families
  // are held here for as long as the pointers are in use.
  std::shared_ptr<service::metrics::CounterFamily> requests_family, attempts_family;
  std::shared_ptr<service::metrics::HistogramFamily> duration_family;
  std::shared_ptr<service::metrics::GaugeFamily> batches_family;
  // [kind][outcome][trigger type]
  std::array<
      std::array<std::array<service::metrics::Counter*, kTriggerLabels.size()>, kCountedOutcomes>,
      kCountedKinds>
      requests{};
  std::array<service::metrics::Counter*, kCountedKinds> attempts{};
  std::array<service::metrics::Histogram*, kCountedKinds> duration{};
  service::metrics::Gauge* batches_running = nullptr;

  explicit Counters(service::metrics::Registry& r)
      : requests_family(r.Counter("driver_commands_total",
                                  "Commands, tag writes and batches by how they ended; once per "
                                  "request, whatever its retries.",
                                  {"kind", "outcome", "trigger_type"})),
        attempts_family(r.Counter("driver_command_attempts_total",
                                  "Attempts of commands, tag writes and batches, retries included.",
                                  {"kind"})),
        duration_family(r.Histogram("driver_command_duration_seconds",
                                    "Time of a whole request, its retries included.", {"kind"})),
        batches_family(r.Gauge("driver_batches_running", "Batch commands in progress.")) {
    // The three indexes must run in the same order as in Count: kind, outcome, trigger type.
    // Swapping two would still compile and mix up the series.
    for (size_t k = 0; k < kCountedKinds; ++k) {
      for (size_t o = 0; o < kCountedOutcomes; ++o) {
        for (size_t t = 0; t < kTriggerLabels.size(); ++t) {
          requests[k][o][t] =
              &requests_family->With({kKindLabels[k], kOutcomeLabels[o], kTriggerLabels[t]});
        }
      }
      attempts[k] = &attempts_family->With({kKindLabels[k]});
      duration[k] = &duration_family->With({kKindLabels[k]});
    }
    batches_running = &batches_family->Get();
  }
};

CommandService::CommandService(CommandOptions options, CommandDeps deps,
                               std::shared_ptr<DriverExchanges> hub)
    : retry_limit_(options.retry_limit > 0 ? options.retry_limit : kDefaultRetryLimit),
      deps_(std::move(deps)),
      hub_(std::move(hub)),
      batch_parallel_(options.batch_parallel > 0 ? options.batch_parallel : kDefaultBatchParallel),
      batch_log_ttl_(options.batch_log_ttl),
      counters_(deps_.metrics ? std::make_unique<Counters>(*deps_.metrics) : nullptr),
      batch_pool_(std::make_unique<BatchPool>(batch_parallel_)) {
  // RouteOf uses the routing table without a null check, so an empty one stands in when none was
  // given; lookups then go to that table.
  if (!deps_.routes) deps_.routes = std::make_shared<RoutingTable>();
}

// Stop runs here, in the destructor's body, while every member, the batch pool and the hub
// included, still exists.
CommandService::~CommandService() { Stop(); }

int64_t CommandService::Attempts(int64_t retry) const {
  // A negative retry means no retry: one attempt, never a success that did
  // not reach the device.
  return retry > 0 ? std::min(retry, retry_limit_) + 1 : 1;
}

void CommandService::Count(CountedKind kind, CountedOutcome outcome,
                           const std::string& trigger_type, Clock::time_point started) const {
  // `counters_` is null when the service was built without a metrics registry, so each method that
  // counts has to test it first.
  if (!counters_) return;
  const auto k = static_cast<size_t>(kind);
  counters_->requests[k][static_cast<size_t>(outcome)][TriggerIndex(trigger_type)]->Inc();
  counters_->duration[k]->Observe(std::chrono::duration<double>(Clock::now() - started).count());
}

void CommandService::CountNotRun(const std::string& trigger_type, size_t n) const {
  // For batch members that were never started: they count as cancelled requests, and add neither a
  // duration nor an attempt.
  if (!counters_ || n == 0) return;
  counters_
      ->requests[static_cast<size_t>(CountedKind::kBatchMember)]
                [static_cast<size_t>(CountedOutcome::kCancelled)][TriggerIndex(trigger_type)]
      ->Inc(static_cast<double>(n));
}

std::shared_ptr<void> CommandService::BatchRunning() const {
  // A null handle is a valid result here and simply releases nothing. Otherwise the gauge goes up
  // now and comes down once, when the last copy of the handle is dropped, so tasks of one batch
  // should share copies rather than call this again.
  if (!counters_) return nullptr;
  service::metrics::Gauge* gauge = counters_->batches_running;
  gauge->Add(1);
  // Released with the last task that holds it, whichever way the batch ends.
  return std::shared_ptr<void>(gauge,
                               [](void* g) { static_cast<service::metrics::Gauge*>(g)->Add(-1); });
}

service::Result<json> CommandService::Retry(const service::Context& ctx, CountedKind kind,
                                            int64_t attempts,
                                            const std::function<service::Result<json>()>& attempt) {
  // This starting value is a success, so `attempts` must be at least 1 or the caller would be told
  // that a command ran which never did. Attempts guarantees that by adding 1 to the retries or
  // returning 1.
  service::Result<json> result = json();
  service::metrics::Counter* counted =
      counters_ ? counters_->attempts[static_cast<size_t>(kind)] : nullptr;
  // The first attempt runs even if the context is already done; the check applies to repeats. Any
  // failure is repeated, a refusal too, and there is no pause in between. With 4 attempts where
  // the third succeeds, the attempt counter rises by 3 and the third result is returned.
  for (int64_t i = 0; i < attempts; ++i) {
    // Nobody waits for the answer of a caller that has gone, and a stopping
    // service starts nothing new: the last attempt's outcome stands.
    if (i > 0 && (ctx.Done() || Stopping())) break;
    if (counted) counted->Inc();
    result = attempt();
    if (result.ok()) break;
  }
  return result;
}

// ---- the steps of an attempt ----

service::Result<entity::TableStruct> CommandService::ReadTableSchema(
    const service::Context& ctx, const std::string& project, const std::string& table_id) const {
  json out;
  // A failed request and an undecodable reply both get kCodeTableSchema, so the caller sees one
  // code for "the table description could not be had".
  auto got = deps_.platform->GetTableSchema(ctx, project, table_id, &out);
  if (!got.ok()) return service::WrapCode(got.error(), kCodeTableSchema);
  auto table = entity::Decode<entity::TableStruct>(out);
  if (!table.ok()) return service::WrapCode(table.error(), kCodeTableSchema);
  return table;
}

service::Status CommandService::StoreInstruction(const service::Context& ctx,
                                                 const std::string& project,
                                                 entity::DriverInstructSchema form,
                                                 Attempt& a) const {
  // With instruction storage switched off the attempt goes on as normal, but save_step stays
  // false, so it has no step log or journal entry either.
  if (deps_.close_driver_instruct) return service::Ok();
  if (!deps_.instructs || !deps_.instruct_logs) {
    return service::New400Response(kCodeInstructStore, "instruction store is not available");
  }
  // The id is made here rather than left to the database, because the relation needs it before the
  // transaction starts. `form` is taken by value so that setting the id and time does not reach
  // the caller.
  form.id = entity::NewObjectID();
  form.time = a.start;
  auto record = entity::ToDriverInstruct(form);
  if (!record.ok()) return service::WrapCode(record.error(), kCodeInstructStore);
  entity::DriverInstructRelation relation;
  relation.instructid = record->id;
  relation.serial_no = a.serial_no;
  // One transaction: an instruction is never stored without its relation.
  if (auto st = deps_.instructs->CreateWithRelation(ctx, project, &*record, &relation); !st.ok()) {
    return service::WrapCode(st.error(), kCodeInstructStore);
  }
  // Set only after the commit, so a step log never refers to an instruction that was not stored.
  // Begin opens the journal entry that SaveStep closes; an entry still open after the process
  // ended is what RecoverInterrupted turns into an interrupted step.
  a.save_step = true;
  if (deps_.journal) deps_.journal->Begin(project, a.serial_no, a.start);
  return service::Ok();
}

service::Result<std::vector<entity::TableDataSchema>> CommandService::ReadRecord(
    const service::Context& ctx, const std::string& project, const std::string& table_id,
    const std::string& id) const {
  service::database::QueryOption q;
  q.filter = {{"id", id}};
  // Only these fields are requested. The command and tag lookups need "device"; anything else of
  // the record they should ever use has to be added here.
  q.project = {"id", "name", "device"};
  json out;
  auto got = deps_.platform->QueryTableDataByTableId(ctx, project, table_id,
                                                     service::database::ToJSON(q), &out);
  if (!got.ok()) return std::move(got).error();
  std::vector<entity::TableDataSchema> records;
  // A null reply means no record was found and gives an empty list. Body turns that into its own
  // "no record" answer, so it must not become an error here.
  if (out.is_null()) return records;
  if (!out.is_array()) {
    return service::New400Response(entity::kCodeParseRequest,
                                   "json: cannot read %s into a list of records", out.type_name());
  }
  records.reserve(out.size());
  for (const auto& item : out) {
    auto decoded = entity::Decode<entity::TableDataSchema>(item);
    if (!decoded.ok()) return std::move(decoded).error();
    records.push_back(std::move(*decoded));
  }
  return records;
}

service::Result<std::string> CommandService::RouteOf(const std::string& project,
                                                     const std::string& table_id) const {
  // Two conditions must hold before anything is sent: some driver service is routed for this
  // table, and the hub accepts that service for the project. Either failure is returned to Body,
  // which counts it as refused.
  auto service_id = deps_.routes->ServiceOf(project, table_id);
  if (!service_id) return service::New400Response(kCodeNotRouted, kMsgNotRouted);
  if (auto st = hub_->InProject(project, *service_id); !st.ok()) return std::move(st).error();
  return *service_id;
}

service::Context CommandService::Closing(const service::Context& ctx) const {
  // While stopping, a slow store or sibling must not hold the stop up.
  return Stopping() ? ctx.Detached().WithTimeout(kClosingAtStop) : ctx.Detached();
}

bool CommandService::WantsLog(const std::string& trigger_type) const {
  // Both parts are needed to drop the log: with close_log_with_service set, a "service" call is
  // not logged while a "user" call is. With it unset, every trigger type is logged.
  return !(deps_.close_log_with_service && trigger_type == kTriggerService);
}

bool CommandService::SaveStep(const service::Context& ctx, const std::string& project, Attempt& a,
                              bool operation_log) const {
  // Nothing to do unless the instruction was stored. This also protects the use of `instruct_logs`
  // below, since save_step is set only after StoreInstruction has found that store present.
  if (!a.save_step) return false;
  a.step.time = Now();
  auto record = entity::ToDriverInstructLog(a.step);
  // Saved even when the caller has gone: the step is the record of what the
  // driver was asked.
  const service::Context closing = Closing(ctx);
  std::optional<service::database::Insert> entry;
  // Reserve may give nothing, for instance when it has no room to offer; the step log is then
  // written with an empty list of extra inserts.
  if (operation_log && deps_.outbox) entry = deps_.outbox->Reserve(project, a.operation);
  std::vector<service::database::Insert> also;
  if (entry) also.push_back(std::move(*entry));
  auto st = deps_.instruct_logs->CreateWith(closing, project, &record, std::move(also));
  // Moving the insert out leaves the optional engaged, so this still tells whether a reservation
  // was made. Each reservation must be settled with one call, Committed or Released.
  if (entry) {
    if (st.ok()) {
      deps_.outbox->Committed(project);
    } else {
      deps_.outbox->Released();
      // The step must not be lost for the outbox's sake.
      st = deps_.instruct_logs->Create(closing, project, &record);
    }
  }
  if (!st.ok()) {
    service::logger::WithContext(ctx).Errorf(kLogSaveStep, project, st.error().Error());
  }
  if (deps_.journal) deps_.journal->End(a.serial_no);
  return entry.has_value() && st.ok();
}

service::Status CommandService::WriteLog(const service::Context& ctx, const std::string& project,
                                         const json& operation, bool outbox) const {
  if (!deps_.platform) return service::InternalError("platform client is not available");
  // Written even when the caller has gone: the command may have reached the
  // device, and the audit trail must say so.
  const service::Context closing = Closing(ctx);
  // The outbox is tried only when the caller allows it, and if it cannot take the entry the log
  // goes straight to the platform instead.
  if (outbox && deps_.outbox && deps_.outbox->Put(closing, project, operation).ok()) {
    return service::Ok();
  }
  // A copy only when the parameters must be left out.
  const json* log = &operation;
  json bounded;
  // The bound is applied on this direct path. `operation` itself is not changed, and the large
  // copy is paid for only when there is something to cut.
  if (OversizeParams(operation) > 0) {
    bounded = operation;
    BoundOperationParams(bounded);
    log = &bounded;
  }
  auto st = deps_.platform->CreateLog(closing, project, *log, nullptr);
  if (!st.ok()) return service::WrapCode(st.error(), kCodeOperationLog);
  return service::Ok();
}

void CommandService::Trigger(const service::Context& ctx, const Caller& caller,
                             const Target& target, const std::string& status,
                             BatchTally* tally) const {
  // Without flows there is nothing to fire, and the attempt goes on.
  if (!deps_.flows) return;
  std::vector<std::string> failures;
  // Failures are collected only for a batch. Without a tally the flows receive null and `failures`
  // stays empty, so the loop at the end never touches the null tally.
  auto* counted = tally ? &failures : nullptr;
  // Only the first record is named, which is enough because the kinds that fire triggers, commands
  // and tag writes, have exactly one.
  const json record(target.ids.front());
  if (target.write) {
    deps_.flows->OnCommand(ctx, caller.trigger_type, caller.project, caller.user_id,
                           target.table_id, record, status, *target.write, counted);
  } else {
    deps_.flows->OnCommand(ctx, caller.trigger_type, caller.project, caller.user_id,
                           target.table_id, record, status, target.cmd, counted);
  }
  for (const auto& text : failures) tally->Trigger(text);
}

service::Status CommandService::EvalScript(const service::Context& ctx, const std::string& project,
                                           const std::string& table_id, json& def,
                                           entity::Command& cmd, Attempt& a) {
  auto log = service::logger::WithContext(ctx);
  auto script = def.find("paramsScript");
  if (script == def.end() || !script->is_string() ||
      script->get_ref<const std::string&>().empty()) {
    // A missing, empty or non-text script is the normal case of a command without one. It succeeds
    // and leaves the parameters unchanged.
    log.Debugf(kLogNoScript);
    return service::Ok();
  }
  const std::string text = script->get<std::string>();
  log.Debugf(kLogScript, text);
  auto params = def.find("params");
  if (params == def.end() || !params->is_object()) {
    log.Debugf(kLogScriptParamsKind, params == def.end() ? json() : *params);
    return service::Ok();
  }
  // The definition carries the request's own parameters unless a numeric
  // conversion made new ones; then the request sees the evaluated values too.
  const bool shared = NumberForm(def) == nullptr && cmd.params.is_object();
  if (!deps_.scripts) {
    return service::New400Response(kCodeScript, "script runner is not available");
  }
  // Environments (and their `_state`) belong to one project's table.
  const std::string scope = project + '\x1f' + table_id;
  // The same script runs once for each parameter and sees that one value, which its result
  // replaces. An error leaves earlier values already replaced, but the attempt ends there and the
  // definition is dropped with it.
  for (auto& [key, value] : params->items()) {
    auto evaluated = deps_.scripts->Eval(ctx, scope, text, value);
    if (!evaluated.ok()) return service::WrapCode(evaluated.error(), kCodeScript);
    value = std::move(*evaluated);
  }
  log.Debugf(kLogScriptParams, *params);
  log.Debugf(kLogScriptDefinition, def);
  // With a text form, a script that turns "a" into "b" makes the operation log and the later flow
  // triggers show "b". With a number form both keep what the caller sent. The stored instruction
  // has the original parameters either way, since it was saved before the script ran.
  if (shared) {
    cmd.params = *params;
    a.operation["data"]["params"] = *params;
  }
  return service::Ok();
}

// ---- the pipeline ----

service::Result<json> CommandService::RunAttempt(const service::Context& ctx,
                                                 const AttemptKind& kind, const Caller& caller,
                                                 Target target, CountedOutcome* outcome,
                                                 BatchTally* tally) {
  // Wraps Body with everything that must happen whatever its outcome: the operation log is
  // prepared before, and the step log, the result trigger and the operation log follow after.
  // `target` is this attempt's own copy, so parameters changed by a script do not leak into the
  // next retry.
  Attempt a;
  a.serial_no = service::registry::NewRandomUUID();
  a.start = Now();
  a.step.type = kStepType;
  a.step.serial_no = a.serial_no;
  // The step counts as failed until Body has the driver's answer, so every early return in Body is
  // already recorded correctly.
  a.step.status = kStepFailed;
  a.step.desc = kind.step_failed;
  a.step.time = a.start;
  // Built before Body runs, so a failure at the very first step still has a complete operation
  // log. Only the message, and in some kinds the table id or the parameters, change afterwards.
  a.operation = {{"type", kOperationType},
                 {"message", kind.operation_message},
                 {"user", {{"id", caller.user_id}}},
                 {"remoteAddr", caller.client_ip},
                 {"table", {{"id", target.table_id}}}};
  if (target.write) {
    a.operation["tableData"] = {{"id", target.ids.front()}};
    a.operation["data"] = {{"id", target.write->id}, {"params", target.write->params}};
  } else {
    // A batch lists all its records under "tableDatas", while a single command names its one
    // record under "tableData".
    if (kind.send == AttemptKind::Send::kBatchRun) {
      json records = json::array();
      for (const auto& id : target.ids) records.push_back({{"id", id}});
      a.operation["tableDatas"] = std::move(records);
    } else {
      a.operation["tableData"] = {{"id", target.ids.front()}};
    }
    a.operation["data"] = {{"name", target.cmd.name}, {"params", target.cmd.params}};
    if (kind.operation_signatures) {
      if (!target.cmd.signatures.empty()) a.operation["signatures"] = target.cmd.signatures;
      if (!target.cmd.authorizers.empty()) a.operation["authorizers"] = target.cmd.authorizers;
    }
  }

  auto result = Body(ctx, kind, caller, target, a, tally);

  const bool ok = result.ok();
  // The caller's outcome is overwritten by each attempt, so after retries it describes the last
  // one.
  if (outcome) *outcome = ok ? CountedOutcome::kOk : a.outcome;
  // The error text replaces whatever description was set at the start, so the step log says why
  // this attempt failed.
  if (!ok) a.step.desc = result.error().Error();
  a.operation["message"] =
      ok ? std::string(kMsgSucceeded) : service::Sprintf(kMsgFailed, result.error().Error());
  // The step log and the operation log's outbox entry in one transaction.
  const bool wants_log = WantsLog(caller.trigger_type);
  const bool logged = SaveStep(ctx, caller.project, a, wants_log);
  // The result trigger comes after the step has been dealt with. It fires for failures at any
  // stage, also when no "send" was fired because the attempt ended earlier.
  if (kind.triggers) Trigger(ctx, caller, target, ok ? "success" : "fail", tally);
  if (!wants_log) {
    service::logger::WithContext(ctx).Debugf(kLogNoOperationLog);
  } else if (!logged) {
    // With no step log the outbox takes the entry alone; after a failed
    // step transaction the platform is written directly.
    auto st = WriteLog(ctx, caller.project, a.operation, !a.save_step);
    if (!st.ok()) {
      // In a batch the failure goes into the tally, which keeps a count and the first text;
      // otherwise it is logged at the level the kind asks for. The attempt's result stays the
      // same: a command that ran is not reported as failed because its log was not saved.
      if (tally) {
        tally->OperationLog(st.error().Error());
      } else if (kind.log_failure_as_error) {
        service::logger::WithContext(ctx).Errorf(kind.log_failure, st.error().Error());
      } else {
        service::logger::WithContext(ctx).Warnf(kind.log_failure, st.error().Error());
      }
    }
  }
  return result;
}

service::Result<json> CommandService::Body(const service::Context& ctx, const AttemptKind& kind,
                                           const Caller& caller, Target& t, Attempt& a,
                                           BatchTally* tally) {
  const std::string& project = caller.project;
  // The table id is a parameter because the two uses below differ: a batch has only the id from
  // the request, while commands and tag writes use the id of the schema they have read.
  auto form = [&](const std::string& table_id) {
    entity::DriverInstructSchema f;
    f.user = entity::platform::UserSchema{caller.user_id, "", json::object()};
    f.table = entity::platform::TableSchema{table_id, "", json::object()};
    std::vector<json> records;
    records.reserve(t.ids.size());
    for (const auto& id : t.ids) records.push_back({{"id", id}});
    f.table_data = std::move(records);
    if (t.write) {
      f.tag = *t.write;
    } else {
      f.command = t.cmd;
    }
    return f;
  };
  if (kind.instruction_first) {
    if (auto st = StoreInstruction(ctx, project, form(t.table_id), a); !st.ok()) {
      return std::move(st).error();
    }
  }
  // The record does not depend on the table description: both are read at
  // once, and the record's outcome is looked at only where it always was.
  using Records = service::Result<std::vector<entity::TableDataSchema>>;
  service::Beside<Records> record_read;
  // The read gets a reference to `t`, so `t` must not be changed before its result is taken.
  // EvalScript, which may change `t.cmd`, runs only after Get.
  if (kind.reads_record) {
    record_read = service::Beside<Records>(
        deps_.executor.get(), [&] { return ReadRecord(ctx, project, t.table_id, t.ids.front()); });
  }
  // When both reads fail, the table's error is the one returned, since the record's result is
  // taken further down.
  auto table = ReadTableSchema(ctx, project, t.table_id);
  if (!table.ok()) return std::move(table).error();
  // A command or tag write whose table description cannot be read has already returned, so it
  // leaves no instruction and no step log, only its operation log.
  if (!kind.instruction_first) {
    if (auto st = StoreInstruction(ctx, project, form(table->id), a); !st.ok()) {
      return std::move(st).error();
    }
    if (kind.operation_table_from_schema) a.operation["table"]["id"] = table->id;
  }

  // Stays empty for batches. Once set it holds at least one record, because an empty list is
  // refused below; that is why front() can be used without another check.
  std::optional<std::vector<entity::TableDataSchema>> records;
  if (kind.reads_record) {
    auto got = record_read.Get();
    if (!got.ok()) {
      if (kind.tag_record_error) {
        return service::NewResponse(400, 400, json::object(), kMsgTagRecordRead, t.table_id,
                                    t.ids.front(), got.error().Error());
      }
      return service::WrapCode(got.error(), kCodeRecordRead);
    }
    if (got->empty()) {
      // Counted as refused rather than failed, since the request ended before anything was sent to
      // the driver.
      a.outcome = CountedOutcome::kRefused;
      return service::New400Response(kCodeNoRecord, kMsgNoRecord, t.table_id, t.ids.front());
    }
    records = std::move(*got);
  }

  auto definition =
      t.write ? tag(table->device, records->front().device, t.write->id, t.write->params)
              : command(table->device, records ? &records->front().device : nullptr, t.cmd);
  if (!definition.ok()) {
    a.outcome = CountedOutcome::kRefused;
    return std::move(definition).error();
  }
  json& def = *definition;
  // Comes after the lookup, because the script is part of the definition, and before the encoding,
  // because the driver must receive the evaluated values.
  if (kind.scripts) {
    service::logger::WithContext(ctx).Debugf(kLogDefinition, def);
    if (auto st = EvalScript(ctx, project, t.table_id, def, t.cmd, a); !st.ok()) {
      return std::move(st).error();
    }
  }
  // Exactly one of the two "send" places applies to a kind. Both come before the route lookup, so
  // for a device without a routed driver the flows see "send" and then "fail".
  if (kind.triggers && kind.trigger_before_encode) Trigger(ctx, caller, t, "send", tally);
  auto text = entity::EncodeDocument(def);
  if (!text.ok()) {
    a.outcome = CountedOutcome::kRefused;
    return service::WrapCode(text.error(), kind.encoding_code);
  }
  if (kind.triggers && !kind.trigger_before_encode) Trigger(ctx, caller, t, "send", tally);
  auto service_id = RouteOf(project, t.table_id);
  if (!service_id.ok()) {
    a.outcome = CountedOutcome::kRefused;
    return std::move(service_id).error();
  }

  std::string body = service::EscapeHTMLInJSON(std::move(*text));
  service::Result<json> answer = json();
  // The serial number sent here is the one stored with the instruction and the step log, which
  // lets the three be matched. A batch passes its whole id list, the other two only the first id.
  switch (kind.send) {
    case AttemptKind::Send::kRun:
      answer =
          hub_->GrpcRun(ctx, *service_id, t.table_id, t.ids.front(), a.serial_no, std::move(body));
      break;
    case AttemptKind::Send::kWriteTag:
      answer = hub_->GrpcWriteTag(ctx, *service_id, t.table_id, t.ids.front(), a.serial_no,
                                  std::move(body));
      break;
    case AttemptKind::Send::kBatchRun:
      answer =
          hub_->GrpcBatchRun(ctx, *service_id, t.table_id, t.ids, a.serial_no, std::move(body));
      break;
  }
  if (!answer.ok()) {
    // From here on the outcome depends on how far the exchange got: a request the hub could not
    // send is refused, a driver's error is failed, and silence is a timeout or cancelled.
    a.outcome = ExchangeOutcome(ctx, answer.error());
    return std::move(answer).error();
  }
  // The only place where the step becomes a success, so nothing that can fail should be added
  // after it.
  a.step.status = kStepSucceeded;
  a.step.desc = kind.step_done;
  return answer;
}

// ---- commands and tag writes ----

service::Result<json> CommandService::Run(const service::Context& ctx,
                                          const std::string& trigger_type,
                                          const std::string& client_ip,
                                          const std::string& project_id, const std::string& user_id,
                                          const entity::Command& cmd) {
  // Taken before the first check, so the duration covers refused requests as well as all retries.
  const auto started = Started();
  if (!deps_.platform) {
    // Counted as a refused request but not as an attempt, because RunAttempt is never entered; no
    // step or operation log is written.
    Count(CountedKind::kCommand, CountedOutcome::kRefused, trigger_type, started);
    return service::InternalError("commands are not available");
  }
  const Caller caller{trigger_type, client_ip, project_id, user_id};
  const std::vector<std::string> ids{cmd.table_data};
  CountedOutcome outcome = CountedOutcome::kFailed;
  // Each attempt from the parameters as received.
  auto result = Retry(ctx, CountedKind::kCommand, Attempts(cmd.retry), [&] {
    return RunAttempt(ctx, kCommandAttempt, caller, Target{cmd.table, ids, cmd}, &outcome);
  });
  // Once per request: two failed attempts followed by a good one count as a single "ok" here,
  // while the attempt counter has risen by 3.
  Count(CountedKind::kCommand, outcome, trigger_type, started);
  return result;
}

service::Result<json> CommandService::WriteTag(
    const service::Context& ctx, const std::string& trigger_type, const std::string& client_ip,
    const std::string& project, const std::string& user_id, const entity::WriteTag& write) {
  const auto started = Started();
  if (!deps_.platform) {
    Count(CountedKind::kTagWrite, CountedOutcome::kRefused, trigger_type, started);
    return service::InternalError("tag writes are not available");
  }
  const Caller caller{trigger_type, client_ip, project, user_id};
  const std::vector<std::string> ids{write.table_data};
  // A tag write is tried once and does not go through Retry, so its attempt is counted here by
  // hand to keep the attempt metric complete.
  if (counters_) counters_->attempts[static_cast<size_t>(CountedKind::kTagWrite)]->Inc();
  CountedOutcome outcome = CountedOutcome::kFailed;
  auto result =
      RunAttempt(ctx, kTagAttempt, caller, Target{write.table, ids, {}, &write}, &outcome);
  Count(CountedKind::kTagWrite, outcome, trigger_type, started);
  return result;
}

size_t CommandService::RecoverInterrupted(const service::Context& ctx) {
  if (!deps_.journal || !deps_.instruct_logs) return 0;
  size_t saved = 0;
  // Each entry stands for an attempt that reached StoreInstruction but not the end of SaveStep.
  // What the driver did with it is unknown, so the step is recorded as failed with the interrupted
  // text.
  for (const auto& open : deps_.journal->TakeLeftOpen()) {
    entity::DriverInstructLogSchema step;
    step.type = kStepType;
    step.serial_no = open.serial_no;
    step.status = kStepFailed;
    step.desc = kStepInterrupted;
    // The time of recovery, not of the attempt; the serial number leads back to the stored
    // instruction, which has the start time.
    step.time = Now();
    auto record = entity::ToDriverInstructLog(step);
    if (auto st = deps_.instruct_logs->Create(ctx, open.project, &record); !st.ok()) {
      // Stays open in the journal: the next start tries again.
      service::logger::Errorf(kLogSaveStep, open.project, st.error().Error());
      continue;
    }
    // Closed only after the step is stored, so an entry does not leave the journal without its
    // step log.
    deps_.journal->End(open.serial_no);
    ++saved;
  }
  // Failed saves are not in this number; each of them has had its own error line above.
  if (saved > 0) service::logger::Warnf(kLogInterrupted, saved);
  return saved;
}

}  // namespace internal::bll
