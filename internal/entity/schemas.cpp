#include "internal/entity/schemas.h"

#include "internal/entity/json_fields.h"

namespace internal::entity {

using detail::PutNonEmpty;
using detail::Read;
using detail::ReadObject;
using nlohmann::json;

namespace {

void PutObject(json& j, const char* key, const std::optional<json>& v) {
  if (v && !detail::IsEmptyValue(*v)) j[key] = *v;
}

}  // namespace

void to_json(json& j, const DriverInstanceSchema& v) {
  j = json::object();
  PutNonEmpty(j, "id", v.id);
  PutNonEmpty(j, "name", v.name);
  PutNonEmpty(j, "groupId", v.group_id);
  PutNonEmpty(j, "driverType", v.driver_type);
  PutNonEmpty(j, "runMode", v.run_mode);
  PutNonEmpty(j, "state", v.state);
  detail::PutPresent(j, "user", v.user);
  if (v.disable) j["disable"] = true;
  if (v.is_driver_template) j["isDriverTemplate"] = true;
  PutObject(j, "device", v.device);
  PutObject(j, "template", v.template_config);
  PutNonEmpty(j, "createTime", v.create_time);
  PutNonEmpty(j, "url", v.url);
  PutObject(j, "autoReload", v.auto_reload);
  PutNonEmpty(j, "distributed", v.distributed);
}

void from_json(const json& j, DriverInstanceSchema& v) {
  detail::RequireObject(j, "DriverInstanceSchema");
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "groupId", v.group_id);
  Read(j, "driverType", v.driver_type);
  Read(j, "runMode", v.run_mode);
  Read(j, "state", v.state);
  Read(j, "user", v.user);
  Read(j, "disable", v.disable);
  Read(j, "isDriverTemplate", v.is_driver_template);
  ReadObject(j, "device", v.device);
  ReadObject(j, "template", v.template_config);
  Read(j, "createTime", v.create_time);
  Read(j, "url", v.url);
  ReadObject(j, "autoReload", v.auto_reload);
  Read(j, "distributed", v.distributed);
}

void to_json(json& j, const DriverInstructLogSchema& v) {
  j = json::object();
  PutNonEmpty(j, "id", v.id);
  PutNonEmpty(j, "type", v.type);
  PutNonEmpty(j, "serialNo", v.serial_no);
  PutNonEmpty(j, "status", v.status);
  PutNonEmpty(j, "desc", v.desc);
  PutNonEmpty(j, "time", v.time);
}

void from_json(const json& j, DriverInstructLogSchema& v) {
  detail::RequireObject(j, "DriverInstructLogSchema");
  Read(j, "id", v.id);
  Read(j, "type", v.type);
  Read(j, "serialNo", v.serial_no);
  Read(j, "status", v.status);
  Read(j, "desc", v.desc);
  Read(j, "time", v.time);
}

void to_json(json& j, const DriverInstructSchema& v) {
  j = json::object();
  PutNonEmpty(j, "id", v.id);
  detail::PutPresent(j, "user", v.user);
  j["table"] = v.table ? json(*v.table) : json(nullptr);
  if (v.table_data && !v.table_data->empty()) j["tableData"] = *v.table_data;
  detail::PutPresent(j, "command", v.command);
  detail::PutPresent(j, "tag", v.tag);
  if (!v.logs.empty()) j["logs"] = v.logs;
  PutNonEmpty(j, "time", v.time);
}

void from_json(const json& j, DriverInstructSchema& v) {
  detail::RequireObject(j, "DriverInstructSchema");
  Read(j, "id", v.id);
  Read(j, "user", v.user);
  Read(j, "table", v.table);
  Read(j, "tableData", v.table_data);
  Read(j, "command", v.command);
  Read(j, "tag", v.tag);
  Read(j, "logs", v.logs);
  Read(j, "time", v.time);
}

void to_json(json& j, const DriverEventSchema& v) {
  j = json::object();
  PutNonEmpty(j, "id", v.id);
  PutNonEmpty(j, "event", v.event);
  detail::PutPresent(j, "table", v.table);
  PutObject(j, "tableData", v.table_data);
  if (v.data && !v.data->is_null()) j["data"] = *v.data;
  PutNonEmpty(j, "time", v.time);
}

void from_json(const json& j, DriverEventSchema& v) {
  detail::RequireObject(j, "DriverEventSchema");
  Read(j, "id", v.id);
  Read(j, "event", v.event);
  Read(j, "table", v.table);
  // Any value is kept here; the conversion to a record checks its "id".
  Read(j, "tableData", v.table_data);
  Read(j, "data", v.data);
  Read(j, "time", v.time);
}

}  // namespace internal::entity
