/*
 * Describes five stored record types as database tables and converts them to and from rows and
 * JSON. Each Table() function holds the column list of its table, and Fields pairs the same names
 * with the struct members. The conversion templates walk a record through Fields and choose the
 * treatment of each member from its C++ type, so one list serves reading and writing. Row reading
 * reports failure through a Status, while JSON decoding throws. A new column needs its line in
 * both Table() and Fields, because the compiler does not compare the two.
 */
#include "internal/entity/records.h"

#include <type_traits>

#include "internal/entity/json_fields.h"

namespace internal::entity {

using service::database::Column;
using service::database::ColumnType;
using service::database::Row;
using service::database::TableDef;

namespace {

// Builds a column definition step by step (keeps the table lists readable).
class Col {
 public:
  // Sets the three parts that are given for each column; size, flags and index names keep the
  // defaults of Column until a setter changes them.
  Col(const char* name, ColumnType type, const char* comment) {
    c_.name = name;
    c_.type = type;
    c_.comment = comment;
  }
  // Each setter assigns and then yields *this through the comma operator, so calls chain in any
  // order and keep working on the same object.
  Col& Size(int n) { return c_.size = n, *this; }
  Col& PrimaryKey() { return c_.primary_key = true, *this; }
  Col& NotNull() { return c_.not_null = true, *this; }
  Col& UniqueIndex(const char* name) { return c_.unique_index = name, *this; }
  Col& Index(const char* name) { return c_.index = name, *this; }
  Col& DefaultNow() { return c_.default_now = true, *this; }
  // Implicit, so that a finished chain can stand directly in the braces of a column list; the
  // collected Column is copied out of the temporary builder.
  operator Column() const { return c_; }  // NOLINT

