#pragma once

// Scheduled reloads of an instance group: the head instance's "autoReload"
// setting gives a cron expression; each tick compares the group's current
// tables and device settings with what was pushed last and reloads only
// when something a driver cares about changed.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/entity/requests.h"
#include "internal/entity/schemas.h"
#include "service/cron/cron.h"
#include "service/errors/result.h"

namespace internal::bll {

class ScheduledReloads;

// True when the settings, tags (by "id") or commands (by "name") differ;
// driver, groupId and events are not compared.
bool DevicesDiffer(const entity::DeviceSchema& before, const entity::DeviceSchema& after);
// True when the lists differ in length, in a table's template or device
// count, or in a device's name or settings (tables and devices by "id").
bool TablesDiffer(const std::vector<entity::TableSchema>& before,
                  const std::vector<entity::TableSchema>& after);

// The head of a group: the last instance whose run mode is "one" or
// "cluster"; null when there is none.
const entity::DriverInstanceSchema* HeadInstance(
    const std::vector<entity::DriverInstanceSchema>& instances);

// A device object copied into a DeviceSchema through JSON (null: empty).
service::Result<entity::DeviceSchema> DeviceOf(const std::optional<nlohmann::json>& device);

// One group's scheduled job. Registrations are serialised by `mu`; each
// replaces the cron entry and the baseline it compares against.
class AutoReloadRunning {
 public:
  AutoReloadRunning(std::string project_id, std::string group_id)
      : project_id_(std::move(project_id)), group_id_(std::move(group_id)) {}

  // Removes the current entry, then schedules a new one when the head
  // instance asks for it. Errors: an "autoReload" that does not decode, a
  // head device that does not decode, an expression the scheduler refuses.
  // Ticks reach the pusher through `weak` and do nothing once it is gone.
  service::Status Register(const std::shared_ptr<service::cron::CustomCron>& cron,
                           std::weak_ptr<ScheduledReloads> weak,
                           const std::vector<entity::DriverInstanceSchema>& instances,
                           const std::vector<entity::TableSchema>& tables);
  service::cron::EntryID Entry() const;

 private:
  struct Baseline;
  static void Tick(const std::weak_ptr<ScheduledReloads>& weak, Baseline& baseline);

  const std::string project_id_;
  const std::string group_id_;
  mutable std::mutex mu_;
  service::cron::EntryID entry_ = 0;
};

}  // namespace internal::bll
