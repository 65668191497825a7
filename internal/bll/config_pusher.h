#pragma once

// The configuration pusher: works out which connected instance of a group
// serves which table, pushes each instance its configuration document,
// records the routes that commands read, and keeps each group's scheduled
// reload. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bll/exchanges.h"
#include "internal/bll/ports.h"
#include "internal/entity/requests.h"
#include "internal/entity/schemas.h"
#include "service/context/context.h"
#include "service/cron/cron.h"
#include "service/errors/result.h"
#include "service/metrics/metrics.h"

namespace apiclient {
class Client;
}
namespace service {
class Executor;
}

namespace internal::bll {

inline constexpr int kCodeNoRunningInstance = 130010014;
inline constexpr int kCodeQueryTables = 130010019;
inline constexpr int kCodeReloadInstance = 130010031;
inline constexpr int kCodeAutoReload = 130010050;
inline constexpr char kMsgNoRunningInstance[] = "查询的可用驱动实例列表都为空";
inline constexpr char kMsgReloadInstance[] = "执行实例 %s 重载错误,%s";
// The detail of a reload that could not take its group's cluster lock (in
// kMsgReloadInstance, code kCodeReloadInstance, with the group's id).
inline constexpr char kMsgReloadLocked[] = "the group's reload lock was not had in time: %s";

class DriverInstanceBase;
class AutoReloadRunning;
class RoutingTable;

// Keeps the hubs of a cluster from reloading one group at the same time.
class ReloadLocks {
 public:
  // The lock, held until destroyed.
  class Held {
   public:
    virtual ~Held() = default;
  };
  virtual ~ReloadLocks() = default;
  // Waits until this hub holds the group's lock, at most until `ctx` ends.
  // A hub asks for one group's lock once at a time.
  virtual service::Result<std::unique_ptr<Held>> Lock(const service::Context& ctx,
                                                      const std::string& project_id,
                                                      const std::string& group_id) = 0;
};

// Picks the one hub of a cluster that runs a group's scheduled reload.
class ScheduleClaims {
 public:
  virtual ~ScheduleClaims() = default;
  // True when this hub holds the group's schedule, claiming it when no hub
  // does; false when another hub holds it or that cannot be told now.
  virtual bool Claim(const service::Context& ctx, const std::string& project_id,
                     const std::string& group_id) = 0;
};

// What a group's scheduled reload calls on each tick.
class ScheduledReloads {
 public:
  virtual ~ScheduledReloads() = default;
  // Whether this hub runs the group's tick now (in a cluster only one does).
  virtual bool ClaimSchedule(const service::Context& ctx, const std::string& project_id,
                             const std::string& group_id) = 0;
  // Limit of one tick (queries and pushes).
  virtual std::chrono::seconds TickTimeout() const = 0;
  virtual service::Result<std::vector<entity::DriverInstanceSchema>> GroupInstances(
      const service::Context& ctx, const std::string& project_id, const std::string& group_id) = 0;
  virtual service::Result<std::vector<entity::TableSchema>> QueryTables(
      const service::Context& ctx, const std::string& project_id, const std::string& driver_type,
      const std::string& group_id) = 0;
  // Pushes `tables` to the group inside its gate, after any reload running
  // now, and under the group's cluster lock when there is one; requests that
  // arrive meanwhile are served after it.
  virtual service::Status ReloadExclusive(
      const service::Context& ctx, const std::string& project_id, const std::string& group_id,
      const std::vector<entity::DriverInstanceSchema>& instances,
      const std::optional<nlohmann::json>& group_device,
      const std::vector<entity::TableSchema>& tables) = 0;
  // A tick that reloaded, or failed on its way there, ended with `st`
  // after `took`.
  virtual void ScheduledReloadDone(const service::Status& st,
                                   std::chrono::steady_clock::duration took) = 0;
};

struct PusherDeps {
  // Without instances or platform, Reload answers that it is not available.
  std::shared_ptr<DriverInstanceBase> instances;
  std::shared_ptr<apiclient::Client> platform;
  // Runs scheduled reloads; without it no group gets a schedule.
  std::shared_ptr<service::cron::CustomCron> cron;
  // Limit of one scheduled reload (queries and pushes).
  std::chrono::seconds tick_timeout{60};
  // Written by every reload.
  std::shared_ptr<RoutingTable> routes;
  // Runs a reload's pushes side by side; without it they run one by one.
  std::shared_ptr<service::Executor> executor;
  // Reloads and pushes are counted into it; none without it.
  std::shared_ptr<service::metrics::Registry> metrics;
  // In a cluster: one reload of a group at a time across the hubs; without
  // it only within this hub.
  std::shared_ptr<ReloadLocks> locks;
  // In a cluster: the hub that runs a group's scheduled ticks; without it
  // every hub that reloaded the group runs them.
  std::shared_ptr<ScheduleClaims> schedules;
};

class ConfigPusher : public ConfigReloader,
                     public ScheduledReloads,
                     public std::enable_shared_from_this<ConfigPusher> {
 public:
  ConfigPusher(PusherDeps deps, std::shared_ptr<DriverExchanges> hub);
  ~ConfigPusher() override;

  // Pushes still waiting on their drivers end; no further reload starts
  // waiting on one. Idempotent.
  void Stop();

  // Works out which connected instance of the group serves which table,
  // pushes every connected instance its configuration document and
  // (re)schedules the group's automatic reload. `origin` "grpc" marks a
  // reload set off by a start stream: its failure is also queued as a Start
  // error for every connected service of the group's driver type.
  //
  // One reload of a group runs at a time (in a cluster: in the whole
  // cluster, each run under the group's lock). Requests that arrive while one
  // runs are served together by one more run after it, and each caller gets
  // the result of a run that started after its request.
  service::Status Reload(const service::Context& ctx, const std::string& origin,
                         const std::string& project_id, const std::string& group_id) override;
  // The same without waiting while another reload of the group runs: the
  // request joins the next run, whose owner calls `done`.
  void ReloadAsync(const service::Context& ctx, const std::string& origin,
                   const std::string& project_id, const std::string& group_id,
                   std::function<void(const service::Status&)> done) override;
  // The group's tables with the devices a driver should serve (disabled and
  // switched-off devices removed); failures are code 130010019.
  service::Result<std::vector<entity::TableSchema>> QueryTables(
      const service::Context& ctx, const std::string& project_id, const std::string& driver_type,
      const std::string& group_id) override;
  // Distributes `tables` over the connected instances of `instances` and
  // pushes the documents; `group_device` goes to every document.
  service::Status ReloadGroup(const service::Context& ctx, const std::string& project_id,
                              const std::vector<entity::DriverInstanceSchema>& instances,
                              const std::optional<nlohmann::json>& group_device,
                              const std::vector<entity::TableSchema>& tables);
  // The cron entry of a group's automatic reload; 0 when it has none.
  service::cron::EntryID AutoReloadEntry(const std::string& project_id,
                                         const std::string& group_id) const;
  // Reloads run so far (not requests: coalesced requests count once).
  uint64_t ReloadRuns() const { return reload_runs_.load(std::memory_order_relaxed); }
  // True when no reload of any group is running or waiting to run.
  bool ReloadsIdle() const;
  // Groups with a reload gate right now (only those running or waited on).
  size_t ReloadGates() const;

  // ScheduledReloads
  std::chrono::seconds TickTimeout() const override { return deps_.tick_timeout; }
  bool ClaimSchedule(const service::Context& ctx, const std::string& project_id,
                     const std::string& group_id) override;
  service::Result<std::vector<entity::DriverInstanceSchema>> GroupInstances(
      const service::Context& ctx, const std::string& project_id,
      const std::string& group_id) override;
  service::Status ReloadExclusive(const service::Context& ctx, const std::string& project_id,
                                  const std::string& group_id,
                                  const std::vector<entity::DriverInstanceSchema>& instances,
                                  const std::optional<nlohmann::json>& group_device,
                                  const std::vector<entity::TableSchema>& tables) override;
  void ScheduledReloadDone(const service::Status& st,
                           std::chrono::steady_clock::duration took) override;

 private:
  // The metric handles; null when metrics are off.
  struct Counters;
  // One group's reload gate: at most one run at a time, requests queued
  // meanwhile served together by the next run.
  struct GroupGate;
  // A group's gate, held while used; the last user of an idle gate removes
  // it, so group ids from outside never pile up.
  class GateRef;
  GateRef Gate(const std::string& project_id, const std::string& group_id);
  void ServeQueue(GroupGate& gate, const std::string& project_id, const std::string& group_id);
  // The group's cluster lock when there is one (null without); an error
  // when it could not be had before `ctx` ended.
  service::Result<std::unique_ptr<ReloadLocks::Held>> LockGroup(const service::Context& ctx,
                                                                const std::string& project_id,
                                                                const std::string& group_id);
  // One reload of the group, without the gate.
  service::Status ReloadOnce(const service::Context& ctx, bool from_stream,
                             const std::string& project_id, const std::string& group_id);
  service::Status AutoReload(const std::string& project_id, const std::string& group_id,
                             const std::vector<entity::DriverInstanceSchema>& instances,
                             const std::vector<entity::TableSchema>& tables);
  // Frees a reload's records off its callers' path.
  void Release(std::vector<entity::TableSchema> tables) const;
  // One instance's document: its record and its share of the group's tables.
  struct Share {
    const entity::DriverInstanceSchema* instance;
    std::span<const entity::TableSchema> tables;
  };
  // Writes each share's document and pushes it, side by side when there is
  // an executor; `device` (may be null) goes to every document.
  service::Status PushAll(const service::Context& ctx, const nlohmann::json* device,
                          const std::vector<Share>& shares);

  // Cancelled by Stop(); reloads run linked to it.
  const service::Context stop_ = service::Context().WithCancel();
  PusherDeps deps_;
  const std::shared_ptr<DriverExchanges> hub_;
  std::atomic<uint64_t> reload_runs_{0};
  std::unique_ptr<Counters> counters_;
  mutable std::mutex gates_mu_;
  std::unordered_map<std::string, std::shared_ptr<GroupGate>> gates_;
  // AutoReloadConfig: "<project>_<group>" to the group's scheduled job.
  mutable std::mutex auto_mu_;
  std::unordered_map<std::string, std::shared_ptr<AutoReloadRunning>> auto_reload_;
};

}  // namespace internal::bll
