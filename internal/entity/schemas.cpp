/*
 * Describes the JSON shape of the four API forms as tables: each JsonMembers specialization pairs
 * keys with struct members and says when a key is left out and, for some, what kind of value is
 * accepted. The macro lines at the end name the same four forms and rely on these tables. A member
 * missing from its table is neither written nor read.
 */
#include "internal/entity/schemas.h"

#include "internal/entity/json_fields.h"

namespace internal::entity {}  // namespace internal::entity

// Keys are omitted when empty, except the instruction's table (null when
// absent) and the event's data (omitted only when null: {} is a payload).
namespace internal::entity::detail {

template <>
struct JsonMembers<DriverInstanceSchema> {
  using R = DriverInstanceSchema;
  static constexpr const char* kName = "DriverInstanceSchema";
  // A false flag counts as empty, so `disable` and `is_driver_template` appear only when true, and
  // a default form is written as {}. Take::kObject restricts a member to objects: "device":[1] is
  // refused.
  static constexpr auto kList = std::make_tuple(
      Field("id", &R::id, Emit::kOmitEmpty), Field("name", &R::name, Emit::kOmitEmpty),
      Field("groupId", &R::group_id, Emit::kOmitEmpty),
      Field("driverType", &R::driver_type, Emit::kOmitEmpty),
      Field("runMode", &R::run_mode, Emit::kOmitEmpty), Field("state", &R::state, Emit::kOmitEmpty),
      Field("user", &R::user, Emit::kOmitEmpty), Field("disable", &R::disable, Emit::kOmitEmpty),
      Field("isDriverTemplate", &R::is_driver_template, Emit::kOmitEmpty),
      Field("device", &R::device, Emit::kOmitEmpty, Take::kObject),
      Field("template", &R::template_config, Emit::kOmitEmpty, Take::kObject),
      Field("createTime", &R::create_time, Emit::kOmitEmpty),
      Field("url", &R::url, Emit::kOmitEmpty),
      Field("autoReload", &R::auto_reload, Emit::kOmitEmpty, Take::kObject),
      Field("distributed", &R::distributed, Emit::kOmitEmpty));
};

template <>
struct JsonMembers<DriverInstructLogSchema> {
  using R = DriverInstructLogSchema;
  static constexpr const char* kName = "DriverInstructLogSchema";
  // The time is plain text here, so a number such as 5 is a type error.
  static constexpr auto kList = std::make_tuple(
      Field("id", &R::id, Emit::kOmitEmpty), Field("type", &R::type, Emit::kOmitEmpty),
      Field("serialNo", &R::serial_no, Emit::kOmitEmpty),
      Field("status", &R::status, Emit::kOmitEmpty), Field("desc", &R::desc, Emit::kOmitEmpty),
      Field("time", &R::time, Emit::kOmitEmpty));
};

template <>
struct JsonMembers<DriverInstructSchema> {
  using R = DriverInstructSchema;
  static constexpr const char* kName = "DriverInstructSchema";
  // "table" gives no omit rule, so a default instruction is written as {"table":null}. An empty
  // "tableData" list is left out just like an absent one.
  static constexpr auto kList = std::make_tuple(
      Field("id", &R::id, Emit::kOmitEmpty), Field("user", &R::user, Emit::kOmitEmpty),
      Field("table", &R::table), Field("tableData", &R::table_data, Emit::kOmitEmpty),
      Field("command", &R::command, Emit::kOmitEmpty), Field("tag", &R::tag, Emit::kOmitEmpty),
      Field("logs", &R::logs, Emit::kOmitEmpty), Field("time", &R::time, Emit::kOmitEmpty));
};

// Any tableData value is kept here; the conversion to a record checks its "id".
template <>
struct JsonMembers<DriverEventSchema> {
  using R = DriverEventSchema;
  static constexpr const char* kName = "DriverEventSchema";
  static constexpr auto kList = std::make_tuple(
      Field("id", &R::id, Emit::kOmitEmpty), Field("event", &R::event, Emit::kOmitEmpty),
      Field("table", &R::table, Emit::kOmitEmpty),
      Field("tableData", &R::table_data, Emit::kOmitEmpty),
      Field("data", &R::data, Emit::kOmitNull), Field("time", &R::time, Emit::kOmitEmpty));
};

}  // namespace internal::entity::detail

namespace internal::entity {

// These lines must stay below the specializations, since C++ requires a specialization to be
// declared before its first use.
DRIVER_JSON_BY_MEMBERS(DriverInstanceSchema)
DRIVER_JSON_BY_MEMBERS(DriverInstructLogSchema)
DRIVER_JSON_BY_MEMBERS(DriverInstructSchema)
DRIVER_JSON_BY_MEMBERS(DriverEventSchema)

}  // namespace internal::entity
