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
inline constexpr int kCodeInstanceIDForm = 130030028;
inline constexpr int kCodeInstanceNameForm = 130030029;
inline constexpr int kCodeInstanceGroupForm = 130030030;

// Longest instance or group id, in bytes, and longest name, in characters.
inline constexpr size_t kMaxInstanceID = 64;
inline constexpr size_t kMaxInstanceName = 128;

inline constexpr char kMsgInstanceEmpty[] = "数据为空";
inline constexpr char kMsgInstanceIDBlank[] = "驱动实例编号为空";
inline constexpr char kMsgInstanceIDTaken[] = "驱动实例编号已被占用";
inline constexpr char kMsgInstanceNameBlank[] = "驱动实例名称为空";
inline constexpr char kMsgInstanceNameTaken[] = "驱动实例名称已被占用";
inline constexpr char kMsgInstanceIDForm[] =
    "驱动实例编号只能由字母、数字和-_.组成, 不能是.或.., 最长%d个字符";
inline constexpr char kMsgInstanceGroupForm[] =
    "驱动实例组编号只能由字母、数字和-_.组成, 不能是.或.., 最长%d个字符";
inline constexpr char kMsgInstanceNameForm[] = "驱动实例名称最长%d个字符, 不能含控制字符";

// Instance and group ids are what the routes address as one path segment,
// what a driver names in its connection metadata and part of container
// names: 1 to kMaxInstanceID letters, digits, '-', '_' or '.', and not "."
// or ".." (which clients resolve away before sending). 130030028 for an
// instance id, 130030030 for a group id.
service::Status CheckIDForm(const std::string& id);
service::Status CheckGroupIDForm(const std::string& group_id);
// At most kMaxInstanceName characters and no control character (NUL, line
// breaks, ...): 130030029.
service::Status CheckNameForm(const std::string& name);

class DriverInstance {
 public:
  DriverInstance(std::shared_ptr<service::database::Client> db,
                 std::shared_ptr<apiclient::Client> platform);

  // The id is not blank, has the form of CheckIDForm and no instance has it.
  service::Status CheckID(const service::Context& ctx, const std::string& project,
                          const std::string& id) const;
  // The name is not blank, has the form of CheckNameForm and no other
  // instance than `id` has it.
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
