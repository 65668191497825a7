#pragma once

// API forms: the JSON objects that HTTP clients and the business operations
// exchange. Keys are omitted when empty unless noted; times are RFC 3339
// texts, kept as texts here and read when converted to records.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/entity/platform.h"
#include "internal/entity/requests.h"

namespace internal::entity {

struct DriverInstanceSchema {
  std::string id;
  std::string name;
  std::string group_id;     // "groupId"
  std::string driver_type;  // "driverType"
  std::string run_mode;     // "runMode"
  std::string state;        // filled by list queries that ask for it
  std::optional<platform::UserSchema> user;
  bool disable = false;
  bool is_driver_template = false;                // "isDriverTemplate"
  std::optional<nlohmann::json> device;           // object
  std::optional<nlohmann::json> template_config;  // "template", object
  std::string create_time;                        // "createTime"
  std::string url;                                // not stored
  std::optional<nlohmann::json> auto_reload;      // "autoReload", object
  std::string distributed;
  bool operator==(const DriverInstanceSchema&) const = default;
};

struct DriverInstructLogSchema {
  std::string id;
  std::string type;
  std::string serial_no;  // "serialNo"
  std::string status;
  std::string desc;
  std::string time;
  bool operator==(const DriverInstructLogSchema&) const = default;
};

struct DriverInstructSchema {
  std::string id;
  std::optional<platform::UserSchema> user;
  std::optional<platform::TableSchema> table;  // written as null when absent
  // Objects with at least {"id": record id}; present-but-empty differs from absent.
  std::optional<std::vector<nlohmann::json>> table_data;  // "tableData"
  std::optional<Command> command;
  std::optional<WriteTag> tag;
  std::vector<DriverInstructLogSchema> logs;
  std::string time;
  bool operator==(const DriverInstructSchema&) const = default;
};

struct DriverEventSchema {
  std::string id;
  std::string event;
  std::optional<platform::TableSchema> table;
  std::optional<nlohmann::json> table_data;  // "tableData": object, at least {"id"}
  std::optional<nlohmann::json> data;        // any value
  std::string time;
  bool operator==(const DriverEventSchema&) const = default;
};

#define DRIVER_ENTITY_JSON(Type)                  \
  void to_json(nlohmann::json& j, const Type& v); \
  void from_json(const nlohmann::json& j, Type& v)
DRIVER_ENTITY_JSON(DriverInstanceSchema);
DRIVER_ENTITY_JSON(DriverInstructLogSchema);
DRIVER_ENTITY_JSON(DriverInstructSchema);
DRIVER_ENTITY_JSON(DriverEventSchema);
#undef DRIVER_ENTITY_JSON

}  // namespace internal::entity
