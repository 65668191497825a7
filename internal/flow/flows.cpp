/*
 * Decides which flows a driver event or a command sets off, and starts them on the platform.
 * TriggerCommand and TriggerDriverEvent check their input, take the project's flows of one type
 * from FlowTypeCache, filter them with Eligible and the flow's settings, and hand the matches to
 * StartFlow. The cached lists are shared and not edited in place, so expiring a flow swaps in a
 * changed copy. A flow that fails to start is tallied and reported while the loop goes on; bad
 * input and failed lookups end the call. Each such call adds one outcome to the counters if
 * metrics are configured.
 */
#include "internal/flow/flows.h"

#include <algorithm>
#include <set>

#include "apiclient/errors.h"
#include "internal/flow/unique_time.h"
#include "service/database/time_text.h"

namespace internal::flow {

namespace {

using nlohmann::json;
using service::Sprintf;
using service::database::FormatLocal19;
using service::database::ParseTimeText;

constexpr char kFlowObject[] = "flow";
constexpr char kPublished[] = "published";
constexpr char kFlowTypeCommand[] = "command";
constexpr char kFlowTypeDriverEvent[] = "driverEvent";
// The columns GetByType asks for. A field the filters read must be listed here, since a missing
// one reads as empty or false and not as an error: without "disable", a disabled flow would pass
// Eligible.
constexpr const char* kFlowColumns[] = {"id",         "name",        "flow",      "settings",
                                        "type",       "disable",     "isDelete",  "invalid",
                                        "createTime", "modifyTime",  "startTime", "endTime",
                                        "extra",      "publishFlow", "status"};

// Errors.
constexpr char kErrCacheKind[] = "类型流程缓存值类型错误";
constexpr char kErrQuery[] = "查询接口错误,%s";
constexpr char kErrByType[] = "按类型查询流程错误,%s";
constexpr char kErrNoTableDataId[] = "数据消息中tableDataId字段不存在或类型错误";
constexpr char kErrNoTableId[] = "数据消息中tableId字段不存在或类型错误";
constexpr char kErrNoCommand[] = "数据消息中command字段不存在或类型错误";
constexpr char kErrNoCommandName[] = "数据消息中command对象中name字段不存在或类型错误";
constexpr char kErrNoCmdStatus[] = "数据消息中cmdStatus字段不存在或类型错误";
constexpr char kErrCommandFlows[] = "获取执行指令流程失败: %s";
constexpr char kErrCommandRecord[] = "获取当前模型(%s)的资产(%s)失败:%s";
constexpr char kErrColumns[] = "工作表(%s)中解析工作表字段失败:%s";
constexpr char kErrEmptySelection[] = "记录选择长度为0";
constexpr char kErrNoTable[] = "表id为空";
constexpr char kErrNoRecord[] = "设备id为空";
constexpr char kErrNoEvent[] = "事件id为空";
constexpr char kErrEventFlows[] = "获取驱动事件流程失败: %s";
constexpr char kErrEventRecord[] = "获取当前表[%s]资产[%+v]失败:%s";
constexpr char kErrEventSetting[] = "节点配置中事件id格式错误";
constexpr char kErrNoPublishFlow[] = "流程配置为空";
constexpr char kErrEncodeFlow[] = "流程配置序列化错误,%s";
constexpr char kErrRun[] = "流程触发失败:%s";
constexpr char kErrProperties[] = "properties不是对象";

// Log lines.
constexpr char kLogNotPublished[] = "流程(%s)未发版";
constexpr char kLogInvalid[] = "流程(%s)已经失效";
// Takes the project first and the flow id second, so it can't be exchanged for the command text
// above, which has one slot for the id.
constexpr char kLogEventInvalid[] = "项目[%s]流程[%s]已经失效";
constexpr char kLogDisabled[] = "流程(%s)已经被禁用";
constexpr char kLogEventDisabled[] = "项目[%s]流程[%s]已经被禁用";
constexpr char kLogNoPublishFlow[] = "流程(%s)未发布";
constexpr char kLogEventNoPublishFlow[] = "流程[%s]未发布";
constexpr char kLogDeleted[] = "流程(%s)已经被回收";
constexpr char kLogBadStart[] = "开始时间范围字段值格式错误:%s";
constexpr char kLogBadEnd[] = "时间范围字段值格式错误:%s";
constexpr char kLogNotStarted[] = "流程(%s)的定时任务开始时间未到，不执行";
constexpr char kLogEventNotStarted[] = "流程[%s]的定时任务开始时间未到,不执行";
constexpr char kLogExpireFailed[] = "失效流程(%s)失败:%s";
constexpr char kLogEventExpireFailed[] = "失效流程[%s]失败:%s";
constexpr char kLogEnded[] = "流程(%s)的定时任务结束时间已到，不执行";
constexpr char kLogEventEnded[] = "流程[%s]的定时任务结束时间已到，不执行";
constexpr char kLogAnalyse[] = "开始分析流程";
constexpr char kLogStartFailed[] = "流程(%s)推进到下一阶段失败:%s";
constexpr char kLogStarted[] = "流程(%s)推进到下一阶段成功";
constexpr char kLogEventStartFailed[] = "流程[%s]推进到下一阶段失败:%s";
constexpr char kLogNotEventTarget[] = "非事件触发资产或模型";

// Relation targets of "relateTo".
const std::map<std::string, std::string>& RelateTargets() {
  static const std::map<std::string, std::string> m = {{"Node", "node"}, {"Model", "model"},
                                                       {"User", "user"}, {"Department", "dept"},
                                                       {"Role", "role"}, {"Warning", "warning"}};
  return m;
}

// Event times above this are milliseconds, else seconds.
constexpr int64_t kMillisAbove = 1000000000000;
// Beyond this a hostile time would overflow the calendar year.
constexpr double kMaxSeconds = 1e15;

// A missing key, a value that is not a string and an obj that is not an object all give "", so
// callers treat a malformed field like an absent one.
std::string Text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the text "true" or the number 1 reads as false.
bool Flag(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference into obj or to one shared null, so calls can be nested without copying. The
// reference lasts only as long as obj does, so don't keep one taken from a temporary.
const json& Member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

service::ResponseError Plain(std::string text) {
  return apiclient::NewClientError(std::move(text));
}

}  // namespace

// ---- flow type cache ----

service::Result<std::shared_ptr<const json>> FlowTypeCache::GetByType(
    apiclient::DataAquisitionClient& data, const std::string& project, const std::string& type) {
  // A list holds one type of one project, so both go into the key. Cached and MarkInvalid must
  // build the key in the same way or they would miss the entry.
  const std::string key = project + ":" + type;
  if (auto hit = entries_.Get(key)) {
    if (!hit->is_array()) return Plain(kErrCacheKind);
    return hit;
  }
  json projection = json::object();
  for (const char* c : kFlowColumns) projection[c] = 1;
  const json query = {{"filter", {{"type", type}}}, {"project", projection}};
  // Counts the lookups that the cache could not answer. Relaxed order is enough because no other
  // data is published through this counter.
  queries_.fetch_add(1, std::memory_order_relaxed);
  json out;
  // The list is shared by later callers, so the query runs on a background context and is not tied
  // to the cancellation or deadline of the caller that happened to need it first.
  auto got = data.Query(apiclient::CallContext(service::Context::Background()), kFlowObject,
                        project, query, &out);
  // A failed query is not stored, so the next call asks again. An answer that is not an array is
  // stored as an empty list and stands for kFlowListLifetime.
  if (!got.ok()) return Plain(Sprintf(kErrQuery, got.error().Error()));
  if (!out.is_array()) out = json::array();
  auto list = std::make_shared<const json>(std::move(out));
  entries_.Set(key, list, kFlowListLifetime);
  return list;
}

// Looks only in the cache and sends no query. A null result means that the list is not known,
// which callers must keep apart from an empty list.
std::shared_ptr<const json> FlowTypeCache::Cached(const std::string& project,
                                                  const std::string& type) const {
  return entries_.Get(project + ":" + type);
}

void FlowTypeCache::MarkInvalid(const std::string& project, const std::string& type,
                                const std::string& flow_id) {
  entries_.Update(project + ":" + type, [&](const json& list) {
    // A trigger loop may be walking this list at the moment, even the one whose Eligible call led
    // here. Changing a copy keeps that loop's references valid; lookups after the swap see the
    // flag.
    auto copy = std::make_shared<json>(list);
    for (auto& flow : *copy) {
      if (Text(flow, "id") == flow_id) flow["invalid"] = true;
    }
    return std::shared_ptr<const json>(std::move(copy));
  });
}

// ---- column map ----

bool Column::IsTime() const {
  // A "custom" format counts as a time only with a layout: "custom" with layout "HH:mm" qualifies,
  // "custom" with an empty layout does not.
  static const std::set<std::string> kTimeFormats = {"date", "datetime", "date-time", "time"};
  return type == "string" &&
         (kTimeFormats.count(format) > 0 || (format == "custom" && !layout.empty()));
}

bool Column::IsDept() const {
  // A column relates to departments either directly, through "relateTo", or through a related
  // field whose key is "dept".
  return relate_to == "dept" ||
         std::find(relate_fields.begin(), relate_fields.end(), "dept") != relate_fields.end();
}

service::Result<ColumnMap> BuildColumnMap(const json& table) {
  ColumnMap out;
  const json& props = Member(table, "properties");
  // A table without properties is valid and gives an empty map; properties of another kind than an
  // object are an error.
  if (props.is_null()) return out;
  if (!props.is_object()) return Plain(kErrProperties);
  for (const auto& [name, prop] : props.items()) {
    if (!prop.is_object()) continue;
    Column c;
    c.name = name;
    c.type = Text(prop, "type");
    c.need = Flag(prop, "need");
    c.unique = Flag(prop, "unique");
    if (c.type == "array" || c.type == "object") {
      const std::string relate_to = Text(prop, "relateTo");
      if (!relate_to.empty()) {
        // "relateTo" takes precedence, and "relate" is read only when it is empty. A target
        // outside the table is kept as written: "Department" becomes "dept", while "Other" stays
        // "Other".
        auto it = RelateTargets().find(relate_to);
        c.relate_to = it != RelateTargets().end() ? it->second : relate_to;
      } else if (const json& relate = Member(prop, "relate"); relate.is_object()) {
        c.relate_id = Text(relate, "id");
        if (const json& fields = Member(relate, "fields"); fields.is_array()) {
          for (const auto& f : fields) {
            if (std::string key = Text(f, "key"); !key.empty()) c.relate_fields.push_back(key);
          }
        }
      }
    } else if (c.type == "number") {
      c.db_type = Member(prop, "dbType");
    } else if (c.type == "string") {
      c.format = Text(prop, "format");
      if (c.format == "custom") c.layout = Text(prop, "layout");
      c.field_type = Text(prop, "fieldType");
      if (c.field_type == "select") {
        c.enum1 = Member(prop, "enum1");
        c.enum_title1 = Member(prop, "enum_title1");
      }
    }
    std::string key = Text(prop, "key");
    // The map is keyed by the property's own "key" and falls back to its name: property "p1" with
    // key "temp" is found under "temp", with "p1" kept in Column::name. If two properties share a
    // key, the later one replaces the earlier.
    out[key.empty() ? name : key] = std::move(c);
  }
  return out;
}

// ---- trigger ----

Deps WithDefaultCaches(Deps deps) {
  // Caches passed in by the caller are kept, so several triggers can share them; only missing ones
  // are created. The data client is built on the platform client, so it is made only when that is
  // present.
  if (!deps.tables) deps.tables = std::make_shared<cache::TableCache>();
  if (!deps.records) deps.records = std::make_shared<cache::TableDataCache>();
  if (!deps.flows) deps.flows = std::make_shared<FlowTypeCache>();
  if (!deps.data && deps.platform) {
    deps.data = std::make_shared<apiclient::DataAquisitionClient>(deps.platform);
  }
  return deps;
}

TriggerCounts::TriggerCounts(service::metrics::Registry& registry)
    : family_(registry.Counter("driver_flow_triggers_total",
                               "Flow triggers by source (event, command) and outcome (started, "
                               "dropped, failed).",
                               {"source", "outcome"})) {
  // The position in each list is the index into children_, so the order of these texts must match
  // the order of the Source and Outcome values used to count.
  const char* sources[] = {"event", "command"};
  const char* outcomes[] = {"started", "dropped", "failed"};
  for (size_t s = 0; s < children_.size(); ++s) {
    for (size_t o = 0; o < children_[s].size(); ++o) {
      // Looking up each label pair once here spares the lookup on later counts, and the kept
      // pointers rely on the family outliving them.
      children_[s][o] = &family_->With({sources[s], outcomes[o]});
    }
  }
}

// The counters are made from deps_, not from the parameter, which has been moved from by then;
// deps_ must therefore be initialized first.
Trigger::Trigger(Deps deps)
    : deps_(WithDefaultCaches(std::move(deps))),
      counts_(deps_.metrics ? std::make_shared<TriggerCounts>(*deps_.metrics) : nullptr) {}

void Trigger::Count(TriggerCounts::Source source, const service::Status& st,
                    const Tally& tally) const {
  if (!counts_) return;
  using Outcome = TriggerCounts::Outcome;
  // One call gives one outcome, however many flows it touched, and failure wins: two flows started
  // and one failed counts as failed. With no error and no flow started, the call counts as
  // dropped.
  counts_->Count(source, !st.ok() || tally.failed > 0 ? Outcome::kFailed
                         : tally.started > 0          ? Outcome::kStarted
                                                      : Outcome::kDropped);
}

TimePoint Trigger::Now() const {
  // deps_.now, when set, replaces the system clock. Whole seconds are used so that window checks
  // and written times agree.
  auto now = deps_.now ? deps_.now() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(now);
}

// True only if a cached list is known to be empty. With nothing cached the answer is false, so the
// caller goes on to the full lookup and does not drop the event.
bool Trigger::NoDriverEventFlow(const std::string& project) const {
  auto list = deps_.flows->Cached(project, kDriverEventFlowType);
  return list && list->is_array() && list->empty();
}

// A cheap check on the cached list, with no query. An unknown list gives true, since a flow might
// listen. Command name, record selection and eligibility are not looked at, so true means "maybe",
// while false means that no cached flow has this table and status.
bool Trigger::CommandFlowMayListen(const std::string& project, const std::string& table_id,
                                   const std::string& status) const {
  auto list = deps_.flows->Cached(project, kCommandFlowType);
  if (!list || !list->is_array()) return true;
  for (const auto& flow : *list) {
    if (!flow.is_object()) continue;
    const json& settings = Member(flow, "settings");
    if (Text(Member(settings, "table"), "id") == table_id &&
        Text(settings, "cmdStatus") == status) {
      return true;
    }
  }
  return false;
}

service::Result<std::shared_ptr<const json>> Trigger::FlowsOf(const std::string& project,
                                                              const std::string& type) {
  auto flows = deps_.flows->GetByType(*deps_.data, project, type);
  if (!flows.ok()) return Plain(Sprintf(kErrByType, flows.error().Error()));
  return flows;
}

// Applies the checks that don't depend on the event or command, cheapest first. It is not a pure
// test: a flow past its end time is also marked invalid on the platform and in the cache.
bool Trigger::Eligible(const service::Context& ctx, const std::string& project, const json& flow,
                       Kind kind) {
  auto log = service::logger::WithContext(ctx);
  const bool command = kind == Kind::kCommand;
  const std::string id = Text(flow, "id");
  if (Text(flow, "status") != kPublished) {
    log.Debugf(kLogNotPublished, id);
    return false;
  }
  if (Flag(flow, "invalid")) {
    command ? log.Debugf(kLogInvalid, id) : log.Infof(kLogEventInvalid, project, id);
    return false;
  }
  if (Flag(flow, "disable")) {
    command ? log.Debugf(kLogDisabled, id) : log.Infof(kLogEventDisabled, project, id);
    return false;
  }
  const json& publish = Member(flow, "publishFlow");
  if (!publish.is_array() || publish.empty()) {
    command ? log.Debugf(kLogNoPublishFlow, id) : log.Infof(kLogEventNoPublishFlow, id);
    return false;
  }
  if (Flag(flow, "isDelete")) {
    log.Debugf(kLogDeleted, id);
    return false;
  }
  const TimePoint now = Now();
  if (const std::string start = Text(flow, "startTime"); !start.empty()) {
    auto t = ParseTimeText(start);
    // An unreadable start time stops the flow; it is not taken as "no limit". The same holds for
    // the end time below.
    if (!t) {
      log.Errorf(kLogBadStart, start);
      return false;
    }
    if (now < *t) {
      command ? log.Debugf(kLogNotStarted, id) : log.Infof(kLogEventNotStarted, id);
      return false;
    }
  }
  if (const std::string end = Text(flow, "endTime"); !end.empty()) {
    auto t = ParseTimeText(end);
    if (!t) {
      log.Errorf(kLogBadEnd, end);
      return false;
    }
    // The window includes its start and excludes its end. With an end of 10:00:00, 09:59:59.9 is
    // floored to 09:59:59 and still runs, while 10:00:00 is over.
    if (now >= *t) {
      // The cached copy is marked only after the platform has accepted the change. After a success
      // the next pass stops at the "invalid" check without another update; after a failure it
      // comes here and tries again. The flow is refused in both cases.
      auto st = deps_.data->Update(apiclient::CallContext(ctx), kFlowObject, project, id,
                                   json{{"invalid", true}}, nullptr);
      if (!st.ok()) {
        log.Errorf(command ? kLogExpireFailed : kLogEventExpireFailed, id, st.error().Error());
      } else {
        deps_.flows->MarkInvalid(project, command ? kCommandFlowType : kDriverEventFlowType, id);
      }
      command ? log.Debugf(kLogEnded, id) : log.Infof(kLogEventEnded, id);
      return false;
    }
  }
  log.Debugf(kLogAnalyse);
  return true;
}

void Trigger::CommandFromJSON(const service::Context& ctx, const std::string& trigger_type,
                              const std::string& project, const std::string& user_id,
                              const std::string& table_id, const json& record_id,
                              const std::string& status, const json& request,
                              std::vector<std::string>* failures) {
  // TriggerCommand does its own counting but is not reached on this path, so the failure is
  // counted here. The text goes to the caller's list if there is one and to the log otherwise, not
  // to both.
  if (!request.is_object()) {
    Count(TriggerCounts::Source::kCommand, TriggerCounts::Outcome::kFailed);
    if (failures) {
      failures->push_back(service::Sprintf(kLogCommandCopy, "not an object"));
    } else {
      service::logger::WithContext(ctx).Errorf(kLogCommandCopy, "not an object");
    }
    return;
  }
  const json message = {{"tableDataId", record_id},
                        {"tableId", table_id},
                        {"command", request},
                        {"cmdStatus", status}};
  auto st = TriggerCommand(ctx, project, trigger_type, user_id, message, failures);
  if (st.ok()) return;
  if (failures) {
    failures->push_back(service::Sprintf(kLogCommandFailed, st.error().Error()));
  } else {
    service::logger::WithContext(ctx).Errorf(kLogCommandFailed, st.error().Error());
  }
}

// Tells whether the flow's settings cover this record. False passes over this flow alone, while an
// error makes RunCommand give up on the remaining flows too.
service::Result<bool> Trigger::Selected(const service::Context& ctx, const std::string& project,
                                        const json& flow, const std::string& table_id,
                                        const std::string& record_id, const ColumnMap& columns) {
  const json& settings = Member(flow, "settings");
  const std::string select_type = Text(settings, "selectType");
  if (select_type == "范围定义") {
    const json& query = Member(settings, "query");
    if (!query.is_object()) return false;
    // A bare filter is sent as the query's filter.
    json full =
        query.contains("filter") && query["filter"].is_object() ? query : json{{"filter", query}};
    // full is a copy, so rewriting its filter in place leaves the shared flow list untouched. The
    // callback limits the rewriting to columns that the table defines as times.
    RewriteRelativeTimes(
        full["filter"],
        [&columns](const std::string& name) {
          auto it = columns.find(name);
          return it != columns.end() && it->second.IsTime();
        },
        Now(), Text(flow, "id"));
    json records;
    auto st = deps_.data->QueryData(apiclient::CallContext(ctx), project, table_id, full, &records);
    if (!st.ok()) return std::move(st).error();
    if (!records.is_array()) return false;
    for (const auto& r : records) {
      // record_id was made by RecordIdText in the caller, so the other side goes through it too
      // and both ids are compared in the same text form.
      if (r.is_object() && r.contains("id") && cache::RecordIdText(r["id"]) == record_id) {
        return true;
      }
    }
    return false;
  }
  if (select_type == "记录选择") {
    const json& chosen = Member(settings, "selectRecord");
    if (!chosen.is_array()) return false;
    // An empty choice is an error, whereas a missing one or one that is not an array only means
    // that the flow doesn't match.
    if (chosen.empty()) return Plain(kErrEmptySelection);
    for (const auto& r : chosen) {
      if (r.is_object() && r.contains("id") && cache::RecordIdText(r["id"]) == record_id) {
        return true;
      }
    }
    return false;
  }
  // Another or missing selectType sets no limit, so each record of the table matches.
  return true;
}

service::Status Trigger::TriggerCommand(const service::Context& ctx, const std::string& project,
                                        const std::string& trigger_type, const std::string& user_id,
                                        const json& message,
                                        std::vector<std::string>* start_failures) {
  // The tally is held out here so that Count still sees what was started or failed when RunCommand
  // returns early.
  Tally tally;
  auto st = RunCommand(ctx, project, trigger_type, user_id, message, start_failures, tally);
  Count(TriggerCounts::Source::kCommand, st, tally);
  return st;
}

service::Status Trigger::RunCommand(const service::Context& ctx, const std::string& project,
                                    const std::string& trigger_type, const std::string& user_id,
                                    const json& message, std::vector<std::string>* start_failures,
                                    Tally& tally) {
  // The key must be known to exist before message is indexed: operator[] on a const json object
  // has no defined result for a missing key.
  if (!message.is_object() || !message.contains("tableDataId") ||
      message["tableDataId"].is_null()) {
    return Plain(kErrNoTableDataId);
  }
  if (!Member(message, "tableId").is_string()) return Plain(kErrNoTableId);
  const json& command = Member(message, "command");
  if (!command.is_object()) return Plain(kErrNoCommand);
  if (!Member(command, "name").is_string()) return Plain(kErrNoCommandName);
  if (!Member(message, "cmdStatus").is_string()) return Plain(kErrNoCmdStatus);
  const std::string record_id = cache::RecordIdText(message["tableDataId"]);
  const std::string table_id = message["tableId"].get<std::string>();
  const std::string command_name = command["name"].get<std::string>();
  const std::string status = message["cmdStatus"].get<std::string>();

  auto flows = FlowsOf(project, kCommandFlowType);
  if (!flows.ok()) return Plain(Sprintf(kErrCommandFlows, flows.error().Error()));

  json record;
  auto got = deps_.records->Get(ctx, *deps_.redis, *deps_.data, project, table_id, json(record_id),
                                &record);
  if (!got.ok()) {
    return Plain(Sprintf(kErrCommandRecord, table_id, record_id, got.error().Error()));
  }
  json table;
  // Starts as an empty success and is then replaced by the lookup error or by the built map, so
  // that both kinds of failure share the message below.
  service::Result<ColumnMap> columns = ColumnMap();
  if (auto st = deps_.tables->Get(ctx, *deps_.redis, *deps_.data, project, table_id, &table);
      !st.ok()) {
    columns = std::move(st).error();
  } else {
    columns = BuildColumnMap(table);
  }
  if (!columns.ok()) {
    // Logged (or summed up) by the caller, as every failure of a trigger.
    return Plain(Sprintf(kErrColumns, table_id, columns.error().Error()));
  }

  // Departments of the record: the first department relation column's list.
  json departments = json::object();
  // Columns are visited in the record's key order. The departments are keyed by id, so a
  // department listed twice appears once.
  if (record.is_object()) {
    for (const auto& [key, value] : record.items()) {
      auto it = columns->find(key);
      if (it == columns->end() || !it->second.IsDept()) continue;
      if (value.is_array()) {
        for (const auto& d : value) {
          const std::string id = cache::RecordIdText(d);
          departments[id] = {{"id", id}, {"_tableName", "dept"}};
        }
      }
      // Reached at the first department column even if its value is not an array; departments then
      // stays empty and later department columns are not tried.
      break;
    }
  }

  auto log = service::logger::WithContext(ctx);
  for (const auto& flow : **flows) {
    // Eligible comes before the table check, so a flow of another table that has passed its end
    // time is expired here as well.
    if (!flow.is_object() || !Eligible(ctx, project, flow, Kind::kCommand)) continue;
    const json& settings = Member(flow, "settings");
    if (Text(Member(settings, "table"), "id") != table_id) continue;
    auto selected = Selected(ctx, project, flow, table_id, record_id, *columns);
    // Flows started earlier in this loop keep running and stay in the tally; the call as a whole
    // still counts as failed.
    if (!selected.ok()) return std::move(selected).error();
    if (!*selected) continue;
    if (Text(settings, "cmdStatus") != status) continue;
    const json& commands = Member(settings, "command");
    if (!commands.is_array()) continue;
    for (const auto& c : commands) {
      // The first command with this name starts the flow and the break below ends the search, so a
      // name listed twice doesn't start it twice.
      if (Text(c, "name") != command_name) continue;
      const std::string flow_id = Text(flow, "id");
      json data = {{"time", FormatLocal19(Now())},
                   {"#$table", {{"id", table_id}, {"_tableName", "table"}}},
                   {"#$department", departments},
                   {"#$tableData", {{"id", record_id}, {"_tableName", table_id}}},
                   {"cmdName", command_name}};
      auto st = StartFlow(ctx, Member(flow, "publishFlow"), project, kFlowTypeCommand, flow_id,
                          trigger_type, user_id, std::move(data), settings);
      ++(st.ok() ? tally.started : tally.failed);
      // A failed start goes to the caller's list or else to the log, and the loop moves on.
      // TriggerCommand can thus return ok while start_failures has entries.
      if (!st.ok() && start_failures) {
        start_failures->push_back(Sprintf(kLogStartFailed, flow_id, st.error().Error()));
      } else if (!st.ok()) {
        log.Errorf(kLogStartFailed, flow_id, st.error().Error());
      } else {
        log.Debugf(kLogStarted, flow_id);
      }
      break;
    }
  }
  return service::Ok();
}

service::Status Trigger::TriggerDriverEvent(const service::Context& ctx, const std::string& project,
                                            const json& event) {
  Tally tally;
  auto st = RunDriverEvent(ctx, project, event, tally);
  Count(TriggerCounts::Source::kEvent, st, tally);
  return st;
}

service::Status Trigger::RunDriverEvent(const service::Context& ctx, const std::string& project,
                                        const json& event, Tally& tally) {
  const std::string table_id = Text(event, "table");
  const json& id = Member(event, "id");
  // A missing id must become "" here to be caught by the check below, so null is not passed to
  // RecordIdText.
  const std::string record_id = id.is_null() ? std::string() : cache::RecordIdText(id);
  const std::string event_id = Text(event, "eventId");
  if (table_id.empty()) return Plain(kErrNoTable);
  if (record_id.empty()) return Plain(kErrNoRecord);
  if (event_id.empty()) return Plain(kErrNoEvent);

  auto flows = FlowsOf(project, kDriverEventFlowType);
  if (!flows.ok()) return Plain(Sprintf(kErrEventFlows, flows.error().Error()));

  json record;
  auto got = deps_.records->Get(ctx, *deps_.redis, *deps_.data, project, table_id, json(record_id),
                                &record);
  if (!got.ok()) return Plain(Sprintf(kErrEventRecord, table_id, record_id, got.error().Error()));

  auto log = service::logger::WithContext(ctx);
  for (const auto& flow : **flows) {
    if (!flow.is_object() || !Eligible(ctx, project, flow, Kind::kDriverEvent)) continue;
    const json& settings = Member(flow, "settings");
    const json& table_data = Member(settings, "tableData");
    // A flow bound to one record is matched by that record's id alone, without comparing the
    // table; only a flow with no tableData object matches every record of its table.
    const bool target =
        table_data.is_object()
            ? (table_data.contains("id") && cache::RecordIdText(table_data["id"]) == record_id)
            : Text(Member(settings, "table"), "id") == table_id;
    if (!target) {
      log.Infof(kLogNotEventTarget);
      continue;
    }
    TimePoint when = Now();
    if (const json& t = Member(event, "time"); t.is_number()) {
      const double v = t.get<double>();
      // 1709634030000 is above the limit and is divided to 1709634030 s, while 1709634030 is taken
      // as it is. A negative or too large time is ignored and the current time stays in place.
      const double secs = v > static_cast<double>(kMillisAbove) ? v / 1000 : v;
      if (secs >= 0 && secs <= kMaxSeconds) {
        when = TimePoint(std::chrono::seconds(static_cast<int64_t>(secs)));
      }
    }
    const json& setting_event = Member(settings, "event");
    // Checked only for flows that match the target, so a malformed event setting elsewhere does no
    // harm. In a matching flow it ends the call, and the flows after it are not looked at.
    if (!setting_event.is_object() || !Member(setting_event, "id").is_string()) {
      return Plain(kErrEventSetting);
    }
    if (setting_event["id"].get<std::string>() != event_id) continue;
    const std::string flow_id = Text(flow, "id");
    // The event's data is stored under the event id itself, and is null if the event carries none.
    json data = {{"time", FormatLocal19(when)},
                 {"#$table", {{"id", table_id}, {"_tableName", "table"}}},
                 {"#$tableData", {{"id", record_id}, {"_tableName", table_id}}},
                 {event_id, Member(event, "data")}};
    auto st = StartFlow(ctx, Member(flow, "publishFlow"), project, kFlowTypeDriverEvent, flow_id,
                        "", "", std::move(data), settings);
    ++(st.ok() ? tally.started : tally.failed);
    if (!st.ok()) log.Errorf(kLogEventStartFailed, flow_id, st.error().Error());
  }
  return service::Ok();
}

// Turns the flow into the texts and variables that the platform's Run call takes. A failure at any
// step comes back as a status, so the loops above can tally it and go on.
service::Status Trigger::StartFlow(const service::Context& ctx, const json& publish_flow,
                                   const std::string& project, const std::string& flow_type,
                                   const std::string& flow_id, const std::string& trigger_type,
                                   const std::string& user_id, json flow_data,
                                   const json& settings) {
  if (publish_flow.is_null()) return Plain(kErrNoPublishFlow);
  std::string definition;
  // dump() throws on strings that are not valid UTF-8; uncaught, one such flow would end the whole
  // loop.
  try {
    definition = publish_flow.dump();
  } catch (const json::exception& e) {
    return Plain(Sprintf(kErrEncodeFlow, e.what()));
  }
  const std::string started = FormatRFC3339Nano(UniqueTime());
  // Driver events pass "" for both values, so the two keys are present for either kind of flow.
  flow_data["__triggerType__"] = trigger_type;
  flow_data["__user__"] = user_id;
  // The trigger data sits under the flow's own id, beside the project and the start time, which
  // have "#" names.
  const json variables = {
      {"#project", project}, {"#startTimestamp", started}, {flow_id, std::move(flow_data)}};
  std::string element;
  try {
    element = json{{"id", flow_id}, {"type", flow_type}, {"_config", settings}}.dump();
  } catch (const json::exception& e) {
    return Plain(Sprintf(kErrEncodeFlow, e.what()));
  }
  auto run =
      deps_.platform->Run(apiclient::CallContext(ctx), project, definition, element, variables);
  if (!run.ok()) return Plain(Sprintf(kErrRun, run.error().Error()));
  return service::Ok();
}

}  // namespace internal::flow
