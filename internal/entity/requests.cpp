#include "internal/entity/requests.h"

#include "internal/entity/decode.h"
#include "internal/entity/json_fields.h"
#include "service/json/json.h"

namespace internal::entity {

using detail::PutNonEmpty;
using detail::Read;
using detail::RequireObject;
using nlohmann::json;

void to_json(json& j, const ElectronicSignature& v) {
  j = {{"username", v.username},
       {"authorizer", v.authorizer},
       {"causeDescription", v.cause_description}};
}
void from_json(const json& j, ElectronicSignature& v) {
  RequireObject(j, "ElectronicSignature");
  Read(j, "username", v.username);
  Read(j, "authorizer", v.authorizer);
  Read(j, "causeDescription", v.cause_description);
}

void to_json(json& j, const Command& v) {
  j = {{"table", v.table},
       {"tableData", v.table_data},
       {"name", v.name},
       {"retry", v.retry},
       {"params", v.params},
       {"paramsScript", v.params_script},
       {"signatures", v.signatures},
       {"authorizers", v.authorizers}};
}
void from_json(const json& j, Command& v) {
  RequireObject(j, "Command");
  Read(j, "table", v.table);
  Read(j, "tableData", v.table_data);
  Read(j, "name", v.name);
  Read(j, "retry", v.retry);
  auto params = j.find("params");
  if (params != j.end() && !params->is_null()) {
    if (!params->is_object()) detail::Fail("params", "object", *params);
    v.params = *params;
  }
  Read(j, "paramsScript", v.params_script);
  Read(j, "signatures", v.signatures);
  Read(j, "authorizers", v.authorizers);
}

void to_json(json& j, const WriteTag& v) {
  j = {{"table", v.table}, {"tableData", v.table_data}, {"id", v.id}, {"params", v.params}};
}
void from_json(const json& j, WriteTag& v) {
  RequireObject(j, "WriteTag");
  Read(j, "table", v.table);
  Read(j, "tableData", v.table_data);
  Read(j, "id", v.id);
  Read(j, "params", v.params);
}

void to_json(json& j, const BatchRunConfig& v) {
  j = {{"tableId", v.table_id},
       {"tableDataIds", v.table_data_ids},
       {"query", v.query},
       {"type", v.type},
       {"command", v.command},
       {"signatures", v.signatures},
       {"authorizers", v.authorizers}};
}
void from_json(const json& j, BatchRunConfig& v) {
  RequireObject(j, "BatchRunConfig");
  Read(j, "tableId", v.table_id);
  Read(j, "tableDataIds", v.table_data_ids);
  Read(j, "query", v.query);
  Read(j, "type", v.type);
  Read(j, "command", v.command);
  Read(j, "signatures", v.signatures);
  Read(j, "authorizers", v.authorizers);
}

void to_json(json& j, const DriverInstanceAutoReload& v) {
  j = {{"disable", v.disable}, {"cronExpression", v.cron_expression}};
}
void from_json(const json& j, DriverInstanceAutoReload& v) {
  RequireObject(j, "DriverInstanceAutoReload");
  // Strict: null is not a boolean or a text here.
  for (const char* key : {"disable", "cronExpression"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_null()) {
      detail::Fail(key, key[0] == 'd' ? "boolean" : "text", *it);
    }
  }
  Read(j, "disable", v.disable);
  Read(j, "cronExpression", v.cron_expression);
}

namespace {

// The configuration family is written both as a plain (key-sorted) object
// and as an ordered document; one template serves both.
template <class J>
J DeviceJSON(const DeviceSchema& v) {
  J j = J::object();
  j["driver"] = v.driver;
  j["groupId"] = v.group_id;
  j["settings"] = J(v.settings);
  J tags = J::array(), commands = J::array(), events = J::array();
  for (const auto& t : v.tags) tags.push_back(J(t));
  for (const auto& c : v.commands) commands.push_back(J(c));
  for (const auto& e : v.events) events.push_back(J(e));
  j["tags"] = std::move(tags);
  j["commands"] = std::move(commands);
  j["events"] = std::move(events);
  return j;
}

template <class J>
J TableDataJSON(const TableDataSchema& v) {
  J j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["device"] = DeviceJSON<J>(v.device);
  j["disable"] = v.disable;
  j["off"] = v.off;
  return j;
}

template <class J>
J TableJSON(const TableSchema& v) {
  J j = J::object();
  j["id"] = v.id;
  j["device"] = DeviceJSON<J>(v.device);
  J devices = J::array();
  for (const auto& d : v.devices) devices.push_back(TableDataJSON<J>(d));
  j["devices"] = std::move(devices);
  return j;
}

template <class J>
J ConfigJSON(const DriverInstanceConfig& v) {
  J j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["driverType"] = v.driver_type;
  j["device"] = v.device ? J(*v.device) : J(nullptr);
  J tables = J::array();
  for (const auto& t : v.tables) tables.push_back(TableJSON<J>(t));
  j["tables"] = std::move(tables);
  return j;
}

}  // namespace

void to_json(json& j, const DeviceSchema& v) { j = DeviceJSON<json>(v); }
void from_json(const json& j, DeviceSchema& v) {
  RequireObject(j, "DeviceSchema");
  Read(j, "driver", v.driver);
  Read(j, "groupId", v.group_id);
  auto settings = j.find("settings");
  if (settings != j.end() && !settings->is_null()) {
    if (!settings->is_object()) detail::Fail("settings", "object", *settings);
    v.settings = *settings;
  }
  Read(j, "tags", v.tags);
  Read(j, "commands", v.commands);
  Read(j, "events", v.events);
}

void to_json(json& j, const TableDataSchema& v) { j = TableDataJSON<json>(v); }
void from_json(const json& j, TableDataSchema& v) {
  RequireObject(j, "TableDataSchema");
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "device", v.device);
  Read(j, "disable", v.disable);
  Read(j, "off", v.off);
}

