/*
 * Maps command, configuration and installation records to and from JSON through one member list
 * per record. Two hand-written paths stand beside the lists: DocumentWriter appends a driver
 * configuration directly to a string, and TableListReader fills tables from parser events without
 * building a tree of the whole text. Both repeat the keys, order and type rules of TableSchema,
 * TableDataSchema and DeviceSchema, so a change to one of those lists has to be made in the writer
 * and the reader too. DriverInfoFromCatalogue reads a second spelling of the keys on top of the
 * ordinary decoding.
 */
#include "internal/entity/requests.h"

#include <array>
#include <new>
#include <type_traits>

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
  // The key is given apart from the member, so renaming a member leaves the document format alone,
  // while changing the text alters it.
  static constexpr auto kList =
      std::make_tuple(Field("username", &R::username), Field("authorizer", &R::authorizer),
                      Field("causeDescription", &R::cause_description));
};

template <>
struct JsonMembers<Command> {
  using R = Command;
  static constexpr const char* kName = "Command";
  // Emit::kAlways is the default rule, spelled out for params only because it precedes the Take
  // argument.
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
  // params has no object rule here, unlike the member of the same name in Command.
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
  // Positions matter beyond this list: TableListReader uses them as indexes into Frame::errors,
  // from driver at 0 to events at 5, and DocumentWriter::Device writes the keys in this order. A
  // new member therefore also needs changes to kKeys, to the switches in Reset and Current, and to
  // the size of the errors array.
  static constexpr auto kList = std::make_tuple(
      Field("driver", &R::driver), Field("groupId", &R::group_id),
      Field("settings", &R::settings, Emit::kAlways, Take::kObject), Field("tags", &R::tags),
      Field("commands", &R::commands), Field("events", &R::events));
};

template <>
struct JsonMembers<TableDataSchema> {
  using R = TableDataSchema;
  static constexpr const char* kName = "TableDataSchema";
  // Positions 0 to 4 are the indexes that TableListReader::Reset returns for a record, and
  // DocumentWriter::Record follows the same order.
  static constexpr auto kList =
      std::make_tuple(Field("id", &R::id), Field("name", &R::name), Field("device", &R::device),
                      Field("disable", &R::disable), Field("off", &R::off));
};

template <>
struct JsonMembers<TableSchema> {
  using R = TableSchema;
  static constexpr const char* kName = "TableSchema";
  // This is the TableSchema of the enclosing namespace, which nests device records, not the
  // pass-through platform::TableSchema.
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
  // Only time is left out when empty; the other three keys are written regardless.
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
  // err is left out while empty, so the presence of its key alone tells that there is an error to
  // show.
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
  // download, install and run are left out while empty, so a consumer has to accept a document
  // without them.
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

// The descriptions have to stand above these lines: an explicit specialisation must be declared
// before the first use that would instantiate the template.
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
  // ordered_json keeps insertion order, so the keys come out as WriteMembers visits them. Plain
  // nlohmann::json would sort them by name and put device before id.
  nlohmann::ordered_json j;
  detail::WriteMembers(j, v);
  return j;
}

namespace {

// Writes the configuration document straight to text, with the bytes the
// ordered tree would give (a reload writes one document per instance, and
// the tree cost more than the writing). Embedded JSON members go through
// nlohmann's own serializer, so their number formatting, key order and
// escaping are the library's; the HTML characters are escaped once at the
// end, as for every output.
class DocumentWriter {
 public:
  // The serializer's adapter and out_ append to the same string, so literal pieces and serialised
  // values follow each other in call order. Both refer to the caller's string, which must outlive
  // the writer. The replace handler substitutes U+FFFD for invalid UTF-8, where the strict default
  // would throw.
  explicit DocumentWriter(std::string& out)
      : out_(out),
        values_(nlohmann::detail::output_adapter<char>(out), ' ', json::error_handler_t::replace) {}

