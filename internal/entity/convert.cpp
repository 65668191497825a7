/*
 * Converts driver instances, instructions, instruction logs and events between the schemas used in
 * forms and the stored records, in both directions. Structured fields are JSON values in a schema
 * and JSON text in a record, written by EncodeDocument and parsed by ReadDocument; users and
 * tables are reduced to their ids. Functions that return a Result stop at the first field they
 * reject, so the caller gets an error and no partly filled value. The instruction log functions
 * return plain values and leave out a time they cannot read. Event data is stored with a type
 * name, which ToDriverEvent picks and DecodeEventData uses to read the text back.
 */
#include "internal/entity/convert.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "internal/entity/json_fields.h"
#include "service/json/json.h"

namespace internal::entity {

using nlohmann::json;
using service::ResponseError;
using service::Result;

namespace {

// status 400 with `code` and `field`, keeping `cause`'s text as message and cause.
ResponseError Wrap(int code, const std::string& field,
                   std::shared_ptr<const service::Cause> cause) {
  // The text is copied first because the next statement moves cause away. A null cause gives an
  // empty message.
  std::string text = cause ? cause->text : std::string();
  // Passing the text as an argument of "%s" keeps percent signs inside it from being read as
  // format directives.
  return service::WrapResponseWithField(std::move(cause), 400, field, code, json::object(), "%s",
                                        text);
}

// Relabels an error from a deeper step: the cause is kept, while status, code and field are set
// anew for the caller.
ResponseError Wrap(int code, const std::string& field, const ResponseError& cause) {
  return Wrap(code, field, service::CauseOf(cause));
}

ResponseError Wrap(int code, const std::string& field, const std::exception& e) {
  return Wrap(code, field, service::MakeCause(e.what()));
}

// A stored document text of `field`, read with the bounded reader.
Result<json> ReadDocument(std::string_view text, int code, const std::string& field) {
  json doc;
  if (std::string err; !service::ParseJSON(text, &doc, &err)) {
    return Wrap(code, field, service::MakeCause(std::move(err)));
  }
  return doc;
}

// Records store only the id, so the other fields of the returned user keep their defaults.
platform::UserSchema UserRef(const std::string& id) {
  platform::UserSchema u;
  u.id = id;
  return u;
}

platform::TableSchema TableRef(const std::string& id) {
  platform::TableSchema t;
  t.id = id;
  return t;
}

// Searches nested objects and arrays for NaN or infinity. JSON has no notation for them, and
// nlohmann::json would write null in their place.
bool AllFinite(const json& v) {
  switch (v.type()) {
    case json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case json::value_t::object:
    case json::value_t::array:
      for (const auto& e : v) {
        if (!AllFinite(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Fixed notation with six decimals, whatever the locale: 3 gives "3.000000" and 0.1234567 gives
// "0.123457". The buffer fits the largest double, which needs 309 digits before the point, plus
// sign, point and decimals.
std::string SixDigits(double d) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buf, res.ptr);
}

// Decimal texts as written by SixDigits (a leading "+" is accepted too).
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  // from_chars does not accept a leading plus, so one is removed. In "+-5" it stays, which makes
  // the parse fail instead of yielding -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used: for an integer, "3.5" stops at the point and is refused. Values
  // out of range fail through ec.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  // from_chars also reads "inf" and "nan", which must not reach a JSON value.
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(out);
  return true;
}

}  // namespace

// The error carries code 0 and no field; the instance and instruction conversions wrap it with
// their own.
Result<std::string> EncodeDocument(const json& value) {
  if (!AllFinite(value)) {
    return service::NewResponse(400, 0, json::object(),
                                "json: unsupported value: NaN or infinite number");
  }
  return service::ToJSON(value);
}

// ---- driver instances ----

Result<DriverInstance> ToDriverInstance(const DriverInstanceSchema& form) {
  DriverInstance r;
  r.id = form.id;
  r.name = form.name;
  r.group_id = form.group_id;
  r.driver_type = form.driver_type;
  r.run_mode = form.run_mode;
  if (form.user) r.user_id = form.user->id;
  r.distributed = form.distributed;
  r.disable = form.disable;
  r.is_driver_template = form.is_driver_template;
  // An absent document leaves the record's field unset, which the reverse conversion skips.
  if (form.device) {
    auto text = EncodeDocument(*form.device);
    if (!text.ok()) return Wrap(kCodeInstanceEncoding, "device", text.error());
    r.device = std::move(*text);
  }
  if (form.template_config) {
    auto text = EncodeDocument(*form.template_config);
    // The reported name is "template", not the member's name, and ToDriverInstanceSchema uses the
    // same one.
    if (!text.ok()) return Wrap(kCodeInstanceEncoding, "template", text.error());
    r.template_config = std::move(*text);
  }
  // Empty text means no time was given and is not an error.
  if (!form.create_time.empty()) {
    auto t = ParseTimeText(form.create_time);
    if (!t.ok()) return Wrap(kCodeInstanceEncoding, "createTime", t.error());
    r.create_time = *t;
  }
  if (form.auto_reload) {
    auto text = EncodeDocument(*form.auto_reload);
    if (!text.ok()) return Wrap(kCodeInstanceEncoding, "autoReload", text.error());
    r.auto_reload = std::move(*text);
  }
  return r;
}

Result<DriverInstanceSchema> ToDriverInstanceSchema(const DriverInstance& record) {
  DriverInstanceSchema f;
  f.id = record.id;
  f.name = record.name;
  f.group_id = record.group_id;
  f.driver_type = record.driver_type;
  f.run_mode = record.run_mode;
  // An unset flag leaves the schema's default in place.
  if (record.disable) f.disable = *record.disable;
  if (record.is_driver_template) f.is_driver_template = *record.is_driver_template;
  f.distributed = record.distributed;
  // Pairs each stored text with the schema field it fills, so one loop handles all three. The
  // order must match the fields array below, or errors would name the wrong field.
  const std::pair<const std::optional<std::string>*, std::optional<json>*> docs[] = {
      {&record.device, &f.device},
      {&record.template_config, &f.template_config},
      {&record.auto_reload, &f.auto_reload}};
  const char* fields[] = {"device", "template", "autoReload"};
  for (size_t i = 0; i < std::size(docs); ++i) {
    if (!*docs[i].first) continue;
    auto doc = ReadDocument(**docs[i].first, kCodeInstanceEncoding, fields[i]);
    if (!doc.ok()) return std::move(doc).error();
    *docs[i].second = std::move(*doc);
  }
  if (record.user_id) f.user = UserRef(*record.user_id);
  if (record.create_time) f.create_time = FormatTime(*record.create_time);
  return f;
}

// ---- instructions ----

Result<DriverInstruct> ToDriverInstruct(const DriverInstructSchema& form) {
  DriverInstruct r;
  r.id = form.id;
  if (!form.time.empty()) {
    auto t = ParseTimeText(form.time);
    if (!t.ok()) return Wrap(kCodeInstructEncoding, "time", t.error());
    r.time = *t;
  }
  if (form.user) r.user = form.user->id;
  if (form.table) r.table = form.table->id;
  if (form.command) {
    // The command is turned into a JSON value first, so it passes the same check for finite
    // numbers as free-form documents.
    auto text = EncodeDocument(json(*form.command));
    if (!text.ok()) return Wrap(kCodeInstructEncoding, "command", text.error());
    r.command = std::move(*text);
  }
  if (form.tag) {
    auto text = EncodeDocument(json(*form.tag));
    if (!text.ok()) return Wrap(kCodeInstructEncoding, "tag", text.error());
    r.tag = std::move(*text);
  }
  if (form.table_data) {
    // Rows are cut down to their ids: [{"id":"a","x":1},{"id":"b"}] is stored as ["a","b"]. One
    // row that is not an object, or has no string id, rejects the whole instruction.
    json ids = json::array();
    for (const auto& item : *form.table_data) {
      const json* id = nullptr;
      if (item.is_object()) {
        auto it = item.find("id");
        if (it != item.end()) id = &*it;
      }
      if (id == nullptr || !id->is_string()) {
        return service::NewResponseWithField(400, "tableData", kCodeInstructTableData,
                                             json::object(), kMsgInstructTableData);
      }
      ids.push_back(*id);
    }
    // No finite-number check is needed, since the array holds only strings.
    r.table_data = service::ToJSON(ids);
  }
  return r;
}

Result<DriverInstructSchema> ToDriverInstructSchema(const DriverInstruct* record) {
  // A missing record is an error here, while ToDriverInstructLogSchema answers it with an empty
  // schema.
  if (record == nullptr) return service::New400Response(kCodeInstructEmpty, kMsgEmptyRecord);
  DriverInstructSchema f;
  f.id = record->id;
  if (record->time) f.time = FormatTime(*record->time);
  if (!record->user.empty()) f.user = UserRef(record->user);
  if (!record->table.empty()) f.table = TableRef(record->table);
  if (record->command) {
    auto doc = ReadDocument(*record->command, kCodeInstructEncoding, "command");
    if (!doc.ok()) return std::move(doc).error();
    // Text can be valid JSON and still not fit Command; the library then throws, and the exception
    // becomes an error for this field.
    try {
      f.command = doc->get<Command>();
    } catch (const std::exception& e) {
      return Wrap(kCodeInstructEncoding, "command", e);
    }
  }
  if (record->tag) {
    auto doc = ReadDocument(*record->tag, kCodeInstructEncoding, "tag");
    if (!doc.ok()) return std::move(doc).error();
    try {
      f.tag = doc->get<WriteTag>();
    } catch (const std::exception& e) {
      return Wrap(kCodeInstructEncoding, "tag", e);
    }
  }
  if (record->table_data) {
    auto doc = ReadDocument(*record->table_data, kCodeInstructEncoding, "tableData");
    if (!doc.ok()) return std::move(doc).error();
    try {
      std::vector<std::string> ids;
      detail::ReadValue(*doc, ids, "tableData");
      std::vector<json> items;
      items.reserve(ids.size());
      // Rebuilds rows from the stored ids: ["a","b"] becomes [{"id":"a"},{"id":"b"}], so other
      // columns of the original rows do not return. The nested braces make the library build an
      // object with one key.
      for (auto& id : ids) items.push_back({{"id", std::move(id)}});
      f.table_data = std::move(items);
    } catch (const std::exception& e) {
      return Wrap(kCodeInstructEncoding, "tableData", e);
    }
  }
  return f;
}

// ---- instruction logs ----

DriverInstructLog ToDriverInstructLog(const DriverInstructLogSchema& form) {
  DriverInstructLog r;
  r.id = form.id;
  r.type = form.type;
  r.serial_no = form.serial_no;
  r.status = form.status;
  r.desc = form.desc;
  if (!form.time.empty()) {
    auto t = ParseTimeText(form.time);
    // There is no Result to carry an error, so an unreadable time is left unset and the rest of
    // the log is kept.
    if (t.ok()) r.time = *t;
  }
  return r;
}

DriverInstructLogSchema ToDriverInstructLogSchema(const DriverInstructLog* record) {
  DriverInstructLogSchema f;
  if (record == nullptr) return f;
  f.id = record->id;
  f.type = record->type;
  f.serial_no = record->serial_no;
  f.status = record->status;
  f.desc = record->desc;
  if (record->time) f.time = FormatTime(*record->time);
  return f;
}

// ---- events ----

Result<DriverEvent> ToDriverEvent(const DriverEventSchema& form) {
  DriverEvent r;
  r.id = form.id;
  r.event = form.event;
  if (!form.time.empty()) {
    auto t = ParseTimeText(form.time);
    if (!t.ok()) return Wrap(kCodeEventTimeOrData, "time", t.error());
    r.time = *t;
  }
  if (form.table_data) {
    // An event refers to a single row, so the record holds the bare id instead of a JSON array:
    // {"id":"t1","x":2} becomes t1.
    const json* id = nullptr;
    if (form.table_data->is_object()) {
      auto it = form.table_data->find("id");
      if (it != form.table_data->end()) id = &*it;
    }
    if (id == nullptr || !id->is_string()) {
      return service::NewResponseWithField(400, "tableData", kCodeEventTableData, json::object(),
                                           kMsgEventTableData);
    }
    r.table_data = id->get<std::string>();
  }
  // A table with an empty id counts as no table, matching the check in ToDriverEventSchema.
  if (form.table && !form.table->id.empty()) r.table = form.table->id;

  // Every JSON number is a double-precision payload.
  std::string data, data_type;
  if (form.data) {
    const json& d = *form.data;
    // Picks the stored text and its type name from the JSON kind. A null payload reaches the
    // default branch and sets neither.
    switch (d.type()) {
      case json::value_t::string:
        data = d.get<std::string>();
        data_type = "string";
        break;
      case json::value_t::array:
      case json::value_t::object: {
        auto text = EncodeDocument(d);
        if (text.ok()) {
          data = std::move(*text);
          data_type = d.is_array() ? "array" : "object";
        }
        break;
      }
      case json::value_t::number_float:
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        // Integers take this path too: 7 is stored as "7.000000" with type float64 and reads back
        // as a floating-point number.
        data = SixDigits(d.get<double>());
        data_type = "float64";
        break;
      case json::value_t::boolean:
        data = d.get<bool>() ? "true" : "false";
        data_type = "bool";
        break;
      default:
        break;
    }
  }
  // Text and type are stored together or not at all, because the text cannot be read back without
  // its type. An empty string payload therefore stores nothing.
  if (!data.empty() && !data_type.empty()) {
    r.data = std::move(data);
    r.data_type = std::move(data_type);
  }
  return r;
}

namespace {

// Accepts just the listed spellings, so "tRUE" or "yes" fails. The return value tells whether the
// text was recognised; the boolean itself goes to out.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    // The comma operator assigns out first and then yields true as the return value.
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

// Turns stored text back into a JSON value according to its type name. It also reads int and
// float32, which ToDriverEvent does not write.
Result<json> DecodeEventData(const std::string& type, const std::string& data) {
  auto fail = [&](const std::string& why) {
    return Wrap(kCodeEventTimeOrData, "tableData",
                service::MakeCause("cannot read " + type + " event data \"" + data + "\": " + why));
  };
  if (type == "string") return json(data);
  if (type == "int") {
    int64_t v = 0;
    // Only whole numbers pass: "7" is read, "7.0" is refused.
    if (!ParseNumber(data, v)) return fail("not a decimal integer");
    return json(v);
  }
  if (type == "float32") {
    float v = 0;
    if (!ParseNumber(data, v)) return fail("not a number");
    // Widening keeps the float's rounding visible: "0.1" becomes about 0.100000001.
    return json(static_cast<double>(v));
  }
  if (type == "float64") {
    double v = 0;
    if (!ParseNumber(data, v)) return fail("not a number");
    return json(v);
  }
  if (type == "bool") {
    bool v = false;
    if (!ParseBool(data, v)) return fail("not a boolean");
    return json(v);
  }
  if (type == "array" || type == "object") {
    json v;
    if (std::string err; !service::ParseJSON(data, &v, &err)) return fail(err);
    // Well-formed JSON of the other kind is refused as well, for example "{}" stored with type
    // array.
    if (type == "array" ? !v.is_array() : !v.is_object()) return fail("wrong JSON type");
    return v;
  }
  // An unknown type name gets its own code, so callers can tell it from data that failed to parse.
  ResponseError e;
  e.StatusCode = 400;
  e.Code = kCodeEventDataType;
  e.Field = "tableData";
  return e;
}

}  // namespace

Result<DriverEventSchema> ToDriverEventSchema(const DriverEvent* record) {
  if (record == nullptr) return service::New400Response(kCodeEventEmpty, kMsgEmptyRecord);
  DriverEventSchema f;
  f.id = record->id;
  f.event = record->event;
  if (record->time) f.time = FormatTime(*record->time);
  if (!record->table.empty()) f.table = TableRef(record->table);
  if (!record->table_data.empty()) f.table_data = json{{"id", record->table_data}};
  // Both parts are needed; a record with only one of them yields an event without data. Stored
  // "3.000000" with float64 comes back as 3.0.
  if (record->data_type && record->data) {
    auto value = DecodeEventData(*record->data_type, *record->data);
    if (!value.ok()) return std::move(value).error();
    f.data = std::move(*value);
  }
  return f;
}

}  // namespace internal::entity