void to_json(json& j, const TableSchema& v) { j = TableJSON<json>(v); }
void from_json(const json& j, TableSchema& v) {
  RequireObject(j, "TableSchema");
  Read(j, "id", v.id);
  Read(j, "device", v.device);
  Read(j, "devices", v.devices);
}

void to_json(json& j, const DriverInstanceConfig& v) { j = ConfigJSON<json>(v); }
void from_json(const json& j, DriverInstanceConfig& v) {
  RequireObject(j, "DriverInstanceConfig");
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "driverType", v.driver_type);
  detail::ReadObject(j, "device", v.device);
  Read(j, "tables", v.tables);
}

nlohmann::ordered_json ToOrderedJSON(const DriverInstanceConfig& v) {
  return ConfigJSON<nlohmann::ordered_json>(v);
}

std::string ConfigDocumentText(const DriverInstanceConfig& v) {
  return service::ToJSONKeepingOrder(ToOrderedJSON(v));
}

void to_json(json& j, const TableStruct& v) { j = {{"id", v.id}, {"device", v.device}}; }
void from_json(const json& j, TableStruct& v) {
  RequireObject(j, "TableStruct");
  Read(j, "id", v.id);
  Read(j, "device", v.device);
}

void to_json(json& j, const Log& v) {
  j = {{"serialNo", v.serial_no}, {"status", v.status}, {"desc", v.desc}};
  if (v.time) j["time"] = *v.time;
}
void from_json(const json& j, Log& v) {
  RequireObject(j, "Log");
  Read(j, "serialNo", v.serial_no);
  Read(j, "status", v.status);
  Read(j, "time", v.time);
  Read(j, "desc", v.desc);
}

void to_json(json& j, const DriverTableData& v) {
  j = {{"table", v.table}, {"id", v.id}, {"data", v.data}};
}
void from_json(const json& j, DriverTableData& v) {
  RequireObject(j, "DriverTableData");
  Read(j, "table", v.table);
  Read(j, "id", v.id);
  auto data = j.find("data");
  if (data != j.end() && !data->is_null()) {
    if (!data->is_object()) detail::Fail("data", "object", *data);
    v.data = *data;
  }
}

void to_json(json& j, const Driver& v) { j = {{"id", v.id}, {"name", v.name}}; }
void from_json(const json& j, Driver& v) {
  RequireObject(j, "Driver");
  Read(j, "id", v.id);
  Read(j, "name", v.name);
}

void to_json(json& j, const DriverInfo& v) {
  j = {{"name", v.name},
       {"driverId", v.driver_id},
       {"driverType", v.driver_type},
       {"description", v.description},
       {"version", v.version},
       {"localVersion", v.local_version},
       {"url", v.url}};
}
void from_json(const json& j, DriverInfo& v) {
  RequireObject(j, "DriverInfo");
  Read(j, "name", v.name);
  Read(j, "driverId", v.driver_id);
  Read(j, "driverType", v.driver_type);
  Read(j, "description", v.description);
  Read(j, "version", v.version);
  Read(j, "localVersion", v.local_version);
  Read(j, "url", v.url);
}

