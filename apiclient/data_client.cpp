/*
 * Turns a table name into a gRPC service and method through constant lookup tables, then sends the
 * request through the shared platform client. Get, Query and Update each search their own table,
 * so a name may work for one operation and not for another. An unlisted name is an ordinary
 * success with an empty result, not an error. GetData and QueryData skip the lookup and pass the
 * table identifier straight to the client. Failures come back as new errors whose text starts with
 * a prefix for the operation.
 */
#include "apiclient/data_client.h"

#include <string_view>

#include "apiclient/errors.h"
#include "warning/warning.pb.h"

namespace apiclient {

namespace {

// How one table name is reached.
struct Route {
  std::string_view table_name;
  const char* service;
  const char* method;
  // Format string with one %s, because Prefixed supplies exactly one argument, the text of the
  // underlying error.
  const char* error_prefix;
  // Rows that leave out the fifth value get false, and Query then returns 0 for them.
  bool has_count = false;
};

// These must equal the names in the route tables. If one differed, its lookup would still succeed
// but the call would fall through to the generic request branch.
constexpr char kGetUser[] = "user";
constexpr char kGetTable[] = "table";
constexpr char kGetWarning[] = "warning";

constexpr Route kGetRoutes[] = {
    {"user", kCore, "/core.UserService/Get", "调用用户详情grpc错误,%s"},
    {"role", kCore, "/core.RoleService/Get", "调用角色详情grpc错误,%s"},
    {"dept", kCore, "/core.DeptService/Get", "调用部门详情grpc错误,%s"},
    {"table", kCore, "/core.TableSchemaService/Get", "调用工作表详情grpc错误,%s"},
    {"systemVariable", kCore, "/core.SystemVariableService/Get", "调用系统变量详情grpc错误,%s"},
    {"flow", kFlow, "/flow.FlowService/Get", "调用流程详情grpc错误,%s"},
    {"flowTask", kFlow, "/flow.FlowTaskService/Get", "调用流程任务存储grpc错误,%s"},
    {"report", kReport, "/report.ReportService/Get", "调用报表详情grpc错误,%s"},
    {"warning", kWarning, "/warning.WarnService/Get", "调用报警详情grpc错误,%s"},
};

// Adding a kind here is enough when its service accepts api::QueryRequest; a different request
// type also needs a branch in Query.
constexpr Route kQueryRoutes[] = {
    {"user", kCore, "/core.UserService/Query", "调用用户grpc错误,%s"},
    {"table", kCore, "/core.TableSchemaService/Query", "调用工作表grpc错误,%s"},
    {"setting", kCore, "/core.SettingService/Query", "调用系统配置grpc错误,%s"},
    {"systemVariable", kCore, "/core.SystemVariableService/Query", "调用系统变量grpc错误,%s"},
    {"statsQuery", kCore, "/core.TableSchemaService/StatsQuery", "调用在线设备统计grpc错误,%s"},
    {"flow", kFlow, "/flow.FlowService/Query", "调用流程grpc错误,%s", true},
    {"flowTask", kFlow, "/flow.FlowTaskService/Query", "调用流程任务 grpc错误,%s", true},
    {"report", kReport, "/report.ReportService/Query", "调用报表grpc错误,%s", true},
    {"reportCopy", kReport, "/report.ReportCopyService/Query", "调用报表副本grpc错误,%s", true},
    {"warning", kWarning, "/warning.WarnService/Query", "调用报警 grpc错误,%s"},
    {"rule", kWarning, "/warning.RuleService/Query", "调用报警规则grpc错误,%s", true},
};

// A name missing here makes Update return Ok without sending anything, even if Get and Query know
// it.
constexpr Route kUpdateRoutes[] = {
    {"flow", kFlow, "/flow.FlowService/Update", "调用流程修改grpc错误,%s"},
    {"systemVariable", kCore, "/core.SystemVariableService/Update", "调用系统变量修改grpc错误,%s"},
};

constexpr char kErrGetData[] = "调用工作表记录详情grpc错误,%s";
constexpr char kErrQueryData[] = "调用工作表记录grpc错误,%s";
constexpr char kErrMarshalQuery[] = "序列化查询参数为空, %s";
constexpr char kErrNoUpdateData[] = "更新数据为空";
constexpr char kErrMarshalUpdateData[] = "marshal 更新数据为空";

// Exact, case-sensitive linear search in which the first match wins. The pointer refers into a
// constant array with static storage, so it stays valid after the call; null means the name is not
// listed.
template <size_t N>
const Route* FindRoute(const Route (&routes)[N], std::string_view name) {
  for (const auto& r : routes) {
    if (r.table_name == name) return &r;
  }
  return nullptr;
}

// The facade's errors are new plain errors: the prefix with the text.
service::ResponseError Prefixed(const char* prefix, const service::ResponseError& err) {
  // Only the text of `err` is carried over, so callers cannot recover anything else the original
  // error held.
  return NewClientError(service::Sprintf(prefix, err.Error()));
}

// dump() throws when a string holds invalid UTF-8, for example a lone 0xFF byte. Catching it here
// turns the exception into nullopt plus a reason in `why`, which is written only on failure.
std::optional<std::string> Encode(const nlohmann::json& value, std::string* why) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    *why = e.what();
    return std::nullopt;
  }
}

}  // namespace

