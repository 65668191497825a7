#pragma once

// The business object of driver events: stores what drivers report, hands
// each stored event to the flow trigger in the background, and serves the
// event records enriched with their tables and records from the platform.
// Stateless; thread-safe as its collaborators are.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "internal/bll/ports.h"
#include "internal/bll/record_bll.h"
#include "internal/entity/platform.h"
#include "internal/entity/schemas.h"
#include "internal/store/driver_event.h"
#include "service/workpool/workpool.h"

namespace internal::bll {

inline constexpr int kCodeEventTable = 130020009;
inline constexpr int kCodeEventReadTable = 130020013;
inline constexpr int kCodeEventReadRecord = 130020014;

class DriverEvent : public RecordBll<entity::DriverEventSchema>, public EventSink {
 public:
  // `background` runs the flow triggers. When its queue is full the event
  // call waits for room, up to its deadline, so a flood of events slows the
  // drivers down instead of piling up work; a trigger is dropped (error line,
  // DroppedTriggers) only when the deadline passes first.
  DriverEvent(std::shared_ptr<store::DriverEvent> events,
              std::shared_ptr<apiclient::Client> platform, std::shared_ptr<EventFlowTrigger> flows,
              std::shared_ptr<service::WorkerPool> background)
      : events_(std::move(events)),
        platform_(std::move(platform)),
        flows_(std::move(flows)),
        background_(std::move(background)) {}

  // An event a driver reported: stored with its table's description, then
  // its flows started without waiting for them. An unknown table: 130020009,
  // nothing stored or forwarded.
  service::Status Handler(const service::Context& ctx, const std::string& project,
                          const entity::platform::EventDocument& event);
  // The driver's document, decoded first (100020001 when it does not fit).
  service::Status HandleEvent(const service::Context& ctx, const std::string& project_id,
                              const nlohmann::json& event) override;

  // `user_id` is not read. The form's id is the record's afterwards.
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
  // Each listed table's description and records are fetched once; events
  // keep their table as {id} and get their record's id and name.
  service::Result<std::pair<int64_t, std::vector<entity::DriverEventSchema>>> Query(
      const service::Context& ctx, const std::string& project,
      const service::database::QueryOption& option) override;
  service::Status Delete(const service::Context& ctx, const std::string& project,
                         const std::string& id) override;

  // Flow triggers dropped because no room was made before the deadline.
  int64_t DroppedTriggers() const { return dropped_.load(); }

 private:
  void StartFlows(const service::Context& ctx, const std::string& project,
                  const entity::platform::EventDocument& event);

  std::shared_ptr<store::DriverEvent> events_;
  std::shared_ptr<apiclient::Client> platform_;
  std::shared_ptr<EventFlowTrigger> flows_;
  std::shared_ptr<service::WorkerPool> background_;
  std::atomic<int64_t> dropped_{0};
};

}  // namespace internal::bll
