/*
 * Reloads a driver group on a cron schedule when its device or tables differ from what was last
 * loaded. Register reads the schedule from the group's instances and adds a job that carries a
 * baseline of the loaded state. Each Tick claims the run, fetches the current state and compares
 * it with the baseline. The baseline moves forward only after a successful reload, so a failed one
 * is tried again at a later tick.
 */
#include "internal/bll/auto_reload.h"

#include <chrono>
#include <map>
#include <utility>

#include "internal/bll/config_pusher.h"
#include "internal/bll/driver_instance.h"
#include "internal/entity/decode.h"
#include "service/logger/logger.h"

namespace internal::bll {

namespace {

// The placeholders are project, then group, then the error text in the four error messages; the
// logging calls in Tick must pass them in this order.
constexpr std::string_view kLogTick = "定时重载项目: %s, 实例: %s";
constexpr std::string_view kLogTickInstances = "定时重载项目: %s, 实例: %s 查询实例错误 %s";
constexpr std::string_view kLogTickDevice = "定时重载项目: %s, 实例: %s 实例配置解析错误 %s";
constexpr std::string_view kLogTickTables = "定时重载项目: %s ,实例: %s 查询配置错误 %s";
constexpr std::string_view kLogTickReload = "定时重载项目: %s ,实例: %s 重载错误 %s";

// Elements indexed by a text member; elements without it are left out and a
// later element replaces an earlier one with the same key.
std::map<std::string, const nlohmann::json*> IndexBy(const std::vector<nlohmann::json>& list,
                                                     const char* key) {
  std::map<std::string, const nlohmann::json*> out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) continue;
    // The index points into `list`, which must outlive it.
    out[it->get<std::string>()] = &item;
  }
  return out;
}

// Objects with the same members, each deeply equal.
bool MembersDiffer(const nlohmann::json& before, const nlohmann::json& after) {
  // Values that are not both objects are compared whole, so null against {} counts as a
  // difference.
  if (!before.is_object() || !after.is_object()) return before != after;
  // With equal sizes, finding each old key in `after` also rules out added ones: {a, b} against
  // {a, c} fails at the lookup of b.
  if (before.size() != after.size()) return true;
  for (const auto& [key, value] : before.items()) {
    auto it = after.find(key);
    if (it == after.end() || *it != value) return true;
  }
  return false;
}

// Matches elements by `key`, so order does not matter: ids [1, 2] against [2, 1] are equal, while
// a changed member in either element is a difference.
bool ListsDiffer(const std::vector<nlohmann::json>& before,
                 const std::vector<nlohmann::json>& after, const char* key) {
  if (before.size() != after.size()) return true;
  auto old_index = IndexBy(before, key);
  auto new_index = IndexBy(after, key);
  for (const auto& [id, item] : old_index) {
    auto it = new_index.find(id);
    if (it == new_index.end() || MembersDiffer(*item, *it->second)) return true;
  }
  return false;
}

// The pointers refer to elements of `list`, which must stay alive and unmodified while the index
// is used. The last element with a given id wins.
template <class T>
std::map<std::string, const T*> IndexById(const std::vector<T>& list) {
  std::map<std::string, const T*> out;
  for (const auto& item : list) out[item.id] = &item;
  return out;
}

}  // namespace

// Tags are matched by id but commands by name, so a renamed command counts as a change.
bool DevicesDiffer(const entity::DeviceSchema& before, const entity::DeviceSchema& after) {
  return MembersDiffer(before.settings, after.settings) ||
         ListsDiffer(before.tags, after.tags, "id") ||
         ListsDiffer(before.commands, after.commands, "name");
}

// Tables, and the devices within each, are matched by id regardless of order. A device's name is
// compared beside its schema, so a rename alone is enough for a reload.
bool TablesDiffer(const std::vector<entity::TableSchema>& before,
                  const std::vector<entity::TableSchema>& after) {
  if (before.size() != after.size()) return true;
  auto new_tables = IndexById(after);
  for (const auto& [id, table] : IndexById(before)) {
    auto it = new_tables.find(id);
    if (it == new_tables.end()) return true;
    const auto& next = *it->second;
    if (DevicesDiffer(table->device, next.device)) return true;
    if (table->devices.size() != next.devices.size()) return true;
    auto new_devices = IndexById(next.devices);
    for (const auto& [device_id, device] : IndexById(table->devices)) {
      auto found = new_devices.find(device_id);
      if (found == new_devices.end()) return true;
      if (device->name != found->second->name) return true;
      if (DevicesDiffer(device->device, found->second->device)) return true;
    }
  }
  return false;
}

// Later matches overwrite earlier ones, so the last instance in mode "one" or "cluster" is
// returned, or null if there is none. The pointer refers into `instances`.
const entity::DriverInstanceSchema* HeadInstance(
    const std::vector<entity::DriverInstanceSchema>& instances) {
  const entity::DriverInstanceSchema* head = nullptr;
  for (const auto& inst : instances) {
    if (inst.run_mode == "one" || inst.run_mode == "cluster") head = &inst;
  }
  return head;
}

// A missing or null device becomes a default schema, so a group without one still has something to
// compare; only a value that fails to decode is an error.
service::Result<entity::DeviceSchema> DeviceOf(const std::optional<nlohmann::json>& device) {
  if (!device || device->is_null()) return entity::DeviceSchema{};
  return entity::Decode<entity::DeviceSchema>(*device);
}

