#pragma once

// Request and exchange records: what clients, drivers and sibling services
// send to the service and receive from it. Every key is written unless its
// comment says it is omitted.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace internal::entity {

struct ElectronicSignature {
  std::string username;
  std::vector<std::string> authorizer;
  std::string cause_description;  // "causeDescription"
  bool operator==(const ElectronicSignature&) const = default;
};

// A command run on one record of a table.
struct Command {
  std::string table;
  std::string table_data;  // "tableData": the record id
  std::string name;
  int64_t retry = 0;
  nlohmann::json params;      // object, or null when absent
  std::string params_script;  // "paramsScript"
  std::vector<ElectronicSignature> signatures;
  std::vector<std::string> authorizers;
  bool operator==(const Command&) const = default;
};

struct WriteTag {
  std::string table;
  std::string table_data;  // "tableData"
  std::string id;          // tag id
  nlohmann::json params;   // any value
  bool operator==(const WriteTag&) const = default;
};

struct BatchRunConfig {
  std::string table_id;                     // "tableId"
  std::vector<std::string> table_data_ids;  // "tableDataIds"
  std::string query;
  std::string type;
  Command command;
  std::vector<ElectronicSignature> signatures;
  std::vector<std::string> authorizers;
  bool operator==(const BatchRunConfig&) const = default;
};

// Automatic reload settings of an instance group. Decoding is strict: a
// member of another type than its own fails.
struct DriverInstanceAutoReload {
  bool disable = false;
  std::string cron_expression;  // "cronExpression"
  std::string method;           // in memory only, never serialised
  bool operator==(const DriverInstanceAutoReload&) const = default;
};

// The driver settings of a table or a record.
struct DeviceSchema {
  std::string driver;
  std::string group_id;  // "groupId"
  nlohmann::json settings = nlohmann::json::object();
  std::vector<nlohmann::json> tags;
  std::vector<nlohmann::json> commands;
  std::vector<nlohmann::json> events;
  bool operator==(const DeviceSchema&) const = default;
};

// A record (device) of a table in the configuration document.
struct TableDataSchema {
  std::string id;
  std::string name;
  DeviceSchema device;
  bool disable = false;
  bool off = false;
  bool operator==(const TableDataSchema&) const = default;
};

// A table in the configuration document (not the platform's TableSchema).
struct TableSchema {
  std::string id;
  DeviceSchema device;
  std::vector<TableDataSchema> devices;
  bool operator==(const TableSchema&) const = default;
};

// The configuration document pushed to a driver instance.
struct DriverInstanceConfig {
  std::string id;
  std::string name;
  std::string driver_type;               // "driverType"
  std::optional<nlohmann::json> device;  // written as null when absent
  std::vector<TableSchema> tables;
  bool operator==(const DriverInstanceConfig&) const = default;
};

// A table's id and driver template, as commands and tag writes read it.
struct TableStruct {
  std::string id;
  DeviceSchema device;
  bool operator==(const TableStruct&) const = default;
};

// A step of an instruction as a driver reports it.
struct Log {
  std::string serial_no;  // "serialNo"
  std::string status;
  std::optional<int64_t> time;  // milliseconds since the Unix epoch; omitted when absent
  std::string desc;
  bool operator==(const Log&) const = default;
};

struct DriverTableData {
  std::string table;
  std::string id;
  nlohmann::json data = nlohmann::json::object();
  bool operator==(const DriverTableData&) const = default;
};

struct Driver {
  std::string id;
  std::string name;
  bool operator==(const Driver&) const = default;
};

// A driver catalogue entry.
struct DriverInfo {
  std::string name;
  std::string driver_id;    // "driverId"
  std::string driver_type;  // "driverType"
  std::string description;
  std::string version;
  std::string local_version;  // "localVersion"
  std::string url;
  std::string group_name;  // never serialised; read from the catalogue file only
  bool operator==(const DriverInfo&) const = default;
};

struct DriverInstallParam {
  std::string id;
  std::string project_id;  // "projectId"
  std::string url;
  std::string instance_id;  // "instanceId"
  bool operator==(const DriverInstallParam&) const = default;
};

struct DownloadStage {
  double progress = 0;
  std::string url;
  std::string err;  // omitted when empty
  bool operator==(const DownloadStage&) const = default;
};

struct InstallStage {
  double progress = 0;
  std::string name;
  std::string err;  // omitted when empty
  bool operator==(const InstallStage&) const = default;
};

