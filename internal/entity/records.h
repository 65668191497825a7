#pragma once

// Stored records: one struct per table. Optional fields are the nullable
// columns; absent and present matter for updates (only present fields and
// non-empty texts are written).
//
// Each record converts to a database row (service/database/row.h) and back,
// and to its JSON form, in which every empty value is omitted and times are
// RFC 3339 texts.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/entity/time_text.h"
#include "service/database/row.h"
#include "service/database/schema.h"
#include "service/errors/result.h"

namespace internal::entity {

// Table "driver_instance".
struct DriverInstance {
  std::string id;
  std::string name;
  std::string group_id;                    // "groupId"
  std::string driver_type;                 // "driverType"
  std::optional<bool> is_driver_template;  // "IsDriverTemplate"
  std::string run_mode;                    // "runMode"
  std::optional<std::string> user_id;      // "userId"
  std::optional<bool> disable;
  std::optional<std::string> device;           // JSON text
  std::optional<std::string> template_config;  // "template", JSON text
  std::string distributed;
  std::optional<std::string> auto_reload;  // "autoReload", JSON text
  std::optional<Time> create_time;         // "createTime"; the insertion time when absent

  static const service::database::TableDef& Table();
  bool operator==(const DriverInstance&) const = default;
};

// Table "driver_instruct".
struct DriverInstruct {
  std::string id;
  std::string user;
  std::string table;
  std::optional<std::string> table_data;  // "tableData", JSON array of record ids
  std::optional<std::string> command;     // JSON text of a Command
  std::optional<std::string> tag;         // JSON text of a WriteTag
  std::optional<Time> time;

  static const service::database::TableDef& Table();
  bool operator==(const DriverInstruct&) const = default;
};

// Table "driver_instruct_log".
struct DriverInstructLog {
  std::string id;
  std::string type;
  std::string serial_no;  // "serialNo"
  std::string status;
  std::string desc;
  std::optional<Time> time;

  static const service::database::TableDef& Table();
  bool operator==(const DriverInstructLog&) const = default;
};

// Table "driver_instruct_relations".
struct DriverInstructRelation {
  std::string id;
  std::string instructid;
  std::string serial_no;  // "serialNo"

  static const service::database::TableDef& Table();
  bool operator==(const DriverInstructRelation&) const = default;
};

// Table "driver_event".
struct DriverEvent {
  std::string id;
  std::string event;
  std::string table;
  std::string table_data;  // "tableData": the record id
  std::optional<std::string> data;
  std::optional<std::string> data_type;  // "dataType"
  std::optional<Time> time;

  static const service::database::TableDef& Table();
  bool operator==(const DriverEvent&) const = default;
};

// Index names: "idx_time", "idx_serialno" and "idx_instructid" are the names
// the tables are known by; the unique indexes on id (and on the instance
// name) are named "idx_<table>_<column>", e.g. "idx_driver_instance_name".

// Record -> row: texts always; optional fields only when present (an absent
// key means "not set" to the database client); times in the row time form.
service::database::Row ToRow(const DriverInstance& v);
service::database::Row ToRow(const DriverInstruct& v);
service::database::Row ToRow(const DriverInstructLog& v);
service::database::Row ToRow(const DriverInstructRelation& v);
service::database::Row ToRow(const DriverEvent& v);

// Row -> record. Absent keys and nulls leave fields empty; a value of the
// wrong type or an unreadable time fails with status 400, code 100030001.
service::Status FromRow(const service::database::Row& row, DriverInstance& v);
service::Status FromRow(const service::database::Row& row, DriverInstruct& v);
service::Status FromRow(const service::database::Row& row, DriverInstructLog& v);
service::Status FromRow(const service::database::Row& row, DriverInstructRelation& v);
service::Status FromRow(const service::database::Row& row, DriverEvent& v);

// Every row of a listing as records; stops at the first bad row.
template <class R>
service::Result<std::vector<R>> FromRows(const std::vector<service::database::Row>& rows) {
  std::vector<R> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto st = FromRow(rows[i], out[i]);
    if (!st.ok()) return std::move(st).error();
  }
  return out;
}

// JSON forms of the stored records (decoding throws DecodeError; use Decode).
#define DRIVER_ENTITY_JSON(Type)                  \
  void to_json(nlohmann::json& j, const Type& v); \
  void from_json(const nlohmann::json& j, Type& v)
DRIVER_ENTITY_JSON(DriverInstance);
DRIVER_ENTITY_JSON(DriverInstruct);
DRIVER_ENTITY_JSON(DriverInstructLog);
DRIVER_ENTITY_JSON(DriverInstructRelation);
DRIVER_ENTITY_JSON(DriverEvent);
#undef DRIVER_ENTITY_JSON

}  // namespace internal::entity