  // Follows the order of JsonMembers<DriverInstanceConfig>. Each key is a literal with its
  // punctuation attached, so pieces after the first start with the comma. An instance without
  // tables ends in "tables":[]}.
  void Config(const ConfigDocumentView& v) {
    out_ += R"({"id":)";
    Text(v.id);
    out_ += R"(,"name":)";
    Text(v.name);
    out_ += R"(,"driverType":)";
    Text(v.driver_type);
    out_ += R"(,"device":)";
    // An absent device arrives as a null pointer; the key stays in the document with null as its
    // value.
    if (v.device != nullptr) {
      Value(*v.device);
    } else {
      out_ += "null";
    }
    out_ += R"(,"tables":[)";
    for (size_t i = 0; i < v.tables.size(); ++i) {
      if (i > 0) out_ += ',';
      Table(v.tables[i]);
    }
    out_ += "]}";
  }

 private:
  // Nests the table's own device settings and then its device records. The comma goes before each
  // element but the first, so an empty list needs no special case.
  void Table(const TableSchema& t) {
    out_ += R"({"id":)";
    Text(t.id);
    out_ += R"(,"device":)";
    Device(t.device);
    out_ += R"(,"devices":[)";
    for (size_t i = 0; i < t.devices.size(); ++i) {
      if (i > 0) out_ += ',';
      Record(t.devices[i]);
    }
    out_ += "]}";
  }

  void Record(const TableDataSchema& r) {
    out_ += R"({"id":)";
    Text(r.id);
    out_ += R"(,"name":)";
    Text(r.name);
    out_ += R"(,"device":)";
    Device(r.device);
    // Each boolean is written together with its key, and the piece for off also closes the record.
    // A member added after off must take over that brace.
    out_ += r.disable ? R"(,"disable":true)" : R"(,"disable":false)";
    out_ += r.off ? R"(,"off":true})" : R"(,"off":false})";
  }

  // Serves tables and records alike, since both embed a DeviceSchema. settings is one JSON value,
  // whereas tags, commands and events are lists whose elements may be any JSON.
  void Device(const DeviceSchema& d) {
    out_ += R"({"driver":)";
    Text(d.driver);
    out_ += R"(,"groupId":)";
    Text(d.group_id);
    out_ += R"(,"settings":)";
    Value(d.settings);
    out_ += R"(,"tags":)";
    Values(d.tags);
    out_ += R"(,"commands":)";
    Values(d.commands);
    out_ += R"(,"events":)";
    Values(d.events);
    out_ += '}';
  }

  void Values(const std::vector<json>& list) {
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      Value(list[i]);
    }
    out_ += ']';
  }

  // The arguments ask for no pretty printing, no ASCII-only output and no indent, so text such as
  // 驱动 stays as UTF-8 instead of being escaped.
  void Value(const json& v) { values_.dump(v, false, false, 0); }

  // Texts that need no escaping (the common case) are copied; any other
  // goes through the serializer, which also replaces invalid UTF-8.
  void Text(std::string_view s) {
    // modbus-1 is copied as it stands, while a quote, a backslash, a control character or a
    // non-ASCII byte sends the whole text through Value. Byte 0x7f is copied as well, which
    // matches the serializer. The cast keeps bytes from 0x80 up out of the negative range where
    // char is signed.
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
        Value(json(std::string(s)));
        return;
      }
    }
    out_ += '"';
    out_ += s;
    out_ += '"';
  }

  std::string& out_;
  nlohmann::detail::serializer<json> values_;
};

}  // namespace

// Escaping the finished text as a whole works because <, > and & can occur in JSON only inside
// strings, not in its punctuation, numbers or literals. The temporary writer has appended
// everything by the end of its statement, so out can then be moved.
std::string ConfigDocumentText(const ConfigDocumentView& v) {
  std::string out;
  DocumentWriter(out).Config(v);
  return service::EscapeHTMLInJSON(std::move(out));
}

// The device pointer of the view leads into v, or is null when v has no device; v has to live only
// as long as this call.
std::string ConfigDocumentText(const DriverInstanceConfig& v) {
  return ConfigDocumentText(
      ConfigDocumentView{v.id, v.name, v.driver_type, v.device ? &*v.device : nullptr, v.tables});
}

