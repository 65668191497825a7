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
#include "internal/bll/listing.h"
#include "internal/bll/ports.h"
#include "internal/bll/record_bll.h"
#include "internal/bll/total_beside.h"
#include "internal/entity/requests.h"
#include "internal/entity/schemas.h"
#include "internal/store/driver_instruct.h"
#include "service/workpool/executor.h"

namespace internal::bll {

inline constexpr int kCodeInstructTable = 130040013;
inline constexpr int kCodeInstructRecord = 130040014;
inline constexpr int kCodeInstructNoTable = 130040015;
inline constexpr int kCodeInstructUser = 130040016;
inline constexpr int kCodeInstructListTime = 130040017;
inline constexpr int kCodeInstructListRecords = 130040018;

inline constexpr char kMsgInstructNoTable[] = "查询驱动日志所属表记录的表为空";

class DriverInstruct : public RecordBll<entity::DriverInstructSchema>, public PagedListing {
 public:
  // `page`: rows a listing reads and joins at a time (see List). `executor`
  // runs a listing's platform lookups and its total side by side (none: one
  // after another on the caller).
  DriverInstruct(std::shared_ptr<store::DriverInstruct> instructs,
                 std::shared_ptr<store::DriverInstructLog> logs,
                 std::shared_ptr<apiclient::Client> platform, int64_t page = kListPage,
                 std::shared_ptr<service::Executor> executor = nullptr)
      : instructs_(std::move(instructs)),
        logs_(std::move(logs)),
        platform_(std::move(platform)),
        executor_(std::move(executor)),
        page_(page) {}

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
  // The whole listing in one read, joined with a number of platform and
  // store calls that grows only with the distinct ids: user queries, per
  // table its description and record queries (kLookupChunk ids per query),
  // relation and log queries.
  service::Result<std::pair<int64_t, std::vector<entity::DriverInstructSchema>>> Query(
      const service::Context& ctx, const std::string& project,
      const service::database::QueryOption& option) override;
  // The same listing read and joined page by page (see ListInPages).
  service::Result<Listing> List(const service::Context& ctx, const std::string& project,
                                const service::database::QueryOption& option) override;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) override;

 private:
  TotalBeside::Counter Counter(const service::Context& ctx, const std::string& project) const;
  // The records' forms with their users, tables and records, and logs.
  service::Result<std::vector<entity::DriverInstructSchema>> Join(
      const service::Context& ctx, const std::string& project,
      std::vector<entity::DriverInstruct> records);

  std::shared_ptr<store::DriverInstruct> instructs_;
  std::shared_ptr<store::DriverInstructLog> logs_;
  std::shared_ptr<apiclient::Client> platform_;
  std::shared_ptr<service::Executor> executor_;
  int64_t page_;
};

enum class InstructLogging { kStore, kClosed };

class DriverInstructLog : public RecordBll<entity::DriverInstructLogSchema>,
                          public CommandLogSink,
                          public PagedListing {
 public:
  // With kClosed, steps reported by drivers are acknowledged and not stored.
  // `page`: rows a listing reads at a time. `executor` counts a listing's
  // total beside its page (none: on the caller).
  DriverInstructLog(std::shared_ptr<store::DriverInstructLog> logs,
                    InstructLogging reported = InstructLogging::kStore, int64_t page = kListPage,
                    std::shared_ptr<service::Executor> executor = nullptr)
      : logs_(std::move(logs)), reported_(reported), page_(page), executor_(std::move(executor)) {}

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
  service::Result<Listing> List(const service::Context& ctx, const std::string& project,
                                const service::database::QueryOption& option) override;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) override;

 private:
  std::shared_ptr<store::DriverInstructLog> logs_;
  InstructLogging reported_;
  int64_t page_;
  std::shared_ptr<service::Executor> executor_;
};

}  // namespace internal::bll
