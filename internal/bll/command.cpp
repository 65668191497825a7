// Command runs and tag writes: the definition a driver receives, the
// instruction with its serial-number relation and step log, the operation log
// on the platform, the flow triggers, and the exchange with the driver that
// serves the device's table.

#include "internal/bll/command.h"

#include <chrono>
#include <utility>

#include "apiclient/client.h"
#include "internal/bll/attempt_journal.h"
#include "internal/bll/batch_tally.h"
#include "internal/bll/convert_value.h"
#include "internal/bll/driver.h"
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

namespace internal::bll {

namespace {

using nlohmann::json;

constexpr char kTagOperationMessage[] = "发送数据点";
constexpr char kStepType[] = "驱动管理";
constexpr char kStepFailed[] = "失败";
constexpr char kStepTagDone[] = "数据点写入执行成功";
constexpr char kMsgFailed[] = "<span style=\"color: red\">%s</span>";
// The value before the command is not read; its place shows the empty-value
// marker.
constexpr char kMsgSucceeded[] =
    "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>";
constexpr char kLogSaveStep[] = "保存项目[%s]、指令日志错误, %s";
constexpr char kLogSaveTagOperation[] = "保存写数据点执行日志错误, %s";
constexpr char kLogNoOperationLog[] = "不保存指令日志";
constexpr char kLogScript[] = "执行的脚本信息为: %+v";
constexpr char kLogScriptParams[] = "执行脚本后参数信息为: %+v";
constexpr char kLogScriptDefinition[] = "执行脚本后指令信息为: %+v";
constexpr char kLogScriptParamsKind[] = "执行脚本的params参数信息类型不对: %+v";
constexpr char kLogNoScript[] = "脚本不存在或者类型不是字符串！";
constexpr char kTriggerService[] = "service";
constexpr auto kClosingAtStop = std::chrono::seconds(3);
constexpr char kLogInterrupted[] =
    "%d attempts cut short by the last run's end had no step log; saved as interrupted";

std::string Now() {
  return entity::FormatTime(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// The first object of `list` whose `key` is the text `value`.
const json* FindByText(const std::vector<json>& list, const char* key, const std::string& value) {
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
  const json* found = FindByText(table.commands, "name", cmd.name);
  if (found == nullptr && record != nullptr) found = FindByText(record->commands, "name", cmd.name);
  if (found == nullptr || found->empty())
    return service::New400Response(kCodeNoCommand, kMsgNoCommand);
  json definition = *found;
  if (const json* form = NumberForm(definition)) {
    json params = json::object();
    if (cmd.params.is_object()) {
      for (const auto& [key, value] : cmd.params.items()) {
        auto converted = convertValue(*form, value);
        if (converted.ok()) {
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
    definition["params"] = cmd.params;
  }
  return definition;
}

service::Result<json> tag(const entity::DeviceSchema& table, const entity::DeviceSchema& record,
                          const std::string& tag_id, const json& value) {
  const json* found = FindByText(table.tags, "id", tag_id);
  if (found == nullptr) found = FindByText(record.tags, "id", tag_id);
  if (found == nullptr || found->empty()) return service::New400Response(kCodeNoTag, kMsgNoTag);
  json definition = *found;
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
  const size_t size = params->dump().size();
  return size > kMaxOperationParams ? size : 0;
}

}  // namespace

void BoundOperationParams(json& operation) {
  if (const size_t size = OversizeParams(operation); size > 0) {
    operation["data"]["params"] = service::Sprintf("(parameters of %d bytes left out)", size);
  }
}

// ---- one attempt ----

Driver::Attempt Driver::BeginAttempt(const std::string& user_id, const std::string& client_ip,
                                     const std::string& message) const {
  Attempt a;
  a.operation = {{"type", kOperationType},
                 {"message", message},
                 {"user", {{"id", user_id}}},
                 {"remoteAddr", client_ip}};
  a.serial_no = service::registry::NewRandomUUID();
  a.start = Now();
  a.step.type = kStepType;
  a.step.serial_no = a.serial_no;
  a.step.status = kStepFailed;
  a.step.time = a.start;
  return a;
}

service::Result<entity::TableStruct> Driver::ReadTableSchema(const service::Context& ctx,
                                                             const std::string& project,
                                                             const std::string& table_id) const {
  json out;
  auto got = deps_.platform->GetTableSchema(ctx, project, table_id, &out);
  if (!got.ok()) return service::WrapCode(got.error(), kCodeTableSchema);
  auto table = entity::Decode<entity::TableStruct>(out);
  if (!table.ok()) return service::WrapCode(table.error(), kCodeTableSchema);
  return table;
}

service::Status Driver::StoreInstruction(const service::Context& ctx, const std::string& project,
                                         entity::DriverInstructSchema form, Attempt& a) const {
  if (deps_.close_driver_instruct) return service::Ok();
  if (!deps_.instructs || !deps_.instruct_logs) {
    return service::New400Response(kCodeInstructStore, "instruction store is not available");
  }
  form.id = entity::NewObjectID();
  form.time = a.start;
  auto record = entity::ToDriverInstruct(form);
  if (!record.ok()) return service::WrapCode(record.error(), kCodeInstructStore);
  if (auto st = deps_.instructs->Create(ctx, project, &*record); !st.ok()) {
    return service::WrapCode(st.error(), kCodeInstructStore);
  }
  entity::DriverInstructRelation relation;
  relation.instructid = record->id;
  relation.serial_no = a.serial_no;
  if (auto st = deps_.instruct_logs->CreateInstructLogRelation(ctx, project, &relation); !st.ok()) {
    return service::WrapCode(st.error(), kCodeRelationStore);
  }
  a.save_step = true;
  if (deps_.journal) deps_.journal->Begin(project, a.serial_no, a.start);
  return service::Ok();
}

service::Result<std::vector<entity::TableDataSchema>> Driver::ReadRecord(
    const service::Context& ctx, const std::string& project, const std::string& table_id,
    const std::string& id) const {
  service::database::QueryOption q;
  q.filter = {{"id", id}};
  q.project = {"id", "name", "device"};
  json out;
  auto got = deps_.platform->QueryTableDataByTableId(ctx, project, table_id,
                                                     service::database::ToJSON(q), &out);
  if (!got.ok()) return std::move(got).error();
  std::vector<entity::TableDataSchema> records;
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

service::Result<std::string> Driver::RouteOf(const std::string& project,
                                             const std::string& table_id) const {
  auto service_id = ServiceOfTable(project, table_id);
  if (!service_id) return service::New400Response(kCodeNotRouted, kMsgNotRouted);
  if (auto st = InProject(project, *service_id); !st.ok()) return std::move(st).error();
  return *service_id;
}

service::Context Driver::Closing(const service::Context& ctx) const {
  // While stopping, a slow store or sibling must not hold the stop up.
  return Stopping() ? ctx.Detached().WithTimeout(kClosingAtStop) : ctx.Detached();
}

void Driver::SaveStep(const service::Context& ctx, const std::string& project, Attempt& a,
                      const service::Status& outcome) const {
  if (!a.save_step) return;
  if (!outcome.ok()) a.step.desc = outcome.error().Error();
  a.step.time = Now();
  auto record = entity::ToDriverInstructLog(a.step);
  // Saved even when the caller has gone: the step is the record of what the
  // driver was asked.
  if (auto st = deps_.instruct_logs->Create(Closing(ctx), project, &record); !st.ok()) {
    service::logger::WithContext(ctx).Errorf(kLogSaveStep, project, st.error().Error());
  }
  if (deps_.journal) deps_.journal->End(a.serial_no);
}

void Driver::FinishOperation(Attempt& a, const service::Status& outcome) {
  a.operation["message"] = outcome.ok() ? std::string(kMsgSucceeded)
                                        : service::Sprintf(kMsgFailed, outcome.error().Error());
}

service::Status Driver::writeLog(const service::Context& ctx, const std::string& trigger_type,
                                 const std::string& project, const json& operation) {
  if (deps_.close_log_with_service && trigger_type == kTriggerService) {
    service::logger::WithContext(ctx).Debugf(kLogNoOperationLog);
    return service::Ok();
  }
  if (!deps_.platform) return service::InternalError("platform client is not available");
  // A copy only when the parameters must be left out.
  const json* log = &operation;
  json bounded;
  if (OversizeParams(operation) > 0) {
    bounded = operation;
    BoundOperationParams(bounded);
    log = &bounded;
  }
  // Written even when the caller has gone: the command may have reached the
  // device, and the audit trail must say so.
  auto st = deps_.platform->CreateLog(Closing(ctx), project, *log, nullptr);
  if (!st.ok()) return service::WrapCode(st.error(), kCodeOperationLog);
  return service::Ok();
}

template <class Request>
void Driver::Trigger(const service::Context& ctx, const std::string& trigger_type,
                     const std::string& project, const std::string& user_id,
                     const std::string& table_id, const std::string& record_id,
                     const std::string& status, const Request& request, BatchTally* tally) {
  if (!deps_.flows) return;
  if (!tally) {
    deps_.flows->OnCommand(ctx, trigger_type, project, user_id, table_id, json(record_id), status,
                           request);
    return;
  }
  std::vector<std::string> failures;
  deps_.flows->OnCommand(ctx, trigger_type, project, user_id, table_id, json(record_id), status,
                         request, &failures);
  for (const auto& text : failures) tally->Trigger(text);
}

service::Result<json> Driver::Run(const service::Context& ctx, const std::string& trigger_type,
                                  const std::string& client_ip, const std::string& project_id,
                                  const std::string& user_id, const entity::Command& cmd) {
  if (!deps_.platform) return service::InternalError("commands are not available");
  const int64_t attempts = Attempts(cmd.retry);
  service::Result<json> result = json();
  for (int64_t i = 0; i < attempts; ++i) {
    // Nobody waits for the answer of a caller that has gone, and a stopping
    // service starts nothing new: the last attempt's outcome stands.
    if (i > 0 && (ctx.Done() || Stopping())) break;
    result = run(ctx, trigger_type, client_ip, project_id, user_id, cmd);
    if (result.ok()) break;
  }
  return result;
}

service::Result<json> Driver::run(const service::Context& ctx, const std::string& trigger_type,
                                  const std::string& client_ip, const std::string& project,
                                  const std::string& user_id, entity::Command cmd,
                                  BatchTally* tally) {
  Attempt a = BeginAttempt(user_id, client_ip, kOperationType);
  a.operation["table"] = {{"id", cmd.table}};
  a.operation["tableData"] = {{"id", cmd.table_data}};
  a.operation["data"] = {{"name", cmd.name}, {"params", cmd.params}};
  if (!cmd.signatures.empty()) a.operation["signatures"] = cmd.signatures;
  if (!cmd.authorizers.empty()) a.operation["authorizers"] = cmd.authorizers;

  auto body = [&]() -> service::Result<json> {
    auto log = service::logger::WithContext(ctx);
    auto table = ReadTableSchema(ctx, project, cmd.table);
    if (!table.ok()) return std::move(table).error();

    entity::DriverInstructSchema form;
    form.user = entity::platform::UserSchema{user_id, "", json::object()};
    form.table = entity::platform::TableSchema{table->id, "", json::object()};
    form.table_data = std::vector<json>{{{"id", cmd.table_data}}};
    form.command = cmd;
    if (auto st = StoreInstruction(ctx, project, std::move(form), a); !st.ok()) {
      return std::move(st).error();
    }

    auto records = ReadRecord(ctx, project, cmd.table, cmd.table_data);
    if (!records.ok()) return service::WrapCode(records.error(), kCodeRecordRead);
    if (records->empty()) {
      return service::New400Response(kCodeNoRecord, kMsgNoRecord, cmd.table, cmd.table_data);
    }

    auto definition = command(table->device, &records->front().device, cmd);
    if (!definition.ok()) return std::move(definition).error();
    json& def = *definition;
    log.Debugf(kLogDefinition, def);
    if (auto st = EvalScript(ctx, project, cmd.table, def, cmd, a); !st.ok()) {
      return std::move(st).error();
    }

    auto text = entity::EncodeDocument(def);
    if (!text.ok()) return service::WrapCode(text.error(), kCodeCommandEncoding);
    Trigger(ctx, trigger_type, project, user_id, cmd.table, cmd.table_data, "send", cmd, tally);
    auto service_id = RouteOf(project, cmd.table);
    if (!service_id.ok()) return std::move(service_id).error();
    auto answer = GrpcRun(ctx, *service_id, cmd.table, cmd.table_data, a.serial_no,
                          service::EscapeHTMLInJSON(std::move(*text)));
    if (!answer.ok()) return std::move(answer).error();
    a.step.status = kStepSucceeded;
    a.step.desc = kStepCommandDone;
    return answer;
  };
  auto result = body();

  service::Status outcome = result.ok() ? service::Ok() : service::Status(result.error());
  SaveStep(ctx, project, a, outcome);
  FinishOperation(a, outcome);
  Trigger(ctx, trigger_type, project, user_id, cmd.table, cmd.table_data,
          outcome.ok() ? "success" : "fail", cmd, tally);
  if (auto st = writeLog(ctx, trigger_type, project, a.operation); !st.ok()) {
    if (tally) {
      tally->OperationLog(st.error().Error());
    } else {
      service::logger::WithContext(ctx).Errorf(kLogSaveOperation, st.error().Error());
    }
  }
  return result;
}

service::Status Driver::EvalScript(const service::Context& ctx, const std::string& project,
                                   const std::string& table_id, json& def, entity::Command& cmd,
                                   Attempt& a) {
  auto log = service::logger::WithContext(ctx);
  auto script = def.find("paramsScript");
  if (script == def.end() || !script->is_string() ||
      script->get_ref<const std::string&>().empty()) {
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
  for (auto& [key, value] : params->items()) {
    auto evaluated = deps_.scripts->Eval(ctx, scope, text, value);
    if (!evaluated.ok()) return service::WrapCode(evaluated.error(), kCodeScript);
    value = std::move(*evaluated);
  }
  log.Debugf(kLogScriptParams, *params);
  log.Debugf(kLogScriptDefinition, def);
  if (shared) {
    cmd.params = *params;
    a.operation["data"]["params"] = *params;
  }
  return service::Ok();
}

size_t Driver::RecoverInterrupted(const service::Context& ctx) {
  if (!deps_.journal || !deps_.instruct_logs) return 0;
  size_t saved = 0;
  for (const auto& open : deps_.journal->TakeLeftOpen()) {
    entity::DriverInstructLogSchema step;
    step.type = kStepType;
    step.serial_no = open.serial_no;
    step.status = kStepFailed;
    step.desc = kStepInterrupted;
    step.time = Now();
    auto record = entity::ToDriverInstructLog(step);
    if (auto st = deps_.instruct_logs->Create(ctx, open.project, &record); !st.ok()) {
      // Stays open in the journal: the next start tries again.
      service::logger::Errorf(kLogSaveStep, open.project, st.error().Error());
      continue;
    }
    deps_.journal->End(open.serial_no);
    ++saved;
  }
  if (saved > 0) service::logger::Warnf(kLogInterrupted, saved);
  return saved;
}

// ---- tag write ----

service::Result<json> Driver::WriteTag(const service::Context& ctx, const std::string& trigger_type,
                                       const std::string& client_ip, const std::string& project,
                                       const std::string& user_id, const entity::WriteTag& write) {
  if (!deps_.platform) return service::InternalError("tag writes are not available");
  Attempt a = BeginAttempt(user_id, client_ip, kTagOperationMessage);
  a.operation["table"] = {{"id", write.table}};
  a.operation["tableData"] = {{"id", write.table_data}};
  a.operation["data"] = {{"id", write.id}, {"params", write.params}};

  auto body = [&]() -> service::Result<json> {
    auto table = ReadTableSchema(ctx, project, write.table);
    if (!table.ok()) return std::move(table).error();
    entity::DriverInstructSchema form;
    form.user = entity::platform::UserSchema{user_id, "", json::object()};
    form.table = entity::platform::TableSchema{table->id, "", json::object()};
    form.table_data = std::vector<json>{{{"id", write.table_data}}};
    form.tag = write;
    if (auto st = StoreInstruction(ctx, project, std::move(form), a); !st.ok()) {
      return std::move(st).error();
    }
    a.operation["table"]["id"] = table->id;

    auto records = ReadRecord(ctx, project, write.table, write.table_data);
    if (!records.ok()) {
      return service::NewResponse(400, 400, json::object(), kMsgTagRecordRead, write.table,
                                  write.table_data, records.error().Error());
    }
    if (records->empty()) {
      return service::New400Response(kCodeNoRecord, kMsgNoRecord, write.table, write.table_data);
    }
    auto definition = tag(table->device, records->front().device, write.id, write.params);
    if (!definition.ok()) return std::move(definition).error();
    Trigger(ctx, trigger_type, project, user_id, write.table, write.table_data, "send", write);
    auto text = entity::EncodeDocument(*definition);
    if (!text.ok()) return service::WrapCode(text.error(), kCodeTagEncoding);
    auto service_id = RouteOf(project, write.table);
    if (!service_id.ok()) return std::move(service_id).error();
    auto answer = GrpcWriteTag(ctx, *service_id, write.table, write.table_data, a.serial_no,
                               service::EscapeHTMLInJSON(std::move(*text)));
    if (!answer.ok()) return std::move(answer).error();
    a.step.status = kStepSucceeded;
    a.step.desc = kStepTagDone;
    return answer;
  };
  auto result = body();

  service::Status outcome = result.ok() ? service::Ok() : service::Status(result.error());
  SaveStep(ctx, project, a, outcome);
  FinishOperation(a, outcome);
  Trigger(ctx, trigger_type, project, user_id, write.table, write.table_data,
          outcome.ok() ? "success" : "fail", write);
  if (auto st = writeLog(ctx, trigger_type, project, a.operation); !st.ok()) {
    service::logger::WithContext(ctx).Warnf(kLogSaveTagOperation, st.error().Error());
  }
  return result;
}

}  // namespace internal::bll
