#include "internal/entity/requests.h"

#include "internal/entity/decode.h"
#include "internal/entity/json_fields.h"
#include "service/json/json.h"

// One description per record: key, member, and the member's rules where they
// differ from "always written, null leaves it". The configuration family's
// member order is the order of its document.
namespace internal::entity::detail {

template <>
struct JsonMembers<ElectronicSignature> {
  using R = ElectronicSignature;
  static constexpr const char* kName = "ElectronicSignature";
  static constexpr auto kList =
      std::make_tuple(Field("username", &R::username), Field("authorizer", &R::authorizer),
                      Field("causeDescription", &R::cause_description));
};

template <>
struct JsonMembers<Command> {
  using R = Command;
  static constexpr const char* kName = "Command";
  static constexpr auto kList = std::make_tuple(
      Field("table", &R::table), Field("tableData", &R::table_data), Field("name", &R::name),
      Field("retry", &R::retry), Field("params", &R::params, Emit::kAlways, Take::kObject),
      Field("paramsScript", &R::params_script), Field("signatures", &R::signatures),
      Field("authorizers", &R::authorizers));
};

template <>
struct JsonMembers<WriteTag> {
  using R = WriteTag;
  static constexpr const char* kName = "WriteTag";
  static constexpr auto kList =
      std::make_tuple(Field("table", &R::table), Field("tableData", &R::table_data),
                      Field("id", &R::id), Field("params", &R::params));
};

template <>
struct JsonMembers<BatchRunConfig> {
  using R = BatchRunConfig;
  static constexpr const char* kName = "BatchRunConfig";
  static constexpr auto kList = std::make_tuple(
      Field("tableId", &R::table_id), Field("tableDataIds", &R::table_data_ids),
      Field("query", &R::query), Field("type", &R::type), Field("command", &R::command),
      Field("signatures", &R::signatures), Field("authorizers", &R::authorizers));
};

// Strict: null is not a boolean or a text here.
template <>
struct JsonMembers<DriverInstanceAutoReload> {
  using R = DriverInstanceAutoReload;
  static constexpr const char* kName = "DriverInstanceAutoReload";
  static constexpr auto kList =
      std::make_tuple(Field("disable", &R::disable, Emit::kAlways, Take::kNotNull),
                      Field("cronExpression", &R::cron_expression, Emit::kAlways, Take::kNotNull));
};

template <>
struct JsonMembers<DeviceSchema> {
  using R = DeviceSchema;
  static constexpr const char* kName = "DeviceSchema";
  static constexpr auto kList = std::make_tuple(
      Field("driver", &R::driver), Field("groupId", &R::group_id),
      Field("settings", &R::settings, Emit::kAlways, Take::kObject), Field("tags", &R::tags),
      Field("commands", &R::commands), Field("events", &R::events));
};

template <>
struct JsonMembers<TableDataSchema> {
  using R = TableDataSchema;
  static constexpr const char* kName = "TableDataSchema";
  static constexpr auto kList =
      std::make_tuple(Field("id", &R::id), Field("name", &R::name), Field("device", &R::device),
                      Field("disable", &R::disable), Field("off", &R::off));
};

template <>
struct JsonMembers<TableSchema> {
  using R = TableSchema;
  static constexpr const char* kName = "TableSchema";
  static constexpr auto kList = std::make_tuple(Field("id", &R::id), Field("device", &R::device),
                                                Field("devices", &R::devices));
};

template <>
struct JsonMembers<DriverInstanceConfig> {
  using R = DriverInstanceConfig;
  static constexpr const char* kName = "DriverInstanceConfig";
  static constexpr auto kList = std::make_tuple(
      Field("id", &R::id), Field("name", &R::name), Field("driverType", &R::driver_type),
      Field("device", &R::device, Emit::kAlways, Take::kObject), Field("tables", &R::tables));
};

template <>
struct JsonMembers<TableStruct> {
  using R = TableStruct;
  static constexpr const char* kName = "TableStruct";
  static constexpr auto kList = std::make_tuple(Field("id", &R::id), Field("device", &R::device));
};

template <>
struct JsonMembers<Log> {
  using R = Log;
  static constexpr const char* kName = "Log";
  static constexpr auto kList =
      std::make_tuple(Field("serialNo", &R::serial_no), Field("status", &R::status),
                      Field("time", &R::time, Emit::kOmitEmpty), Field("desc", &R::desc));
};

template <>
struct JsonMembers<DriverTableData> {
  using R = DriverTableData;
  static constexpr const char* kName = "DriverTableData";
  static constexpr auto kList =
      std::make_tuple(Field("table", &R::table), Field("id", &R::id),
                      Field("data", &R::data, Emit::kAlways, Take::kObject));
};

template <>
struct JsonMembers<Driver> {
  using R = Driver;
  static constexpr const char* kName = "Driver";
  static constexpr auto kList = std::make_tuple(Field("id", &R::id), Field("name", &R::name));
};

// The group name is read from the catalogue file only (DriverInfoFromCatalogue).
template <>
struct JsonMembers<DriverInfo> {
  using R = DriverInfo;
  static constexpr const char* kName = "DriverInfo";
  static constexpr auto kList =
      std::make_tuple(Field("name", &R::name), Field("driverId", &R::driver_id),
                      Field("driverType", &R::driver_type), Field("description", &R::description),
                      Field("version", &R::version), Field("localVersion", &R::local_version),
                      Field("url", &R::url));
};

template <>
struct JsonMembers<DriverInstallParam> {
  using R = DriverInstallParam;
  static constexpr const char* kName = "DriverInstallParam";
  static constexpr auto kList =
      std::make_tuple(Field("id", &R::id), Field("projectId", &R::project_id),
                      Field("url", &R::url), Field("instanceId", &R::instance_id));
};

template <>
struct JsonMembers<DownloadStage> {
  using R = DownloadStage;
  static constexpr const char* kName = "DownloadStage";
  static constexpr auto kList =
      std::make_tuple(Field("progress", &R::progress), Field("url", &R::url),
                      Field("err", &R::err, Emit::kOmitEmpty));
};

template <>
struct JsonMembers<InstallStage> {
  using R = InstallStage;
  static constexpr const char* kName = "InstallStage";
  static constexpr auto kList =
      std::make_tuple(Field("progress", &R::progress), Field("name", &R::name),
                      Field("err", &R::err, Emit::kOmitEmpty));
};

template <>
struct JsonMembers<RunStage> {
  using R = RunStage;
  static constexpr const char* kName = "RunStage";
  static constexpr auto kList =
      std::make_tuple(Field("progress", &R::progress), Field("name", &R::name),
                      Field("outInfo", &R::out_info), Field("err", &R::err, Emit::kOmitEmpty));
};

template <>
struct JsonMembers<InstallInfo> {
  using R = InstallInfo;
  static constexpr const char* kName = "InstallInfo";
  static constexpr auto kList = std::make_tuple(
      Field("id", &R::id), Field("err", &R::err, Emit::kOmitEmpty),
      Field("download", &R::download, Emit::kOmitEmpty),
      Field("install", &R::install, Emit::kOmitEmpty), Field("run", &R::run, Emit::kOmitEmpty));
};

template <>
struct JsonMembers<ServiceJson> {
  using R = ServiceJson;
  static constexpr const char* kName = "ServiceJson";
  static constexpr auto kList = std::make_tuple(Field("name", &R::name), Field("state", &R::state));
};

template <>
struct JsonMembers<ServiceInfo> {
  using R = ServiceInfo;
  static constexpr const char* kName = "ServiceInfo";
  static constexpr auto kList =
      std::make_tuple(Field("runEnv", &R::run_env), Field("services", &R::services));
};

template <>
struct JsonMembers<ErrorItem> {
  using R = ErrorItem;
  static constexpr const char* kName = "ErrorItem";
  static constexpr auto kList =
      std::make_tuple(Field("code", &R::code), Field("message", &R::message));
};

template <>
struct JsonMembers<ErrorResult> {
  using R = ErrorResult;
  static constexpr const char* kName = "ErrorResult";
  static constexpr auto kList = std::make_tuple(Field("error", &R::error));
};

template <>
struct JsonMembers<IDResult> {
  using R = IDResult;
  static constexpr const char* kName = "IDResult";
  static constexpr auto kList = std::make_tuple(Field("id", &R::id));
};

}  // namespace internal::entity::detail

