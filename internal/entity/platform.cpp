/*
 * Converts user, table and event documents to and from JSON. For users and tables, reading splits
 * off the id and one named text and keeps the remaining keys in others, and writing joins them
 * again, so unknown keys survive a round trip. Event documents have fixed keys and drop other
 * ones.
 */
#include "internal/entity/platform.h"

#include "internal/entity/json_fields.h"

namespace internal::entity::platform {

using detail::PutNonEmpty;
using detail::Read;

namespace {

// The named members are written from their fields; everything else from `others`.
template <class Record>
void WithOthers(nlohmann::json& j, const Record& v, const char* second_key,
                const std::string& second) {
  j = v.others.is_object() ? v.others : nlohmann::json::object();
  // Without this, such a key left in others would be written when the named field is empty.
  j.erase("id");
  j.erase(second_key);
  PutNonEmpty(j, "id", v.id);
  PutNonEmpty(j, second_key, second);
}

template <class Record>
void SplitOthers(const nlohmann::json& j, Record& v, const char* second_key, std::string& second) {
  detail::RequireObject(j, second_key);
  Read(j, "id", v.id);
  Read(j, second_key, second);
  // Copied whole and then cut down, so a null id, which Read skips, is not kept either.
  v.others = j;
  v.others.erase("id");
  v.others.erase(second_key);
}

}  // namespace

void to_json(nlohmann::json& j, const UserSchema& v) { WithOthers(j, v, "name", v.name); }
void from_json(const nlohmann::json& j, UserSchema& v) { SplitOthers(j, v, "name", v.name); }
void to_json(nlohmann::json& j, const TableSchema& v) { WithOthers(j, v, "title", v.title); }
void from_json(const nlohmann::json& j, TableSchema& v) { SplitOthers(j, v, "title", v.title); }

void to_json(nlohmann::json& j, const EventDocument& v) {
  j = {{"table", v.table}, {"id", v.id}, {"eventId", v.event_id}, {"data", v.data}};
  if (v.time) j["time"] = *v.time;
}

void from_json(const nlohmann::json& j, EventDocument& v) {
  detail::RequireObject(j, "event");
  Read(j, "table", v.table);
  Read(j, "id", v.id);
  Read(j, "eventId", v.event_id);
  Read(j, "time", v.time);
  Read(j, "data", v.data);
}

}  // namespace internal::entity::platform
