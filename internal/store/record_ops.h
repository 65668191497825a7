#pragma once

// Record operations the table stores share: insertion with an assigned id
// and reading one record by id.

#include <string>
#include <utility>

#include "internal/entity/convert.h"
#include "internal/entity/object_id.h"
#include "internal/store/store.h"
#include "service/database/client.h"

namespace internal::store {

// No record fails with `empty_code` and `empty_message`; an empty id is
// replaced by a new object id.
template <class Record>
service::Status InsertRecord(const Store<Record>& table, const service::Context& ctx,
                             const std::string& project, Record* record, int empty_code,
                             const char* empty_message) {
  if (record == nullptr) return service::New400Response(empty_code, "%s", empty_message);
  if (record->id.empty()) record->id = entity::NewObjectID();
  auto written = table.Insert(ctx, project, *record);
  if (!written.ok()) return std::move(written).error();
  return service::Ok();
}

// A missing id, or a project without the table, yields an empty record.
template <class Record>
service::Result<Record> FindOne(const Store<Record>& table, const service::Context& ctx,
                                const std::string& project, const std::string& id) {
  auto found = table.FindByID(ctx, project, id);
  if (!found.ok()) {
    // A project whose table does not exist yet has no records.
    if (found.error().Code == service::database::kNotFoundCode) return Record{};
    return std::move(found).error();
  }
  if (!found->has_value()) return Record{};
  return std::move(**found);
}

}  // namespace internal::store
