#pragma once

// The business object of driver events: stores what drivers report, hands
// each stored event to the flow trigger in the background, and serves the
// event records enriched with their tables and records from the platform.
// Stateless; thread-safe as its collaborators are.

#include <array>
#include <atomic>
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
#include "internal/entity/platform.h"
#include "internal/entity/schemas.h"
#include "internal/store/driver_event.h"
#include "service/metrics/metrics.h"
#include "service/workpool/executor.h"
#include "service/workpool/workpool.h"

namespace internal::flow {
class TriggerCounts;
}

namespace internal::bll {

inline constexpr int kCodeEventTable = 130020009;
inline constexpr int kCodeEventReadTable = 130020013;
inline constexpr int kCodeEventReadRecord = 130020014;

// What an event business object is built with beyond its collaborators.
struct DriverEventLimits {
  // Largest stored `data` of an event, in bytes of its stored text.
  size_t data_bytes = 1024 * 1024;
  // Rows a listing reads and joins at a time.
  int64_t page = kListPage;
  // Where reported events are counted by outcome; none: not counted.
  std::shared_ptr<service::metrics::Registry> metrics;
  // The flow trigger's counts, for the triggers this object drops (no flow
  // listens, or no room in the queue); none: not counted.
  std::shared_ptr<flow::TriggerCounts> flow_counts;
};

class DriverEvent : public RecordBll<entity::DriverEventSchema>,
                    public EventSink,
                    public PagedListing {
 public:
  // `background` runs the flow triggers. When its queue is full the event
  // call waits for room, up to its deadline, so a flood of events slows the
  // drivers down instead of piling up work; a trigger is dropped (error line,
  // DroppedTriggers) only when the deadline passes first. `executor` runs a
  // listing's platform lookups and its total side by side (none: one after
  // another on the caller).
  DriverEvent(std::shared_ptr<store::DriverEvent> events,
              std::shared_ptr<apiclient::Client> platform, std::shared_ptr<EventFlowTrigger> flows,
              std::shared_ptr<service::WorkerPool> background, DriverEventLimits limits = {},
              std::shared_ptr<service::Executor> executor = nullptr)
      : events_(std::move(events)),
        platform_(std::move(platform)),
        flows_(std::move(flows)),
        background_(std::move(background)),
        executor_(std::move(executor)),
        data_bytes_(limits.data_bytes),
        page_(limits.page),
        flow_counts_(std::move(limits.flow_counts)) {
    if (limits.metrics) CountEvents(*limits.metrics);
  }

  // An event a driver reported: stored with its table's description, then
  // its flows started without waiting for them. An unknown table: 130020009,
  // data over the limit: 130020008; either way nothing is stored or
  // forwarded. Counted as stored, refused (any 4xx answer) or failed.
  service::Status Handler(const service::Context& ctx, const std::string& project,
                          const entity::platform::EventDocument& event);
  // The driver's document, decoded first (100020001 when it does not fit).
  service::Status HandleEvent(const service::Context& ctx, const std::string& project_id,
                              const nlohmann::json& event) override;

  // `user_id` is not read. The form's id is the record's afterwards. Here
  // and in Update and Replace, data whose stored text is over the limit is
  // refused with 130020008.
  service::Result<std::string> Create(const service::Context& ctx, const std::string& project,
                                      const std::string& user_id,
                                      entity::DriverEventSchema& form) override;
  service::Status Update(const service::Context& ctx, const std::string& project,
                         const std::string& id, const entity::DriverEventSchema& form) override;
  service::Status Replace(const service::Context& ctx, const std::string& project,
                          const std::string& id, const entity::DriverEventSchema& form) override;
  // With the full table description and record.
  service::Result<entity::DriverEventSchema> Get(const service::Context& ctx,
                                                 const std::string& project,
                                                 const std::string& id) override;
  // Each listed table's description and records are fetched once (record
  // ids de-duplicated, kLookupChunk per query); events keep their table as
  // {id} and get their record's id and name.
  service::Result<std::pair<int64_t, std::vector<entity::DriverEventSchema>>> Query(
      const service::Context& ctx, const std::string& project,
      const service::database::QueryOption& option) override;
  // The same listing read and joined page by page (see ListInPages).
  service::Result<Listing> List(const service::Context& ctx, const std::string& project,
                                const service::database::QueryOption& option) override;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) override;

  // Flow triggers dropped because no room was made before the deadline.
  int64_t DroppedTriggers() const { return dropped_.load(); }

 private:
  // The form as a record; data over the limit: 130020008.
  service::Result<entity::DriverEvent> ToRecord(const entity::DriverEventSchema& form) const;
  TotalBeside::Counter Counter(const service::Context& ctx, const std::string& project) const;
  // The records' forms, each with its record's id and name.
  service::Result<std::vector<entity::DriverEventSchema>> Join(
      const service::Context& ctx, const std::string& project,
      std::vector<entity::DriverEvent> records);
  void StartFlows(const service::Context& ctx, const std::string& project,
                  const entity::platform::EventDocument& event);
  service::Status Store(const service::Context& ctx, const std::string& project,
                        const entity::platform::EventDocument& event);
  void CountEvents(service::metrics::Registry& registry);
  // Counts the answer to a reported event; returns it.
  service::Status Counted(service::Status st);
  void CountDroppedTrigger();

  std::shared_ptr<store::DriverEvent> events_;
  std::shared_ptr<apiclient::Client> platform_;
  std::shared_ptr<EventFlowTrigger> flows_;
  std::shared_ptr<service::WorkerPool> background_;
  std::shared_ptr<service::Executor> executor_;
  size_t data_bytes_;
  int64_t page_;
  std::atomic<int64_t> dropped_{0};
  std::shared_ptr<flow::TriggerCounts> flow_counts_;
  std::shared_ptr<service::metrics::CounterFamily> event_family_;
  // stored, refused, failed; null when not counted.
  std::array<service::metrics::Counter*, 3> event_counts_{};
};

}  // namespace internal::bll
