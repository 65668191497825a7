/*
 * Maps event operations onto one typed table and adds the few rules that events need. Writes by id
 * take the record by value and stamp the id argument on it before handing it to the table.
 * Listings have their time filter checked first, and a refused filter never reaches the database.
 * Other failures come back as the table reports them.
 */
#include "internal/store/driver_event.h"

#include "internal/store/record_ops.h"
#include "internal/store/time_filter.h"

namespace internal::store {

service::Status DriverEvent::Create(const service::Context& ctx, const std::string& project,
                                    entity::DriverEvent* record) const {
  return InsertRecord(table_, ctx, project, record, kCodeEventEmpty, entity::kMsgEmptyRecord);
}

service::Result<int64_t> DriverEvent::Update(const service::Context& ctx,
                                             const std::string& project, const std::string& id,
                                             entity::DriverEvent record) const {
  // The argument wins over an id the caller left in the record, so the row addressed and the id
  // written cannot differ.
  record.id = id;
  return table_.UpdateByID(ctx, project, id, record);
}

service::Result<int64_t> DriverEvent::Replace(const service::Context& ctx,
                                              const std::string& project, const std::string& id,
                                              entity::DriverEvent record) const {
  record.id = id;
  return table_.ReplaceByID(ctx, project, id, record);
}

service::Status DriverEvent::Delete(const service::Context& ctx, const std::string& project,
                                    const std::string& id) const {
  return table_.DeleteByID(ctx, project, id);
}

service::Result<entity::DriverEvent> DriverEvent::Get(const service::Context& ctx,
                                                      const std::string& project,
                                                      const std::string& id) const {
  return FindOne(table_, ctx, project, id);
}

service::Result<EventPage> DriverEvent::Query(const service::Context& ctx,
                                              const std::string& project,
                                              service::database::QueryOption option) const {
  // The option is a copy, so whatever happens to its filter here stays invisible to the caller.
  if (auto st = ReadTimeFilter(option.filter); !st.ok()) {
    // The parser's own text fills the %s of the message, which tells the client what was wrong
    // with the time.
    return service::NewResponse(400, kCodeEventTime, nlohmann::json::object(), kMsgEventTime,
                                st.error().Error());
  }
  return table_.Find(ctx, project, option);
}

}  // namespace internal::store