// The state a job compares against. Ticks replace `device` and `tables`; the ids and `instances`
// stay as registered.
struct AutoReloadRunning::Baseline {
  std::string project_id;
  std::string group_id;
  std::vector<entity::DriverInstanceSchema> instances;
  entity::DeviceSchema device;
  std::vector<entity::TableSchema> tables;
};

// Replaces the group's schedule. The old entry is removed before the new settings are read, so a
// group that turned reloading off, or whose settings fail to decode, does not keep running on its
// former schedule.
service::Status AutoReloadRunning::Register(
    const std::shared_ptr<service::cron::CustomCron>& cron, std::weak_ptr<ScheduledReloads> weak,
    const std::vector<entity::DriverInstanceSchema>& instances,
    const std::vector<entity::TableSchema>& tables) {
  std::lock_guard lock(mu_);
  // Entry id 0 stands for no schedule.
  if (entry_ != 0 && cron) cron->Remove(entry_);
  entry_ = 0;

  const auto* head = HeadInstance(instances);
  // A group without a head instance, with a disabled one or without reload settings is a normal
  // case, so it registers nothing and reports success.
  if (head == nullptr || head->disable || !head->auto_reload || head->auto_reload->is_null() ||
      head->auto_reload->empty()) {
    return service::Ok();
  }
  auto settings = entity::Decode<entity::DriverInstanceAutoReload>(*head->auto_reload);
  if (!settings.ok()) return std::move(settings).error();
  if (settings->disable || settings->cron_expression.empty()) return service::Ok();
  auto device = DeviceOf(head->device);
  if (!device.ok()) return std::move(device).error();
  // Checked this late so that groups without a schedule register even when there is no scheduler.
  if (!cron) return service::InternalError("the reload scheduler is not available");

  // Held by shared pointer so that any copy of the job works on the same baseline and each run
  // sees the update made by the one before.
  auto baseline = std::make_shared<Baseline>();
  baseline->project_id = project_id_;
  baseline->group_id = group_id_;
  baseline->instances = instances;
  baseline->device = std::move(*device);
  baseline->tables = tables;
  // The job holds the pusher weakly: entries never keep it alive.
  auto entry =
      cron->AddFuncExt(settings->cron_expression, [weak, baseline] { Tick(weak, *baseline); });
  if (!entry.ok()) return std::move(entry).error();
  entry_ = *entry;
  return service::Ok();
}

service::cron::EntryID AutoReloadRunning::Entry() const {
  std::lock_guard lock(mu_);
  return entry_;
}

// Runs of one entry never overlap, so the baseline needs no lock of its own.
void AutoReloadRunning::Tick(const std::weak_ptr<ScheduledReloads>& weak, Baseline& baseline) {
  // Locking keeps the pusher alive for the whole tick; once it is gone the entry does nothing.
  auto pusher = weak.lock();
  if (!pusher) return;
  const auto& project = baseline.project_id;
  const auto& group = baseline.group_id;
  // One deadline covers the claim, both queries and the reload.
  auto ctx = service::Context::Background().WithTimeout(pusher->TickTimeout());
  // Every hub that reloaded the group keeps its entry; one of them runs it.
  if (!pusher->ClaimSchedule(ctx, project, group)) return;
  service::logger::Infof(kLogTick, project, group);
  const auto started = std::chrono::steady_clock::now();
  // Called on a failed query or decode and after a reload attempt, but not when the group turns
  // out unchanged.
  auto done = [&](const service::Status& st) {
    pusher->ScheduledReloadDone(st, std::chrono::steady_clock::now() - started);
  };

  auto instances = pusher->GroupInstances(ctx, project, group);
  if (!instances.ok()) {
    service::logger::Errorf(kLogTickInstances, project, group, instances.error().Error());
    done(instances.error());
    return;
  }
  const auto* head = HeadInstance(*instances);
  // Without a head instance this stays empty and DeviceOf supplies the default schema.
  std::optional<nlohmann::json> head_device;
  if (head != nullptr) head_device = head->device;
  auto device = DeviceOf(head_device);
  if (!device.ok()) {
    service::logger::Errorf(kLogTickDevice, project, group, device.error().Error());
    done(device.error());
    return;
  }
  // The driver type comes from the instances registered with the job; the ones just fetched serve
  // only to find the head's device.
  const std::string driver_type =
      baseline.instances.empty() ? std::string() : baseline.instances.front().driver_type;
  auto tables = pusher->QueryTables(ctx, project, driver_type, group);
  if (!tables.ok()) {
    service::logger::Errorf(kLogTickTables, project, group, tables.error().Error());
    done(tables.error());
    return;
  }
  if (!DevicesDiffer(baseline.device, *device) && !TablesDiffer(baseline.tables, *tables)) return;

  // The reload gets the registered instances together with the device and tables just fetched, the
  // device as raw JSON and not in its decoded form.
  auto reloaded =
      pusher->ReloadExclusive(ctx, project, group, baseline.instances, head_device, *tables);
  done(reloaded);
  if (!reloaded.ok()) {
    service::logger::Errorf(kLogTickReload, project, group, reloaded.error().Error());
    return;
  }
  // Reached only after a successful reload. Moving the baseline earlier would make the next tick
  // see no difference and leave the failed change unapplied.
  baseline.device = std::move(*device);
  baseline.tables = std::move(*tables);
}

}  // namespace internal::bll