namespace internal::entity {

using detail::Read;
using nlohmann::json;

DRIVER_JSON_BY_MEMBERS(ElectronicSignature)
DRIVER_JSON_BY_MEMBERS(Command)
DRIVER_JSON_BY_MEMBERS(WriteTag)
DRIVER_JSON_BY_MEMBERS(BatchRunConfig)
DRIVER_JSON_BY_MEMBERS(DriverInstanceAutoReload)
DRIVER_JSON_BY_MEMBERS(DeviceSchema)
DRIVER_JSON_BY_MEMBERS(TableDataSchema)
DRIVER_JSON_BY_MEMBERS(TableSchema)
DRIVER_JSON_BY_MEMBERS(DriverInstanceConfig)
DRIVER_JSON_BY_MEMBERS(TableStruct)
DRIVER_JSON_BY_MEMBERS(Log)
DRIVER_JSON_BY_MEMBERS(DriverTableData)
DRIVER_JSON_BY_MEMBERS(Driver)
DRIVER_JSON_BY_MEMBERS(DriverInfo)
DRIVER_JSON_BY_MEMBERS(DriverInstallParam)
DRIVER_JSON_BY_MEMBERS(DownloadStage)
DRIVER_JSON_BY_MEMBERS(InstallStage)
DRIVER_JSON_BY_MEMBERS(RunStage)
DRIVER_JSON_BY_MEMBERS(InstallInfo)
DRIVER_JSON_BY_MEMBERS(ServiceJson)
DRIVER_JSON_BY_MEMBERS(ServiceInfo)
DRIVER_JSON_BY_MEMBERS(ErrorItem)
DRIVER_JSON_BY_MEMBERS(ErrorResult)
DRIVER_JSON_BY_MEMBERS(IDResult)

nlohmann::ordered_json ToOrderedJSON(const DriverInstanceConfig& v) {
  nlohmann::ordered_json j;
  detail::WriteMembers(j, v);
  return j;
}

std::string ConfigDocumentText(const DriverInstanceConfig& v) {
  return service::ToJSONKeepingOrder(ToOrderedJSON(v));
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

}  // namespace internal::entity
