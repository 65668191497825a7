#pragma once

// The event store: events that drivers reported, table "driver_event".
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

inline constexpr int kCodeEventEmpty = 130020008;
// A bad "time" text of an event listing: a plain error answered as 400/400.
inline constexpr int kCodeEventTime = 400;
inline constexpr char kMsgEventTime[] = "时间范围字段格式错误:%s";

using EventPage = std::pair<int64_t, std::vector<entity::DriverEvent>>;

class DriverEvent {
 public:
  explicit DriverEvent(std::shared_ptr<service::database::Client> db) : table_(std::move(db)) {}

  // Inserts the record, giving it an id when it has none. No record: 130020008.
  service::Status Create(const service::Context& ctx, const std::string& project,
                         entity::DriverEvent* record) const;
  // Writes the fields the record carries under `id`; rows affected.
  service::Result<int64_t> Update(const service::Context& ctx, const std::string& project,
                                  const std::string& id, entity::DriverEvent record) const;
  // Writes every column under `id`, inserting a missing row; rows affected.
  service::Result<int64_t> Replace(const service::Context& ctx, const std::string& project,
                                   const std::string& id, entity::DriverEvent record) const;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) const;
  // A missing id yields an empty record.
  service::Result<entity::DriverEvent> Get(const service::Context& ctx, const std::string& project,
                                           const std::string& id) const;
  // "time" texts must be "YYYY-MM-DD HH:MM:SS"; the projection is used as given.
  service::Result<EventPage> Query(const service::Context& ctx, const std::string& project,
                                   service::database::QueryOption option) const;

 private:
  Store<entity::DriverEvent> table_;
};

}  // namespace internal::store