namespace {

// Reads a list of tables from the parser's events (see DecodeTableList).
// Every object being read keeps, per member, the error of that member's last
// occurrence: a repeated key replaces the earlier value as in a parsed tree,
// and an object fails with its first failing member in the order of its
// description, as Decode reads them.
class TableListReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Appends to the caller's vector, which must outlive the reader. Items are filled in place
  // through raw pointers to the last element of a list. These stay valid because a list grows only
  // after its open element has been closed.
  explicit TableListReader(std::vector<TableSchema>& tables) : tables_(tables) {}

  // These callbacks return true even for a value of the wrong type: the error is recorded and
  // parsing goes on, so a later syntax error still takes precedence. Returning false would end the
  // parse.
  bool null() { return Scalar(nullptr, "null"); }
  bool boolean(bool v) { return Scalar(v, "boolean"); }
  bool number_integer(number_integer_t v) { return Scalar(v, "number"); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(v, "number"); }
  bool number_float(number_float_t v, const string_t&) { return Scalar(v, "number"); }
  // The parser passes its buffer by non-const reference and permits moving from it, which saves
  // copying the text.
  bool string(string_t& v) { return Scalar(std::move(v), "string"); }
  bool binary(binary_t& v) { return Scalar(json::binary(std::move(v)), "binary"); }
  bool start_object(std::size_t) { return Open(json::value_t::object); }
  bool start_array(std::size_t) { return Open(json::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    if (top_ == 0) return true;
    Frame& f = frames_[top_ - 1];
    switch (f.kind) {
      case Kind::kValue:
        // One key per frame is enough even with nested objects, because a key is followed by its
        // value before another key can arrive.
        f.key = std::move(k);
        break;
      case Kind::kTable:
      case Kind::kDevice:
      case Kind::kRecord:
        // Clearing both value and error makes the last occurrence count: {"id":5,"id":"a"} records
        // an error for id, drops it again and ends with "a". An unknown key gives -1, and Current
        // then has its value ignored.
        f.member = Reset(f, k);
        if (f.member >= 0) f.errors[static_cast<size_t>(f.member)].reset();
        break;
      default:
        break;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    // Kept apart from failure_: error_ means that the text could not be parsed or is nested too
    // deeply, while failure_ concerns well-formed text of the wrong shape.
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  // The root's type when it is neither an array nor null.
  const std::optional<std::string>& root_type() const { return root_type_; }
  // The decoding error of the first item that failed.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Tells what an open container is read as. kList is the root array, kRecords the devices of a
  // table, kValues a list of free JSON, kValue one free JSON value with what is nested in it, and
  // kSkip a container whose content is dropped.
  enum class Kind { kList, kTable, kDevice, kRecord, kRecords, kValues, kValue, kSkip };
  struct Frame {
    Kind kind;
    // Its real type follows from kind: a table, a device, a record, or the vector being filled. It
    // is null for kList, kValue and kSkip. The casts elsewhere rely on this pairing.
    void* target = nullptr;
    int member = -1;      // objects: the member the last key names (-1: none)
    int nesting = 0;      // kSkip: containers open inside it
    bool failed = false;  // kRecords: an element failed (its error is errors[0])
    // Six slots match the member count of DeviceSchema, the largest of the three object kinds.
    std::array<std::optional<std::string>, 6> errors;  // objects: per member
    std::vector<json*> open;                           // kValue: containers being filled
    std::string key;                                   // kValue: the last key
  };
  // What the next value is read into.
  enum class Want {
    kIgnore,
    kTable,
    kRecord,
    kText,
    kBool,
    kDevice,
    kRecords,
    kObject,
    kValues,
    kAny
  };
  // A default Slot drops the value. key is the name shown in an error, which for tables, records
  // and devices is the record's type name rather than a JSON key.
  struct Slot {
    Want want = Want::kIgnore;
    void* target = nullptr;
    const char* key = "";
  };

  // Empty objects are kept rather than made again: every record holds one.
  static void ResetSettings(json& settings) {
    if (!settings.is_object() || !settings.empty()) settings = json::object();
  }
  static void ResetDevice(DeviceSchema& d) {
    d.driver.clear();
    d.group_id.clear();
    ResetSettings(d.settings);
    d.tags.clear();
    d.commands.clear();
    d.events.clear();
  }

  // Resets the member `k` names to its default; its index, or -1.
  static int Reset(Frame& f, const std::string& k) {
    // The indexes returned here are turned back into targets by Current, so the two functions have
    // to change together.
    if (f.kind == Kind::kTable) {
      auto& t = *static_cast<TableSchema*>(f.target);
      if (k == "id") {
        t.id.clear();
        return 0;
      }
      if (k == "device") {
        ResetDevice(t.device);
        return 1;
      }
      if (k == "devices") {
        t.devices.clear();
        return 2;
      }
    } else if (f.kind == Kind::kDevice) {
      auto& d = *static_cast<DeviceSchema*>(f.target);
      static constexpr const char* kKeys[] = {"driver", "groupId",  "settings",
                                              "tags",   "commands", "events"};
      for (int i = 0; i < 6; ++i) {
        if (k != kKeys[i]) continue;
        switch (i) {
          case 0:
            d.driver.clear();
            break;
          case 1:
            d.group_id.clear();
            break;
          case 2:
            ResetSettings(d.settings);
            break;
          case 3:
            d.tags.clear();
            break;
          case 4:
            d.commands.clear();
            break;
          default:
            d.events.clear();
        }
        return i;
      }
    } else {
      auto& r = *static_cast<TableDataSchema*>(f.target);
      if (k == "id") {
        r.id.clear();
        return 0;
      }
      if (k == "name") {
        r.name.clear();
        return 1;
      }
      if (k == "device") {
        ResetDevice(r.device);
        return 2;
      }
      if (k == "disable") {
        r.disable = false;
        return 3;
      }
      if (k == "off") {
        r.off = false;
        return 4;
      }
    }
    return -1;
  }

  Slot Current() {
    Frame& f = frames_[top_ - 1];
    switch (f.kind) {
      case Kind::kList:
        // After the first failed table the following ones are ignored, so failure_ keeps the
        // earliest error. The parser still checks their syntax.
        return failure_ ? Slot{} : Slot{Want::kTable, &tables_, "TableSchema"};
      case Kind::kRecords:
        // target is the whole vector of records, to which Open appends. Once one element has
        // failed, the rest of this list is ignored.
        return f.failed ? Slot{} : Slot{Want::kRecord, f.target, "TableDataSchema"};
      case Kind::kValues:
        return {Want::kAny, f.target, ""};
      case Kind::kTable: {
        auto& t = *static_cast<TableSchema*>(f.target);
        switch (f.member) {
          case 0:
            return {Want::kText, &t.id, "id"};
          case 1:
            return {Want::kDevice, &t.device, "DeviceSchema"};
          case 2:
            return {Want::kRecords, &t.devices, "devices"};
          default:
            return {};
        }
      }
      case Kind::kDevice: {
        auto& d = *static_cast<DeviceSchema*>(f.target);
        switch (f.member) {
          case 0:
            return {Want::kText, &d.driver, "driver"};
          case 1:
            return {Want::kText, &d.group_id, "groupId"};
          case 2:
            return {Want::kObject, &d.settings, "settings"};
          case 3:
            return {Want::kValues, &d.tags, "tags"};
          case 4:
            return {Want::kValues, &d.commands, "commands"};
          case 5:
            return {Want::kValues, &d.events, "events"};
          default:
            return {};
        }
      }
      case Kind::kRecord: {
        auto& r = *static_cast<TableDataSchema*>(f.target);
        switch (f.member) {
          case 0:
            return {Want::kText, &r.id, "id"};
          case 1:
            return {Want::kText, &r.name, "name"};
          case 2:
            return {Want::kDevice, &r.device, "DeviceSchema"};
          case 3:
            return {Want::kBool, &r.disable, "disable"};
          case 4:
            return {Want::kBool, &r.off, "off"};
          default:
            return {};
        }
      }
      default:
        return {};
    }
  }

  static const char* WantName(Want w) {
    switch (w) {
      case Want::kText:
        return "text";
      case Want::kBool:
        return "boolean";
      case Want::kRecords:
      case Want::kValues:
        return "array";
      default:
        return "object";
    }
  }

  // A value of type `got` where `s` wants another: the error of the frame on top.
  void Mismatch(const Slot& s, const char* got) {
    // A number under id gives: json: cannot read number into text field "id". A text among the
    // tables gives: json: cannot read string into object field "TableSchema".
    std::string text = std::string("json: cannot read ") + got + " into " + WantName(s.want) +
                       " field \"" + s.key + "\"";
    Fail(std::move(text));
  }

  void Fail(std::string text) {
    // Stores the error where Close looks for it. In the last branch member is at least 0, since -1
    // yields an ignored slot and no mismatch.
    Frame& f = frames_[top_ - 1];
    if (f.kind == Kind::kList) {
      failure_ = std::move(text);
    } else if (f.kind == Kind::kRecords) {
      f.errors[0] = std::move(text);
      f.failed = true;
    } else {
      f.errors[static_cast<size_t>(f.member)] = std::move(text);
    }
  }

  bool InValue() const { return top_ != 0 && frames_[top_ - 1].kind == Kind::kValue; }

  // Where a value goes inside the JSON value being built.
  template <class V>
  json* Put(V&& v) {
    Frame& f = frames_[top_ - 1];
    // The innermost open container takes the value. The returned address stays valid while a
    // nested container is filled, because nothing is added to its parent until the nested one
    // closes.
    json& parent = *f.open.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    // Creates the member or finds the earlier one, so a repeated key ends with its last value.
    json& member = parent[f.key];
    member = json(std::forward<V>(v));
    return &member;
  }

  // Frames are kept when popped and reused, with the capacity of their
  // texts and lists: an answer opens a few frames per record.
  void Push(Kind kind, void* target = nullptr) {
    // Growing frames_ can move the frames, so a Frame reference taken before a Push must not be
    // used after it.
    if (top_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[top_++];
    f.kind = kind;
    f.target = target;
    f.member = -1;
    f.nesting = 0;
    f.failed = false;
    for (auto& e : f.errors) e.reset();
    f.open.clear();
    f.key.clear();
  }

  // Starts a JSON value at `at` (a member or an element), filled by the
  // events up to its end.
  void PushValue(json* at) {
    Push(Kind::kValue);
    frames_[top_ - 1].open.push_back(at);
  }

  template <class V>
  bool Scalar(V&& v, const char* type) {
    using T = std::decay_t<V>;
    if (top_ == 0) {
      // A null root leaves root_type_ unset and reads no table, so DecodeTableList returns an
      // empty list. A root such as 5 is remembered as the wrong type.
      if constexpr (!std::is_same_v<T, std::nullptr_t>) root_type_ = type;
      return true;
    }
    Frame& f = frames_[top_ - 1];
    if (f.kind == Kind::kValue) {
      Put(std::forward<V>(v));
      return true;
    }
    if (f.kind == Kind::kSkip) return true;
    const Slot s = Current();
    switch (s.want) {
      case Want::kIgnore:
        return true;
      case Want::kAny:
        static_cast<std::vector<json>*>(s.target)->emplace_back(std::forward<V>(v));
        return true;
      case Want::kText:
        // Decided at compile time for each callback: only the text callback assigns here, and the
        // others break out to the null test and the mismatch below.
        if constexpr (std::is_same_v<T, std::string>) {
          *static_cast<std::string*>(s.target) = std::forward<V>(v);
          return true;
        }
        break;
      case Want::kBool:
        if constexpr (std::is_same_v<T, bool>) {
          *static_cast<bool*>(s.target) = v;
          return true;
        }
        break;
      default:
        break;
    }
    // Null leaves a member as it is; a list item must be an object.
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      // key() has already set the member to its default, so {"id":"a","id":null} ends with an
      // empty id, not with "a".
      if (s.want != Want::kTable && s.want != Want::kRecord) return true;
    }
    Mismatch(s, type);
    return true;
  }

  bool Open(json::value_t type) {
    // Each container counts, skipped ones included, and Close lowers the count again. The test
    // precedes the increment, so kMaxJSONDepth nested levels pass and one more stops the parse.
    if (depth_ >= static_cast<size_t>(service::kMaxJSONDepth)) {
      error_ = service::kErrJSONTooDeep;
      return false;
    }
    ++depth_;
    const bool object = type == json::value_t::object;
    if (top_ == 0) {
      if (object) {
        // A root object is still parsed to its end as skipped content, so bad syntax is reported
        // before the wrong root type.
        root_type_ = "object";
        Push(Kind::kSkip);
      } else {
        Push(Kind::kList);
      }
      return true;
    }
    Frame& f = frames_[top_ - 1];
    if (f.kind == Kind::kValue) {
      // The empty container is placed in its parent first and then filled through its address,
      // without a new frame.
      f.open.push_back(Put(json(type)));
      return true;
    }
    if (f.kind == Kind::kSkip) {
      // Containers inside a skipped one only raise a counter, so one frame is enough at any depth.
      ++f.nesting;
      return true;
    }
    const Slot s = Current();
    switch (s.want) {
      case Want::kIgnore:
        Push(Kind::kSkip);
        return true;
      case Want::kAny: {
        auto* list = static_cast<std::vector<json>*>(s.target);
        list->emplace_back(type);
        PushValue(&list->back());
        return true;
      }
      case Want::kTable:
        if (object) {
          tables_.emplace_back();
          Push(Kind::kTable, &tables_.back());
          return true;
        }
        break;
      case Want::kRecord:
        if (object) {
          auto* list = static_cast<std::vector<TableDataSchema>*>(s.target);
          list->emplace_back();
          Push(Kind::kRecord, &list->back());
          return true;
        }
        break;
      case Want::kDevice:
        if (object) {
          // No reset is needed, since key() cleared the device when it read the name.
          Push(Kind::kDevice, s.target);
          return true;
        }
        break;
      case Want::kObject:
        if (object) {
          auto* at = static_cast<json*>(s.target);
          ResetSettings(*at);
          PushValue(at);
          return true;
        }
        break;
      case Want::kRecords:
        if (!object) {
          // Tables of a group tend to have alike numbers of devices.
          static_cast<std::vector<TableDataSchema>*>(s.target)->reserve(last_devices_);
          Push(Kind::kRecords, s.target);
          return true;
        }
        break;
      case Want::kValues:
        if (!object) {
          Push(Kind::kValues, s.target);
          return true;
        }
        break;
      default:
        break;
    }
    // The error goes in before the push, because Fail writes to the frame on top. The skip frame
    // then absorbs the content and the matching end event.
    Mismatch(s, object ? "object" : "array");
    Push(Kind::kSkip);
    return true;
  }

  bool Close() {
    --depth_;
    Frame& f = frames_[top_ - 1];
    switch (f.kind) {
      case Kind::kValue:
        // open begins with the value itself, so the frame is finished when the list runs empty.
        // For the element [1,[2]] of tags it holds two containers, then one, then none.
        f.open.pop_back();
        if (f.open.empty()) --top_;
        return true;
      case Kind::kSkip:
        if (f.nesting > 0) {
          --f.nesting;
        } else {
          --top_;
        }
        return true;
      case Kind::kList:
      case Kind::kValues:
        // Nothing is passed down here: failure_ already holds the error of the root list, and the
        // elements of kValues may be any JSON.
        --top_;
        return true;
      default:
        break;
    }
    // A record or a list of records ends: its first error is its member's
    // (or its list item's) in the frame below.
    if (f.kind == Kind::kRecords) {
      last_devices_ = static_cast<std::vector<TableDataSchema>*>(f.target)->size();
    }
    std::optional<std::string> error;
    // The lowest member index wins, not the first error in the text: with "tags":5 ahead of
    // "driver":true, slots 3 and 0 are both set and the driver error is passed on.
    for (auto& e : f.errors) {
      if (e) {
        error = std::move(e);
        break;
      }
    }
    --top_;
    if (!error) return true;
    // An error climbs one level per close. A bad driver in a record's device lands in slot 2 of
    // the record, slot 0 of the record list, slot 2 of the table and finally in failure_, with its
    // text unchanged.
    Frame& parent = frames_[top_ - 1];
    if (parent.kind == Kind::kRecords) {
      if (parent.failed) return true;
      parent.failed = true;
      parent.errors[0] = std::move(error);
    } else if (parent.kind == Kind::kList) {
      failure_ = std::move(error);
    } else {
      parent.errors[static_cast<size_t>(parent.member)] = std::move(error);
    }
    return true;
  }

  std::vector<TableSchema>& tables_;
  std::vector<Frame> frames_;
  size_t top_ = 0;  // frames in use, from the front of frames_
  size_t depth_ = 0;
  // Size of the record list closed last. It only guides the reserve in Open, so a poor guess
  // affects allocation and not the result.
  size_t last_devices_ = 0;
  std::string error_;
  std::optional<std::string> root_type_;
  std::optional<std::string> failure_;
};

}  // namespace

service::Result<std::vector<TableSchema>> DecodeTableList(std::string_view text,
                                                          const UndecodableText& undecodable) {
  std::vector<TableSchema> tables;
  TableListReader reader(tables);
  bool parsed = false;
  std::string why;
  try {
    // sax_parse accepts only whitespace after the value by default, so trailing text makes the
    // parse fail even when the list itself was complete.
    parsed = json::sax_parse(text.begin(), text.end(), &reader) && reader.error().empty();
    if (!parsed) why = reader.error().empty() ? std::string("parse error") : reader.error();
  } catch (const std::bad_alloc&) {
    // This handler must precede the next one: bad_alloc derives from std::exception and would
    // otherwise be caught there.
    why = "parse error: out of memory";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!parsed) {
    // A handler passed by the caller decides the result for unreadable text. It is not asked about
    // well-formed text of the wrong shape.
    if (undecodable) return undecodable(why);
    return service::New400Response(kCodeParseRequest, "%s", why);
  }
  // The root type is checked ahead of item errors. {} gives an internal error, "json: cannot read
  // object into a list of tables", while [{"id":5}] gives a 400 response. Tables read before a
  // failing item are not returned.
  if (reader.root_type()) {
    return service::InternalError("json: cannot read " + *reader.root_type() +
                                  " into a list of tables");
  }
  if (reader.failure()) return service::New400Response(kCodeParseRequest, "%s", *reader.failure());
  return tables;
}

service::Result<DriverInfo> DriverInfoFromCatalogue(const json& j) {
  try {
    DriverInfo v;
    // The capitalised keys are read afterwards into the same members, so they win where both
    // spellings are present: {"name":"a","Name":"b"} gives "b".
    from_json(j, v);
    Read(j, "Name", v.name);
    Read(j, "DriverId", v.driver_id);
    Read(j, "DriverType", v.driver_type);
    Read(j, "Description", v.description);
    Read(j, "Version", v.version);
    Read(j, "LocalVersion", v.local_version);
    Read(j, "Url", v.url);
    // group_name has no entry in JsonMembers<DriverInfo>, so it does not appear when the record is
    // written back as JSON.
    Read(j, "GroupName", v.group_name);
    return v;
  } catch (const std::exception& e) {
    // Turns the exceptions of decoding into a Result, so a caller sees a bad catalogue entry as a
    // 400 response.
    return service::New400Response(kCodeParseRequest, "%s", std::string(e.what()));
  }
}

}  // namespace internal::entity