service::Result<DriverInfo> DriverInfoFromCatalogue(const json& j) {
  try {
    DriverInfo v;
    from_json(j, v);
    Read(j, "Name", v.name);
    Read(j, "DriverId", v.driver_id);
    Read(j, "DriverType", v.driver_type);
    Read(j, "Description", v.description);
    Read(j, "Version", v.version);
    Read(j, "LocalVersion", v.local_version);
    Read(j, "Url", v.url);
    Read(j, "GroupName", v.group_name);
    return v;
  } catch (const std::exception& e) {
    return service::New400Response(kCodeParseRequest, "%s", std::string(e.what()));
  }
}

void to_json(json& j, const DriverInstallParam& v) {
  j = {{"id", v.id}, {"projectId", v.project_id}, {"url", v.url}, {"instanceId", v.instance_id}};
}
void from_json(const json& j, DriverInstallParam& v) {
  RequireObject(j, "DriverInstallParam");
  Read(j, "id", v.id);
  Read(j, "projectId", v.project_id);
  Read(j, "url", v.url);
  Read(j, "instanceId", v.instance_id);
}

void to_json(json& j, const DownloadStage& v) {
  j = {{"progress", v.progress}, {"url", v.url}};
  PutNonEmpty(j, "err", v.err);
}
void from_json(const json& j, DownloadStage& v) {
  RequireObject(j, "DownloadStage");
  Read(j, "progress", v.progress);
  Read(j, "url", v.url);
  Read(j, "err", v.err);
}

void to_json(json& j, const InstallStage& v) {
  j = {{"progress", v.progress}, {"name", v.name}};
  PutNonEmpty(j, "err", v.err);
}
void from_json(const json& j, InstallStage& v) {
  RequireObject(j, "InstallStage");
  Read(j, "progress", v.progress);
  Read(j, "name", v.name);
  Read(j, "err", v.err);
}

void to_json(json& j, const RunStage& v) {
  j = {{"progress", v.progress}, {"name", v.name}, {"outInfo", v.out_info}};
  PutNonEmpty(j, "err", v.err);
}
void from_json(const json& j, RunStage& v) {
  RequireObject(j, "RunStage");
  Read(j, "progress", v.progress);
  Read(j, "name", v.name);
  Read(j, "outInfo", v.out_info);
  Read(j, "err", v.err);
}

void to_json(json& j, const InstallInfo& v) {
  j = {{"id", v.id}};
  PutNonEmpty(j, "err", v.err);
  detail::PutPresent(j, "download", v.download);
  detail::PutPresent(j, "install", v.install);
  detail::PutPresent(j, "run", v.run);
}
void from_json(const json& j, InstallInfo& v) {
  RequireObject(j, "InstallInfo");
  Read(j, "id", v.id);
  Read(j, "err", v.err);
  Read(j, "download", v.download);
  Read(j, "install", v.install);
  Read(j, "run", v.run);
}

void to_json(json& j, const ServiceJson& v) { j = {{"name", v.name}, {"state", v.state}}; }
void from_json(const json& j, ServiceJson& v) {
  RequireObject(j, "ServiceJson");
  Read(j, "name", v.name);
  Read(j, "state", v.state);
}

void to_json(json& j, const ServiceInfo& v) {
  j = {{"runEnv", v.run_env}, {"services", v.services}};
}
void from_json(const json& j, ServiceInfo& v) {
  RequireObject(j, "ServiceInfo");
  Read(j, "runEnv", v.run_env);
  Read(j, "services", v.services);
}

void to_json(json& j, const ErrorItem& v) { j = {{"code", v.code}, {"message", v.message}}; }
void from_json(const json& j, ErrorItem& v) {
  RequireObject(j, "ErrorItem");
  Read(j, "code", v.code);
  Read(j, "message", v.message);
}

void to_json(json& j, const ErrorResult& v) { j = {{"error", v.error}}; }
void from_json(const json& j, ErrorResult& v) {
  RequireObject(j, "ErrorResult");
  Read(j, "error", v.error);
}

void to_json(json& j, const IDResult& v) { j = {{"id", v.id}}; }
void from_json(const json& j, IDResult& v) {
  RequireObject(j, "IDResult");
  Read(j, "id", v.id);
}

}  // namespace internal::entity