 private:
  Column c_;
};

}  // namespace

const TableDef& DriverInstance::Table() {
  // Built on the first call, with thread-safe initialisation, and kept until the program ends, so
  // callers may hold the reference or its address. The names must equal the keys in Fields
  // exactly, including the capital in IsDriverTemplate.
  static const TableDef def{
      "driver_instance",
      {
          Col("id", ColumnType::kText, "驱动实例唯一标识")
              .PrimaryKey()
              .NotNull()
              .UniqueIndex("idx_driver_instance_id"),
          Col("name", ColumnType::kText, "驱动实例名称")
              .NotNull()
              .UniqueIndex("idx_driver_instance_name"),
          Col("groupId", ColumnType::kText, "驱动实例组唯一标识").NotNull(),
          Col("driverType", ColumnType::kText, "驱动类型").NotNull(),
          Col("IsDriverTemplate", ColumnType::kBool, "是否是驱动模板"),
          Col("runMode", ColumnType::kText, "运行模式(one:单实例,cluster:集群,node:集群节点)")
              .NotNull(),
          Col("userId", ColumnType::kText, "用户id").Size(24),
          Col("disable", ColumnType::kBool, "禁用状态"),
          Col("device", ColumnType::kJSONText, "设备配置"),
          Col("template", ColumnType::kJSONText, "模板配置"),
          Col("distributed", ColumnType::kText, "驱动实例分布").NotNull(),
          Col("autoReload", ColumnType::kJSONText, "自动重载"),
          Col("createTime", ColumnType::kTime, "驱动实例创建时间").NotNull().DefaultNow(),
      }};
  return def;
}

const TableDef& DriverInstruct::Table() {
  // tableData, command and tag are JSON held as text: the record carries them as unparsed strings,
  // and nothing in this file checks their syntax.
  static const TableDef def{
      "driver_instruct",
      {
          Col("id", ColumnType::kText, "唯一标识")
              .Size(30)
              .PrimaryKey()
              .NotNull()
              .UniqueIndex("idx_driver_instruct_id"),
          Col("user", ColumnType::kText, "用户ID").NotNull(),
          Col("table", ColumnType::kText, "表名"),
          Col("tableData", ColumnType::kJSONText, "工作表数据ID数组"),
          Col("command", ColumnType::kJSONText, "指令数据"),
          Col("tag", ColumnType::kJSONText, "数据点"),
          Col("time", ColumnType::kTime, "创建时间").NotNull().Index("idx_time"),
      }};
  return def;
}

const TableDef& DriverInstructLog::Table() {
  // idx_time and idx_serialno are also used by other tables here, so an index name is unique only
  // together with its table name.
  static const TableDef def{
      "driver_instruct_log",
      {
          Col("id", ColumnType::kText, "唯一标识")
              .Size(30)
              .PrimaryKey()
              .NotNull()
              .UniqueIndex("idx_driver_instruct_log_id"),
          Col("type", ColumnType::kText, "类型").NotNull(),
          Col("serialNo", ColumnType::kText, "流水号").NotNull().Index("idx_serialno"),
          Col("status", ColumnType::kText, "状态").NotNull(),
          Col("desc", ColumnType::kText, "描述"),
          Col("time", ColumnType::kTime, "创建时间").NotNull().Index("idx_time"),
      }};
  return def;
}

const TableDef& DriverInstructRelation::Table() {
  // Ties an instruction id to a serial number. Neither index is unique, so the same id or number
  // may appear in several rows.
  static const TableDef def{
      "driver_instruct_relations",
      {
          Col("id", ColumnType::kText, "唯一标识")
              .Size(30)
              .PrimaryKey()
              .NotNull()
              .UniqueIndex("idx_driver_instruct_relations_id"),
          // Indexed: an instruction listing reads the relations of its page
          // by instruction id.
          Col("instructid", ColumnType::kText, "驱动指令id").NotNull().Index("idx_instructid"),
          Col("serialNo", ColumnType::kText, "流水号").NotNull().Index("idx_serialno"),
      }};
  return def;
}

const TableDef& DriverEvent::Table() {
  // tableData is a single record id here, whereas driver_instruct keeps a JSON array under the
  // same column name. data is plain text and need not parse as JSON.
  static const TableDef def{
      "driver_event",
      {
          Col("id", ColumnType::kText, "唯一标识")
              .Size(30)
              .PrimaryKey()
              .NotNull()
              .UniqueIndex("idx_driver_event_id"),
          Col("event", ColumnType::kText, "事件ID").NotNull(),
          Col("table", ColumnType::kText, "表id").NotNull(),
          Col("tableData", ColumnType::kText, "记录ID").NotNull(),
          Col("data", ColumnType::kText, "事件数据"),
          Col("dataType", ColumnType::kText, "事件数据类型"),
          // Indexed: event listings page and filter by time.
          Col("time", ColumnType::kTime, "创建时间").NotNull().Index("idx_time"),
      }};
  return def;
}

namespace {

// Every field of a record with its column name (which is also its JSON key).
template <class R, class F>
void Fields(R& v, F&& f) {
  using T = std::remove_const_t<R>;
  // R is const when writing and non-const when reading, so the const is stripped before the
  // comparison. Only the matching branch is instantiated, which is why members of the other
  // records can be named here. The order of the calls is also the order in which RowToRecord meets
  // errors.
  if constexpr (std::is_same_v<T, DriverInstance>) {
    f("id", v.id);
    f("name", v.name);
    f("groupId", v.group_id);
    f("driverType", v.driver_type);
    f("IsDriverTemplate", v.is_driver_template);
    f("runMode", v.run_mode);
    f("userId", v.user_id);
    f("disable", v.disable);
    f("device", v.device);
    f("template", v.template_config);
    f("distributed", v.distributed);
    f("autoReload", v.auto_reload);
    f("createTime", v.create_time);
  } else if constexpr (std::is_same_v<T, DriverInstruct>) {
    f("id", v.id);
    f("user", v.user);
    f("table", v.table);
    f("tableData", v.table_data);
    f("command", v.command);
    f("tag", v.tag);
    f("time", v.time);
  } else if constexpr (std::is_same_v<T, DriverInstructLog>) {
    f("id", v.id);
    f("type", v.type);
    f("serialNo", v.serial_no);
    f("status", v.status);
    f("desc", v.desc);
    f("time", v.time);
  } else if constexpr (std::is_same_v<T, DriverInstructRelation>) {
    f("id", v.id);
    f("instructid", v.instructid);
    f("serialNo", v.serial_no);
  } else {
    // A further record type without a branch of its own stops the build here instead of being
    // treated as an event.
    static_assert(std::is_same_v<T, DriverEvent>);
    f("id", v.id);
    f("event", v.event);
    f("table", v.table);
    f("tableData", v.table_data);
    f("data", v.data);
    f("dataType", v.data_type);
    f("time", v.time);
  }
}

template <class R>
Row RecordToRow(const R& v) {
  // Made an object explicitly, since a default-constructed JSON value is null.
  Row row = Row::object();
  Fields(v, [&row](const char* name, const auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::string>) {
      // Plain texts are written even when empty, so a record with only its id filled still
      // produces a name key.
      row[name] = field;
    } else if constexpr (std::is_same_v<F, std::optional<Time>>) {
      if (field) row[name] = FormatRowTime(*field);
    } else {
      // What remains is an optional bool or text. Only presence is tested, so a present false is
      // written too.
      if (field) row[name] = *field;
    }
  });
  return row;
}

constexpr int kCodeDatabase = 100030001;

// Gives row errors one shape: the text "yes" in the disable column of an instance reads
// "driver_instance.disable: expected boolean, got string".
service::ResponseError BadRow(const char* table, const char* column, const std::string& why) {
  return service::New400Response(kCodeDatabase, "%s.%s: %s", table, column, why);
}

template <class R>
service::Status RowToRecord(const Row& row, R& v) {
  // Refused before v is touched. A later failure leaves v partly filled, because the fields before
  // the bad one are already assigned.
  if (!row.is_object()) return BadRow(R::Table().name.c_str(), "", "row is not an object");
  std::optional<service::ResponseError> err;
  // Starting from an empty record keeps values of an earlier use from surviving under absent or
  // null columns.
  v = R{};
  Fields(v, [&](const char* name, auto& field) {
    // Fields cannot be ended early, so after the first error the remaining calls return at once
    // and that error is the one reported.
    if (err) return;
    auto it = row.find(name);
    if (it == row.end() || it->is_null()) return;
    using F = std::decay_t<decltype(field)>;
    const auto& value = *it;
    if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, std::optional<std::string>>) {
      if (!value.is_string()) {
        err = BadRow(R::Table().name.c_str(), name,
                     "expected text, got " + std::string(value.type_name()));
        return;
      }
      // One assignment serves both types: a plain member takes the text, and an optional becomes
      // present even when the text is empty.
      field = value.template get<std::string>();
    } else if constexpr (std::is_same_v<F, std::optional<bool>>) {
      // Booleans may come back as 0/1 from dialects without a boolean type.
      if (value.is_boolean()) {
        field = value.template get<bool>();
      } else if (value.is_number_integer()) {
        // 0 becomes false and any other integer true, so 2 reads as true. A floating-point 1.0 is
        // not an integer value and falls to the error below.
        field = value.template get<int64_t>() != 0;
      } else {
        err = BadRow(R::Table().name.c_str(), name,
                     "expected boolean, got " + std::string(value.type_name()));
      }
    } else {
      static_assert(std::is_same_v<F, std::optional<Time>>);
      if (!value.is_string()) {
        err = BadRow(R::Table().name.c_str(), name,
                     "expected time text, got " + std::string(value.type_name()));
        return;
      }
      auto t = ParseTimeText(value.template get_ref<const std::string&>());
      if (!t.ok()) {
        // Keeps the message of the time parser and adds the table and column to it.
        err = BadRow(R::Table().name.c_str(), name, t.error().Error());
        return;
      }
      field = *t;
    }
  });
  if (err) return std::move(*err);
  return service::Ok();
}

