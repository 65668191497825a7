#pragma once

// Records of the platform that this service reads from sibling services and
// passes through. Members it does not know are kept unchanged in `others`.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace internal::entity::platform {

// A platform user: id, name and the rest of the user document.
struct UserSchema {
  std::string id;
  std::string name;
  nlohmann::json others = nlohmann::json::object();
  bool operator==(const UserSchema&) const = default;
};

// A platform table (device model): id, title and the rest of its document
// (schema, permission, createTime, catalog, ...).
struct TableSchema {
  std::string id;
  std::string title;
  nlohmann::json others = nlohmann::json::object();
  bool operator==(const TableSchema&) const = default;
};

// The event document a driver reports.
struct EventDocument {
  std::string table;  // table id
  std::string id;     // record id
  std::string event_id;
  std::optional<int64_t> time;  // milliseconds since the Unix epoch
  nlohmann::json data;          // any value; null when absent
  bool operator==(const EventDocument&) const = default;
};

void to_json(nlohmann::json& j, const UserSchema& v);
void from_json(const nlohmann::json& j, UserSchema& v);
void to_json(nlohmann::json& j, const TableSchema& v);
void from_json(const nlohmann::json& j, TableSchema& v);
void to_json(nlohmann::json& j, const EventDocument& v);
void from_json(const nlohmann::json& j, EventDocument& v);

}  // namespace internal::entity::platform