struct RunStage {
  double progress = 0;
  std::string name;
  std::string out_info;  // "outInfo"
  std::string err;       // omitted when empty
  bool operator==(const RunStage&) const = default;
};

struct InstallInfo {
  std::string id;
  std::string err;                        // omitted when empty
  std::optional<DownloadStage> download;  // omitted when absent
  std::optional<InstallStage> install;    // omitted when absent
  std::optional<RunStage> run;            // omitted when absent
  bool operator==(const InstallInfo&) const = default;
};

struct ServiceJson {
  std::string name;
  std::string state;
  bool operator==(const ServiceJson&) const = default;
};

struct ServiceInfo {
  std::string run_env;  // "runEnv"
  std::vector<ServiceJson> services;
  bool operator==(const ServiceInfo&) const = default;
};

struct ErrorItem {
  int64_t code = 0;
  std::string message;
  bool operator==(const ErrorItem&) const = default;
};

struct ErrorResult {
  ErrorItem error;
  bool operator==(const ErrorResult&) const = default;
};

struct IDResult {
  std::string id;
  bool operator==(const IDResult&) const = default;
};

#define DRIVER_ENTITY_JSON(Type)                  \
  void to_json(nlohmann::json& j, const Type& v); \
  void from_json(const nlohmann::json& j, Type& v)
DRIVER_ENTITY_JSON(ElectronicSignature);
DRIVER_ENTITY_JSON(Command);
DRIVER_ENTITY_JSON(WriteTag);
DRIVER_ENTITY_JSON(BatchRunConfig);
DRIVER_ENTITY_JSON(DriverInstanceAutoReload);
DRIVER_ENTITY_JSON(DeviceSchema);
DRIVER_ENTITY_JSON(TableDataSchema);
DRIVER_ENTITY_JSON(TableSchema);
DRIVER_ENTITY_JSON(DriverInstanceConfig);
DRIVER_ENTITY_JSON(TableStruct);
DRIVER_ENTITY_JSON(Log);
DRIVER_ENTITY_JSON(DriverTableData);
DRIVER_ENTITY_JSON(Driver);
DRIVER_ENTITY_JSON(DriverInfo);
DRIVER_ENTITY_JSON(DriverInstallParam);
DRIVER_ENTITY_JSON(DownloadStage);
DRIVER_ENTITY_JSON(InstallStage);
DRIVER_ENTITY_JSON(RunStage);
DRIVER_ENTITY_JSON(InstallInfo);
DRIVER_ENTITY_JSON(ServiceJson);
DRIVER_ENTITY_JSON(ServiceInfo);
DRIVER_ENTITY_JSON(ErrorItem);
DRIVER_ENTITY_JSON(ErrorResult);
DRIVER_ENTITY_JSON(IDResult);
#undef DRIVER_ENTITY_JSON

// A configuration document whose members are borrowed: a reload gives each
// instance its share of one list of tables without copying them. Whatever it
// points to must outlive it.
struct ConfigDocumentView {
  std::string_view id;
  std::string_view name;
  std::string_view driver_type;
  const nlohmann::json* device = nullptr;  // written as null when null
  std::span<const TableSchema> tables;
};

// The configuration document with its members in their fixed order (id,
// name, driverType, device, tables; likewise inside tables and devices).
nlohmann::ordered_json ToOrderedJSON(const DriverInstanceConfig& v);
// Its text as drivers receive it (HTML characters escaped like every output).
std::string ConfigDocumentText(const DriverInstanceConfig& v);
// The same text from borrowed members.
std::string ConfigDocumentText(const ConfigDocumentView& v);

// Makes the error of an answer whose text is not JSON (or nests deeper than
// the JSON reader allows), from the parser's text.
using UndecodableText = std::function<service::ResponseError(const std::string& why)>;

// The platform's list of a group's tables with their devices, read from its
// text straight into records, without a tree of the whole answer. Gives what
// parsing the text and decoding each item with Decode<TableSchema> gives:
// null is an empty list; another value that is not an array fails with
// "json: cannot read <type> into a list of tables" (status 500); the first
// item that does not decode fails with its decoding error; text that does
// not parse fails with `undecodable` (unset: a request-parsing error as
// DecodeText gives), whatever comes before the fault.
service::Result<std::vector<TableSchema>> DecodeTableList(std::string_view text,
                                                          const UndecodableText& undecodable = {});

// A catalogue file entry, whose members are capitalised (Name, DriverId, ...,
// GroupName); lower-camel names are accepted too.
service::Result<DriverInfo> DriverInfoFromCatalogue(const nlohmann::json& j);

}  // namespace internal::entity
