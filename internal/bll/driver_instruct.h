#pragma once

// Business objects of issued instructions and their step logs: record
// operations for the HTTP routes and the dispatch code, listings joined with
// the issuing users, the addressed tables and records (from the platform) and
// the logs of every execution attempt, and the steps drivers report.
// Stateless; thread-safe as the stores and the platform client are.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "internal/bll/ports.h"
#include "internal/bll/record_bll.h"
#include "internal/entity/requests.h"
#include "internal/entity/schemas.h"
#include "internal/store/driver_instruct.h"

namespace internal::bll {

inline constexpr int kCodeInstructTable = 130040013;
inline constexpr int kCodeInstructRecord = 130040014;
inline constexpr int kCodeInstructNoTable = 130040015;
inline constexpr int kCodeInstructUser = 130040016;
inline constexpr int kCodeInstructListTime = 130040017;
inline constexpr int kCodeInstructListRecords = 130040018;

inline constexpr char kMsgInstructNoTable[] = "查询驱动日志所属表记录的表为空";

class DriverInstruct : public RecordBll<entity::DriverInstructSchema> {
 public:
  DriverInstruct(std::shared_ptr<store::DriverInstruct> instructs,
                 std::shared_ptr<store::DriverInstructLog> logs,
                 std::shared_ptr<apiclient::Client> platform)
      : instructs_(std::move(instructs)), logs_(std::move(logs)), platform_(std::move(platform)) {}

  // `user_id` is not read: the form names its user. The form's id is the
  // record's afterwards.
  service::Result<std::string> Create(const service::Context& ctx, const std::string& project,
                                      const std::string& user_id,
                                      entity::DriverInstructSchema& form) override;
  service::Status Update(const service::Context& ctx, const std::string& project,
                         const std::string& id, const entity::DriverInstructSchema& form) override;
  service::Status Replace(const service::Context& ctx, const std::string& project,
                          const std::string& id, const entity::DriverInstructSchema& form) override;
  // With the full table, the first addressed record and the user.
  service::Result<entity::DriverInstructSchema> Get(const service::Context& ctx,
                                                    const std::string& project,
                                                    const std::string& id) override;
  // One page joined with a fixed number of platform and store calls: one
  // user query, per table its description and one record query, one relation
  // query and one log query.
  service::Result<std::pair<int64_t, std::vector<entity::DriverInstructSchema>>> Query(
      const service::Context& ctx, const std::string& project,
      const service::database::QueryOption& option) override;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) override;

 private:
  std::shared_ptr<store::DriverInstruct> instructs_;
  std::shared_ptr<store::DriverInstructLog> logs_;
  std::shared_ptr<apiclient::Client> platform_;
};

enum class InstructLogging { kStore, kClosed };

class DriverInstructLog : public RecordBll<entity::DriverInstructLogSchema>, public CommandLogSink {
 public:
  // With kClosed, steps reported by drivers are acknowledged and not stored.
  DriverInstructLog(std::shared_ptr<store::DriverInstructLog> logs,
                    InstructLogging reported = InstructLogging::kStore)
      : logs_(std::move(logs)), reported_(reported) {}

  // A step a driver reported; time 0 or absent is the time of arrival.
  service::Status Handler(const service::Context& ctx, const std::string& project,
                          const entity::Log& log);
  // The driver's document, decoded first (100020001 when it does not fit).
  service::Status HandleCommandLog(const service::Context& ctx, const std::string& project_id,
                                   const nlohmann::json& log) override;

  service::Result<std::string> Create(const service::Context& ctx, const std::string& project,
                                      const std::string& user_id,
                                      entity::DriverInstructLogSchema& form) override;
  service::Status Update(const service::Context& ctx, const std::string& project,
                         const std::string& id,
                         const entity::DriverInstructLogSchema& form) override;
  service::Status Replace(const service::Context& ctx, const std::string& project,
                          const std::string& id,
                          const entity::DriverInstructLogSchema& form) override;
  service::Result<entity::DriverInstructLogSchema> Get(const service::Context& ctx,
                                                       const std::string& project,
                                                       const std::string& id) override;
  service::Result<std::pair<int64_t, std::vector<entity::DriverInstructLogSchema>>> Query(
      const service::Context& ctx, const std::string& project,
      const service::database::QueryOption& option) override;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) override;

 private:
  std::shared_ptr<store::DriverInstructLog> logs_;
  InstructLogging reported_;
};

}  // namespace internal::bll
