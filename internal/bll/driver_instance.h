#pragma once

// The driver instance business objects: DriverInstanceBase holds the rules
// for creating and changing instances, the run-state enrichment of listings,
// the container removal on delete and the group queries the dispatch reads;
// DriverInstance forwards the record operations to it beside the dispatch
// object. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/bll/driver.h"
#include "internal/bll/operation.h"
#include "internal/bll/ports.h"
#include "internal/bll/record_bll.h"
#include "internal/entity/schemas.h"
#include "internal/store/driver_instance.h"

namespace internal::bll {

inline constexpr int kCodeInstanceDriverType = 130030008;
inline constexpr int kCodeInstanceRunMode = 130030009;
inline constexpr int kCodeInstanceDistributed = 130030010;
inline constexpr int kCodeGroupEmpty = 130030027;
inline constexpr char kMsgInstanceDriverType[] = "驱动类型不能为空";
inline constexpr char kMsgInstanceRunMode[] = "运行模式不是[One,Cluster,node]之一";
inline constexpr char kMsgInstanceDistributed[] = "分配方式不是[all,average,customized]之一";
inline constexpr char kMsgGroupEmpty[] = "未查到对应的驱动实例";

class DriverInstanceBase : public RecordBll<entity::DriverInstanceSchema> {
 public:
  DriverInstanceBase(std::shared_ptr<store::DriverInstance> store,
                     std::shared_ptr<Operation> operation);

  // Stores a new instance; `record.id` holds its id afterwards.
  service::Result<std::string> Create(const service::Context& ctx, const std::string& project_id,
                                      const std::string& user_id,
                                      entity::DriverInstanceSchema& record) override;
  service::Status Update(const service::Context& ctx, const std::string& project_id,
                         const std::string& id,
                         const entity::DriverInstanceSchema& record) override;
  service::Status Replace(const service::Context& ctx, const std::string& project_id,
                          const std::string& id,
                          const entity::DriverInstanceSchema& record) override;
  // The instance with its creator; a missing one is ErrNotFound.
  service::Result<entity::DriverInstanceSchema> Get(const service::Context& ctx,
                                                    const std::string& project_id,
                                                    const std::string& id) override;
  // The store's listing; projection {"state": 1} also fills each instance's
  // container state from the operation service.
  service::Result<std::pair<int64_t, std::vector<entity::DriverInstanceSchema>>> Query(
      const service::Context& ctx, const std::string& project_id,
      const service::database::QueryOption& option) override;
  // Deletes the row, then asks the operation service to remove its
  // container; the row stays deleted when that fails.
  service::Status Delete(const service::Context& ctx, const std::string& project_id,
                         const std::string& id) override;

  // The stored instance without its creator; a missing one is ErrNotFound.
  service::Result<entity::DriverInstanceSchema> Instance(const service::Context& ctx,
                                                         const std::string& project_id,
                                                         const std::string& id);

  // The group's instances; none is 130030027.
  service::Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(
      const service::Context& ctx, const std::string& project_id, const std::string& group_id);
  // The group's instances whose run mode is not "node"; none is 130030027.
  service::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const service::Context& ctx, const std::string& project_id, const std::string& group_id);
  // The ids of the group's disabled instances, possibly none.
  service::Result<std::vector<std::string>> QueryDisabledInstance(const std::string& project_id,
                                                                  const std::string& group_id);

 private:
  // The stored row of `record` written under `id`, once its name is free.
  service::Result<entity::DriverInstance> RowFor(const service::Context& ctx,
                                                 const std::string& project_id,
                                                 const std::string& id,
                                                 const entity::DriverInstanceSchema& record);
  service::Status CheckName(const service::Context& ctx, const std::string& project_id,
                            const std::string& id, const entity::DriverInstanceSchema& record);
  service::Status FillStates(const service::Context& ctx, const std::string& project_id,
                             std::vector<entity::DriverInstanceSchema>& list);

  std::shared_ptr<store::DriverInstance> store_;
  std::shared_ptr<Operation> operation_;
};

// The record operations of DriverInstanceBase beside the dispatch object;
// changes set off no configuration push of their own.
class DriverInstance : public RecordBll<entity::DriverInstanceSchema> {
 public:
  DriverInstance(std::shared_ptr<DriverInstanceBase> base, std::shared_ptr<Driver> driver)
      : base_(std::move(base)), driver_(std::move(driver)) {}

  service::Result<std::string> Create(const service::Context& ctx, const std::string& project_id,
                                      const std::string& user_id,
                                      entity::DriverInstanceSchema& record) override {
    return base_->Create(ctx, project_id, user_id, record);
  }
  service::Status Update(const service::Context& ctx, const std::string& project_id,
                         const std::string& id,
                         const entity::DriverInstanceSchema& record) override {
    return base_->Update(ctx, project_id, id, record);
  }
  service::Status Replace(const service::Context& ctx, const std::string& project_id,
                          const std::string& id,
                          const entity::DriverInstanceSchema& record) override {
    return base_->Replace(ctx, project_id, id, record);
  }
  service::Result<entity::DriverInstanceSchema> Get(const service::Context& ctx,
                                                    const std::string& project_id,
                                                    const std::string& id) override {
    return base_->Get(ctx, project_id, id);
  }
  service::Result<std::pair<int64_t, std::vector<entity::DriverInstanceSchema>>> Query(
      const service::Context& ctx, const std::string& project_id,
      const service::database::QueryOption& option) override {
    return base_->Query(ctx, project_id, option);
  }
  service::Status Delete(const service::Context& ctx, const std::string& project_id,
                         const std::string& id) override {
    return base_->Delete(ctx, project_id, id);
  }

  const std::shared_ptr<DriverInstanceBase>& Base() const { return base_; }
  const std::shared_ptr<Driver>& DriverBll() const { return driver_; }

 private:
  std::shared_ptr<DriverInstanceBase> base_;
  std::shared_ptr<Driver> driver_;
};

// The instance records the hub reads, from the instance store: a start
// stream's instance (ErrNotFound when missing) and a group's non-node
// instances for the debug relay.
std::shared_ptr<InstanceLookup> StoredInstanceLookup(std::shared_ptr<DriverInstanceBase> base);

}  // namespace internal::bll