template <class R>
void RecordToJSON(nlohmann::json& j, const R& v) {
  j = nlohmann::json::object();
  Fields(v, [&j](const char* name, const auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::string>) {
      detail::PutNonEmpty(j, name, field);
    } else if constexpr (std::is_same_v<F, std::optional<Time>>) {
      if (field) j[name] = FormatTime(*field);
    } else {
      // Presence decides here, not content: a present empty text or false is still written, unlike
      // an empty plain text.
      detail::PutPresent(j, name, field);
    }
  });
}

template <class R>
void RecordFromJSON(const nlohmann::json& j, R& v) {
  // Unlike RowToRecord, this does not reset v first: a time whose text comes out empty leaves the
  // member as v held it.
  detail::RequireObject(j, R::Table().name);
  Fields(v, [&j](const char* name, auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::optional<Time>>) {
      std::string text;
      detail::Read(j, name, text);
      if (text.empty()) return;
      auto t = ParseTimeText(text);
      // Thrown because from_json has no return value to carry an error; Decode turns it into a
      // Result.
      if (!t.ok()) throw DecodeError(t.error().Error());
      field = *t;
    } else {
      detail::Read(j, name, field);
    }
  });
}

}  // namespace

Row ToRow(const DriverInstance& v) { return RecordToRow(v); }
Row ToRow(const DriverInstruct& v) { return RecordToRow(v); }
Row ToRow(const DriverInstructLog& v) { return RecordToRow(v); }
Row ToRow(const DriverInstructRelation& v) { return RecordToRow(v); }
Row ToRow(const DriverEvent& v) { return RecordToRow(v); }

// FromRows in the header picks among these by overload, which lets the template behind them stay
// private to this file.
service::Status FromRow(const Row& row, DriverInstance& v) { return RowToRecord(row, v); }
service::Status FromRow(const Row& row, DriverInstruct& v) { return RowToRecord(row, v); }
service::Status FromRow(const Row& row, DriverInstructLog& v) { return RowToRecord(row, v); }
service::Status FromRow(const Row& row, DriverInstructRelation& v) { return RowToRecord(row, v); }
service::Status FromRow(const Row& row, DriverEvent& v) { return RowToRecord(row, v); }

// nlohmann finds these functions by argument-dependent lookup, so they must stay in the namespace
// of the records and outside the anonymous one.
void to_json(nlohmann::json& j, const DriverInstance& v) { RecordToJSON(j, v); }
void from_json(const nlohmann::json& j, DriverInstance& v) { RecordFromJSON(j, v); }
void to_json(nlohmann::json& j, const DriverInstruct& v) { RecordToJSON(j, v); }
void from_json(const nlohmann::json& j, DriverInstruct& v) { RecordFromJSON(j, v); }
void to_json(nlohmann::json& j, const DriverInstructLog& v) { RecordToJSON(j, v); }
void from_json(const nlohmann::json& j, DriverInstructLog& v) { RecordFromJSON(j, v); }
void to_json(nlohmann::json& j, const DriverInstructRelation& v) { RecordToJSON(j, v); }
void from_json(const nlohmann::json& j, DriverInstructRelation& v) { RecordFromJSON(j, v); }
void to_json(nlohmann::json& j, const DriverEvent& v) { RecordToJSON(j, v); }
void from_json(const nlohmann::json& j, DriverEvent& v) { RecordFromJSON(j, v); }

}  // namespace internal::entity
