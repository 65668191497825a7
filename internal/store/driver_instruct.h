#pragma once

// Instruction stores: issued instructions ("driver_instruct"), their step
// logs ("driver_instruct_log") and the serial-number relations that tie an
// instruction's execution attempts to its logs ("driver_instruct_relations").
// Thread-safe as the database client is.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/entity/records.h"
#include "internal/store/store.h"
#include "service/context/context.h"
#include "service/database/query_option.h"
#include "service/errors/result.h"

namespace internal::store {

inline constexpr int kCodeInstructEmpty = 130040008;
inline constexpr int kCodeInstructTime = 130040009;
inline constexpr int kCodeInstructLogEmpty = 130050008;
inline constexpr int kCodeInstructLogTime = 130050009;
inline constexpr int kCodeRelationEmpty = 130050010;

inline constexpr char kMsgRelationEmpty[] = "关系数据为空";

using RecordPage = std::pair<int64_t, std::vector<entity::DriverInstruct>>;
using LogPage = std::pair<int64_t, std::vector<entity::DriverInstructLog>>;
using RelationPage = std::pair<int64_t, std::vector<entity::DriverInstructRelation>>;

// Reads the "time" texts of a listing's filter and, when the listing is not
// grouped, asks for "id" beside the projection. A bad time text fails with
// `time_code`.
service::Status PrepareListing(service::database::QueryOption& option, int time_code);

class DriverInstruct {
 public:
  explicit DriverInstruct(std::shared_ptr<service::database::Client> db)
      : table_(db), relations_(std::move(db)) {}

  // Inserts the record, giving it an id when it has none. No record: 130040008.
  service::Status Create(const service::Context& ctx, const std::string& project,
                         entity::DriverInstruct* record) const;
  // The record and its serial-number relation in one transaction; the
  // record is given an id when it has none, the relation an id and the
  // record's id when they have none. No record: 130040008; no relation:
  // 130050010.
  service::Status CreateWithRelation(const service::Context& ctx, const std::string& project,
                                     entity::DriverInstruct* record,
                                     entity::DriverInstructRelation* relation) const;
  // Writes the fields the record carries; rows affected.
  service::Result<int64_t> Update(const service::Context& ctx, const std::string& project,
                                  const std::string& id,
                                  const entity::DriverInstruct& record) const;
  // Writes every column under `id`, inserting a missing row; rows affected.
  service::Result<int64_t> Replace(const service::Context& ctx, const std::string& project,
                                   const std::string& id, entity::DriverInstruct record) const;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) const;
  // A missing id yields an empty record.
  service::Result<entity::DriverInstruct> Get(const service::Context& ctx,
                                              const std::string& project,
                                              const std::string& id) const;
  // A "time" text that is not "YYYY-MM-DD HH:MM:SS": 130040009. Without
  // grouping "id" is always returned.
  service::Result<RecordPage> Query(const service::Context& ctx, const std::string& project,
                                    service::database::QueryOption option) const;

 private:
  Store<entity::DriverInstruct> table_;
  Store<entity::DriverInstructRelation> relations_;
};

class DriverInstructLog {
 public:
  explicit DriverInstructLog(std::shared_ptr<service::database::Client> db)
      : logs_(db), relations_(std::move(db)) {}

  // No record: 130050008.
  service::Status Create(const service::Context& ctx, const std::string& project,
                         entity::DriverInstructLog* record) const;
  // The step log and the rows of `also` (possibly none) in one transaction,
  // the log given an id when it has none. No record: 130050008.
  service::Status CreateWith(const service::Context& ctx, const std::string& project,
                             entity::DriverInstructLog* record,
                             std::vector<service::database::Insert> also) const;
  // No record: 130050010.
  service::Status CreateInstructLogRelation(const service::Context& ctx, const std::string& project,
                                            entity::DriverInstructRelation* record) const;
  service::Result<int64_t> Update(const service::Context& ctx, const std::string& project,
                                  const std::string& id,
                                  const entity::DriverInstructLog& record) const;
  service::Result<int64_t> Replace(const service::Context& ctx, const std::string& project,
                                   const std::string& id, entity::DriverInstructLog record) const;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) const;
  // A missing id yields an empty record.
  service::Result<entity::DriverInstructLog> Get(const service::Context& ctx,
                                                 const std::string& project,
                                                 const std::string& id) const;
  // A "time" text that is not "YYYY-MM-DD HH:MM:SS": 130050009. Without
  // grouping "id" is always returned.
  service::Result<LogPage> Query(const service::Context& ctx, const std::string& project,
                                 service::database::QueryOption option) const;
  // The option as given.
  service::Result<RelationPage> QueryRelations(const service::Context& ctx,
                                               const std::string& project,
                                               const service::database::QueryOption& option) const;

 private:
  Store<entity::DriverInstructLog> logs_;
  Store<entity::DriverInstructRelation> relations_;
};

}  // namespace internal::store
