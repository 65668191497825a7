#pragma once

// The driver instance store: records of the table "driver_instance", their
// identity and name checks, and listings enriched with their creators from
// the platform's user service. Thread-safe as its clients are.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "internal/entity/records.h"
#include "internal/entity/schemas.h"
#include "internal/store/store.h"
#include "service/context/context.h"
#include "service/database/query_option.h"
#include "service/errors/result.h"

namespace internal::store {

inline constexpr int kCodeInstanceEmpty = 130030017;
inline constexpr int kCodeInstanceIDBlank = 130030011;
inline constexpr int kCodeInstanceIDTaken = 130030012;
inline constexpr int kCodeInstanceNameBlank = 130030013;
inline constexpr int kCodeInstanceIDCount = 130030014;
inline constexpr int kCodeInstanceNameCount = 130030015;
inline constexpr int kCodeInstanceNameTaken = 130030016;
inline constexpr int kCodeInstanceList = 130030019;
inline constexpr int kCodeInstanceUsers = 130030020;

inline constexpr char kMsgInstanceEmpty[] = "数据为空";
inline constexpr char kMsgInstanceIDBlank[] = "驱动实例编号为空";
inline constexpr char kMsgInstanceIDTaken[] = "驱动实例编号已被占用";
inline constexpr char kMsgInstanceNameBlank[] = "驱动实例名称为空";
inline constexpr char kMsgInstanceNameTaken[] = "驱动实例名称已被占用";

class DriverInstance {
 public:
  DriverInstance(std::shared_ptr<service::database::Client> db,
                 std::shared_ptr<apiclient::Client> platform);

  // The id is not blank and no instance has it.
  service::Status CheckID(const service::Context& ctx, const std::string& project,
                          const std::string& id) const;
  // The name is not blank and no other instance than `id` has it.
  service::Status CheckName(const service::Context& ctx, const std::string& project,
                            const std::string& id, const std::string& name) const;
  // Inserts the record, giving it an id when it has none. No record: 130030017.
  service::Status Create(const service::Context& ctx, const std::string& project,
                         entity::DriverInstance* record) const;
  // Writes the fields the record carries; rows affected.
  service::Result<int64_t> Update(const service::Context& ctx, const std::string& project,
                                  const std::string& id, entity::DriverInstance record) const;
  // Writes every column, inserting a missing row; rows affected.
  service::Result<int64_t> Replace(const service::Context& ctx, const std::string& project,
                                   const std::string& id, entity::DriverInstance record) const;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) const;
  // A missing id yields an empty record.
  service::Result<entity::DriverInstance> Get(const service::Context& ctx,
                                              const std::string& project,
                                              const std::string& id) const;
  // The listing with its count. Projection keys "user" and "user.<field>"
  // ask for the creator (id, name and the named fields); "id" and "name" are
  // always returned.
  service::Result<std::pair<int64_t, std::vector<entity::DriverInstanceSchema>>> Query(
      const service::Context& ctx, const std::string& project,
      service::database::QueryOption option) const;
  // The platform user `user_id`.
  service::Result<entity::platform::UserSchema> GetUser(const service::Context& ctx,
                                                        const std::string& project,
                                                        const std::string& user_id) const;

 private:
  Store<entity::DriverInstance> table_;
  std::shared_ptr<apiclient::Client> platform_;
};

}  // namespace internal::store