service::Result<std::string> DataAquisitionClient::Get(const CallContext& ctx,
                                                       const std::string& table_name,
                                                       const std::string& project,
                                                       const std::string& id, nlohmann::json* out) {
  const Route* route = FindRoute(kGetRoutes, table_name);
  // Returns before any call is made, so `out` keeps whatever the caller had in it.
  if (route == nullptr) return std::string();
  service::Result<std::string> r = std::string();
  // "user" and "table" go through dedicated client methods; for them the row serves as the name
  // check and the source of the error prefix.
  if (table_name == kGetUser) {
    r = client_->GetUser(ctx, project, id, out);
  } else if (table_name == kGetTable) {
    r = client_->GetTableSchema(ctx, project, id, out);
  } else if (table_name == kGetWarning) {
    // The warning service has its own protobuf package, so it needs its own request type although
    // the only field set is the same id.
    warning::GetRequest req;
    req.set_id(id);
    r = client_->Call(ctx, route->service, route->method, project, req, out);
  } else {
    api::GetOrDeleteRequest req;
    req.set_id(id);
    r = client_->Call(ctx, route->service, route->method, project, req, out);
  }
  if (!r.ok()) return Prefixed(route->error_prefix, r.error());
  return r;
}

service::Result<std::string> DataAquisitionClient::GetData(const CallContext& ctx,
                                                           const std::string& project,
                                                           const std::string& table_id,
                                                           const std::string& id,
                                                           nlohmann::json* out) {
  auto r = client_->GetTableData(ctx, project, table_id, id, out);
  if (!r.ok()) return Prefixed(kErrGetData, r.error());
  return r;
}

service::Result<int64_t> DataAquisitionClient::Query(const CallContext& ctx,
                                                     const std::string& table_name,
                                                     const std::string& project,
                                                     const nlohmann::json& query,
                                                     nlohmann::json* out) {
  const Route* route = FindRoute(kQueryRoutes, table_name);
  if (route == nullptr) return int64_t{0};
  std::string why;
  auto text = Encode(query, &why);
  if (!text) {
    // Wrapped twice: for "setting" and a reason X the text becomes "调用系统配置grpc错误,序列化查询参数为空, X".
    return Prefixed(route->error_prefix, NewClientError(service::Sprintf(kErrMarshalQuery, why)));
  }
  int64_t count = 0;
  service::Result<std::string> r = std::string();
  if (table_name == kGetWarning) {
    warning::QueryRequest req;
    req.set_query(*text);
    r = client_->Call(ctx, route->service, route->method, project, req, out, &count);
  } else {
    api::QueryRequest req;
    req.set_query(*text);
    r = client_->Call(ctx, route->service, route->method, project, req, out, &count);
  }
  if (!r.ok()) return Prefixed(route->error_prefix, r.error());
  // The count is requested for every kind but passed on only where the row allows it: if the call
  // set 7, "flow" returns 7 while "user" returns 0.
  return route->has_count ? count : int64_t{0};
}

service::Status DataAquisitionClient::QueryData(const CallContext& ctx, const std::string& project,
                                                const std::string& table,
                                                const nlohmann::json& query, nlohmann::json* out) {
  // The query is handed over as JSON rather than encoded here. On success the result value is
  // dropped, so `out` is the caller's only way to the records.
  auto r = client_->QueryTableData(ctx, project, table, query, out);
  if (!r.ok()) return Prefixed(kErrQueryData, r.error());
  return service::Ok();
}

service::Status DataAquisitionClient::Update(const CallContext& ctx, const std::string& table_name,
                                             const std::string& project, const std::string& id,
                                             const nlohmann::json& data, nlohmann::json* out) {
  const Route* route = FindRoute(kUpdateRoutes, table_name);
  // Checked before the data, so an unlisted name gives Ok even when `data` is null.
  if (route == nullptr) return service::Ok();
  // Null needs its own test because Encode would succeed on it and send the text "null". An empty
  // object {} is not null and is sent as "{}".
  if (data.is_null()) return Prefixed(route->error_prefix, NewClientError(kErrNoUpdateData));
  std::string why;
  auto text = Encode(data, &why);
  // This message has no placeholder, so the reason in `why` does not reach the caller, unlike in
  // Query.
  if (!text) return Prefixed(route->error_prefix, NewClientError(kErrMarshalUpdateData));
  api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*text);
  auto r = client_->Call(ctx, route->service, route->method, project, req, out);
  if (!r.ok()) return Prefixed(route->error_prefix, r.error());
  return service::Ok();
}

}  // namespace apiclient
