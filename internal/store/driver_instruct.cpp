/*
 * Stores instructs, their logs and the relations between them, using one table wrapper per record
 * type. Single records go through the shared insert and find helpers, while records that belong
 * together are turned into rows and handed to the client in one SaveAll call. For those combined
 * writes, ids are assigned before the conversion, since a row is a snapshot of its record.
 * Listings of instructs and logs share PrepareListing, which checks the time filter and completes
 * the projection before the table is queried.
 */
#include "internal/store/driver_instruct.h"

#include <algorithm>

#include "internal/store/record_ops.h"
#include "internal/store/time_filter.h"

namespace internal::store {

using service::database::QueryOption;

// Edits the option in place, so callers pass their own copy and use it for the query afterwards.
// The code is a parameter because instruct and log listings report a bad time under different
// numbers.
service::Status PrepareListing(QueryOption& option, int time_code) {
  if (auto st = ReadTimeFilter(option.filter); !st.ok())
    return service::WrapCode(st.error(), time_code);
  // Null and an empty object both mean no grouping. Any other non-null value counts as grouped, an
  // empty array included, because only objects are tested for emptiness.
  const bool grouped =
      option.group_by.is_object() ? !option.group_by.empty() : !option.group_by.is_null();
  // An ungrouped projection of ["name"] becomes ["name", "id"], and one that already has "id" is
  // left alone. Grouped listings are skipped because a group of several rows has no single id to
  // return.
  if (!grouped &&
      std::find(option.project.begin(), option.project.end(), "id") == option.project.end()) {
    option.project.push_back("id");
  }
  return service::Ok();
}

service::Status DriverInstruct::Create(const service::Context& ctx, const std::string& project,
                                       entity::DriverInstruct* record) const {
  return InsertRecord(table_, ctx, project, record, kCodeInstructEmpty, entity::kMsgEmptyRecord);
}

service::Status DriverInstruct::CreateWithRelation(const service::Context& ctx,
                                                   const std::string& project,
                                                   entity::DriverInstruct* record,
                                                   entity::DriverInstructRelation* relation) const {
  // Both pointers are checked before anything is changed, so a refused call leaves the caller's
  // records untouched.
  if (record == nullptr) {
    return service::New400Response(kCodeInstructEmpty, "%s", entity::kMsgEmptyRecord);
  }
  if (relation == nullptr) {
    return service::New400Response(kCodeRelationEmpty, "%s", kMsgRelationEmpty);
  }
  if (record->id.empty()) record->id = entity::NewObjectID();
  if (relation->id.empty()) relation->id = entity::NewObjectID();
  // Has to follow the assignment of record->id, or a new instruct would be linked by an empty id.
  // For a record given the new id X, a relation with no instructid gets X; a relation that already
  // names an instruct keeps its value.
  if (relation->instructid.empty()) relation->instructid = record->id;
  // Each row is paired with the table it belongs to, the instruct ahead of the relation that
  // refers to it. Both go out in one call, so there is a single result to check.
  auto written = table_.client().SaveAll(
      ctx, project,
      {{&table_.table(), entity::ToRow(*record)}, {&relations_.table(), entity::ToRow(*relation)}});
  if (!written.ok()) return std::move(written).error();
  return service::Ok();
}

service::Result<int64_t> DriverInstruct::Update(const service::Context& ctx,
                                                const std::string& project, const std::string& id,
                                                const entity::DriverInstruct& record) const {
  return table_.UpdateByID(ctx, project, id, record);
}

service::Result<int64_t> DriverInstruct::Replace(const service::Context& ctx,
                                                 const std::string& project, const std::string& id,
                                                 entity::DriverInstruct record) const {
  // Replace writes the full row, so the id inside the record must agree with the one being
  // addressed, whatever the caller left there.
  record.id = id;
  return table_.ReplaceByID(ctx, project, id, record);
}

service::Status DriverInstruct::Delete(const service::Context& ctx, const std::string& project,
                                       const std::string& id) const {
  return table_.DeleteByID(ctx, project, id);
}

service::Result<entity::DriverInstruct> DriverInstruct::Get(const service::Context& ctx,
                                                            const std::string& project,
                                                            const std::string& id) const {
  return FindOne(table_, ctx, project, id);
}

service::Result<RecordPage> DriverInstruct::Query(const service::Context& ctx,
                                                  const std::string& project,
                                                  QueryOption option) const {
  // Must run before Find, which then sees the completed projection; a bad time returns here
  // without a query.
  if (auto st = PrepareListing(option, kCodeInstructTime); !st.ok()) return std::move(st).error();
  return table_.Find(ctx, project, option);
}

service::Status DriverInstructLog::Create(const service::Context& ctx, const std::string& project,
                                          entity::DriverInstructLog* record) const {
  return InsertRecord(logs_, ctx, project, record, kCodeInstructLogEmpty, entity::kMsgEmptyRecord);
}

// Writes a log together with rows the caller has prepared for other tables. Those rows are already
// built when the call starts, so if they refer to the log, the caller must set record->id
// beforehand; an id generated here comes too late for them.
service::Status DriverInstructLog::CreateWith(const service::Context& ctx,
                                              const std::string& project,
                                              entity::DriverInstructLog* record,
                                              std::vector<service::database::Insert> also) const {
  if (record == nullptr) {
    return service::New400Response(kCodeInstructLogEmpty, "%s", entity::kMsgEmptyRecord);
  }
  if (record->id.empty()) record->id = entity::NewObjectID();
  // The log goes to the front: rows [a, b] are saved as [log, a, b], so the caller's rows follow
  // the log they may refer to.
  also.insert(also.begin(), {&logs_.table(), entity::ToRow(*record)});
  auto written = logs_.client().SaveAll(ctx, project, std::move(also));
  if (!written.ok()) return std::move(written).error();
  return service::Ok();
}

// Stores a relation by itself. Unlike CreateWithRelation, there is no instruct at hand to take an
// id from, so the caller sets instructid.
service::Status DriverInstructLog::CreateInstructLogRelation(
    const service::Context& ctx, const std::string& project,
    entity::DriverInstructRelation* record) const {
  return InsertRecord(relations_, ctx, project, record, kCodeRelationEmpty, kMsgRelationEmpty);
}

service::Result<int64_t> DriverInstructLog::Update(const service::Context& ctx,
                                                   const std::string& project,
                                                   const std::string& id,
                                                   const entity::DriverInstructLog& record) const {
  return logs_.UpdateByID(ctx, project, id, record);
}

service::Result<int64_t> DriverInstructLog::Replace(const service::Context& ctx,
                                                    const std::string& project,
                                                    const std::string& id,
                                                    entity::DriverInstructLog record) const {
  // As with instructs, the argument replaces any id in the record before the full row is written.
  record.id = id;
  return logs_.ReplaceByID(ctx, project, id, record);
}

service::Status DriverInstructLog::Delete(const service::Context& ctx, const std::string& project,
                                          const std::string& id) const {
  return logs_.DeleteByID(ctx, project, id);
}

service::Result<entity::DriverInstructLog> DriverInstructLog::Get(const service::Context& ctx,
                                                                  const std::string& project,
                                                                  const std::string& id) const {
  return FindOne(logs_, ctx, project, id);
}

service::Result<LogPage> DriverInstructLog::Query(const service::Context& ctx,
                                                  const std::string& project,
                                                  QueryOption option) const {
  // Same preparation as for instructs, but a bad time is answered with the log's own code.
  if (auto st = PrepareListing(option, kCodeInstructLogTime); !st.ok()) {
    return std::move(st).error();
  }
  return logs_.Find(ctx, project, option);
}

// Passes the option on unchanged: no time check is made and "id" is not added, so callers that
// need the id in a restricted projection must name it.
service::Result<RelationPage> DriverInstructLog::QueryRelations(const service::Context& ctx,
                                                                const std::string& project,
                                                                const QueryOption& option) const {
  return relations_.Find(ctx, project, option);
}

}  // namespace internal::store
