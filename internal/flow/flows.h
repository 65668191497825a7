#pragma once

// Flow triggering: finds the published automation flows that listen to a
// command's status or a driver's event, checks each flow's validity, time
// window and trigger settings, and asks the platform's flow engine to run
// the ones that match, with the event as flow variables.
//
// Triggers never fail what set them off: callers log their errors. Thread-
// safe; the caches are shared by every trigger.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "apiclient/data_client.h"
#include "internal/cache/expiring_map.h"
#include "internal/cache/platform_cache.h"
#include "internal/flow/relative_time.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/redis/client.h"

namespace internal::flow {

inline constexpr char kCommandFlowType[] = "指令事件";
inline constexpr char kDriverEventFlowType[] = "驱动事件";
// How long a flow list is served from memory.
inline constexpr std::chrono::seconds kFlowListLifetime{60};

// The published flows of a project by flow type, kept 60 s. Two callers
// refreshing one entry at once both query; the last write wins.
class FlowTypeCache {
 public:
  explicit FlowTypeCache(cache::NowFunc now = {}) : entries_(std::move(now)) {}

  // The flow list (a JSON array). Errors read "查询接口错误,%s".
  service::Result<std::shared_ptr<const nlohmann::json>> GetByType(
      apiclient::DataAquisitionClient& data, const std::string& project, const std::string& type);
  // Sets "invalid" on the cached copy of a flow, so that a flow marked
  // expired is not marked again while its list is cached.
  void MarkInvalid(const std::string& project, const std::string& type, const std::string& flow_id);
  // The live cached list, without asking anyone; null when none is cached.
  std::shared_ptr<const nlohmann::json> Cached(const std::string& project,
                                               const std::string& type) const;

  int64_t Queries() const { return queries_.load(); }

 private:
  cache::ExpiringMap<nlohmann::json> entries_;
  std::atomic<int64_t> queries_{0};
};

// One column of a table, from the table description's "properties".
struct Column {
  std::string name;  // the property name
  std::string type;
  bool need = false;
  std::string relate_to;                   // "dept", "user", ... for relation columns
  std::string relate_id;                   // the related table of a "relate" object
  std::vector<std::string> relate_fields;  // its fields' keys
  nlohmann::json db_type;                  // "number" columns
  std::string format;                      // "string" columns
  std::string layout;                      // format "custom"
  std::string field_type;
  nlohmann::json enum1;
  nlohmann::json enum_title1;
  bool unique = false;

  // A text column holding a date or a time.
  bool IsTime() const;
  bool IsDept() const;
};
// Keyed by each column's "key" when it is a text, else its property name.
using ColumnMap = std::map<std::string, Column>;
// Fails when "properties" is present but not an object.
service::Result<ColumnMap> BuildColumnMap(const nlohmann::json& table);

// Flow triggers by source and outcome (driver_flow_triggers_total). One
// trigger is one driver event or one status change handed over: it started
// flows (at least one, none failed to start), was dropped with nothing to
// start (no flow listens or matches, or no room to queue it) or failed
// (the trigger itself, or a flow it started). Whoever queues triggers counts
// its own drops into the same counts.
class TriggerCounts {
 public:
  enum class Source { kEvent, kCommand };
  enum class Outcome { kStarted, kDropped, kFailed };

  explicit TriggerCounts(service::metrics::Registry& registry);
  void Count(Source source, Outcome outcome) {
    children_[static_cast<size_t>(source)][static_cast<size_t>(outcome)]->Inc();
  }

 private:
  std::shared_ptr<service::metrics::CounterFamily> family_;
  std::array<std::array<service::metrics::Counter*, 3>, 2> children_{};
};

struct Deps {
  std::shared_ptr<service::redis::Client> redis;
  std::shared_ptr<apiclient::Client> platform;
  std::shared_ptr<apiclient::DataAquisitionClient> data;
  std::shared_ptr<cache::TableCache> tables;
  std::shared_ptr<cache::TableDataCache> records;
  std::shared_ptr<FlowTypeCache> flows;
  // Wall clock of time windows, flow times and relative ranges; the system
  // clock when empty.
  SystemNow now;
  // Where triggers are counted; none: not counted. One trigger per registry.
  std::shared_ptr<service::metrics::Registry> metrics;
};

// Builds the caches `deps` lacks (fresh ones with the system clock).
Deps WithDefaultCaches(Deps deps);

class Trigger {
 public:
  explicit Trigger(Deps deps);

  // What commands and tag writes call when their status changes ("send",
  // "success", "fail"): `request` is the `Command` or `WriteTag` request.
  // Never fails the caller: failures (of the trigger, or of a flow it starts)
  // are logged, or their texts added to `failures` instead when given
  // (callers that sum many up, such as batches).
  template <class Request>
  void OnCommand(const service::Context& ctx, const std::string& trigger_type,
                 const std::string& project, const std::string& user_id,
                 const std::string& table_id, const nlohmann::json& record_id,
                 const std::string& status, const Request& request,
                 std::vector<std::string>* failures = nullptr);

  // The command trigger. `message`: {"tableDataId", "tableId", "command",
  // "cmdStatus"}. A flow that fails to start is logged (or its text added to
  // `start_failures` when given) and the others still start.
  service::Status TriggerCommand(const service::Context& ctx, const std::string& project,
                                 const std::string& trigger_type, const std::string& user_id,
                                 const nlohmann::json& message,
                                 std::vector<std::string>* start_failures = nullptr);
  // The driver-event trigger. `event`: {"table", "id", "eventId", "time", "data"}.
  service::Status TriggerDriverEvent(const service::Context& ctx, const std::string& project,
                                     const nlohmann::json& event);
  // True only when the project's driver-event flows are cached and there are
  // none, so an event has nothing to start; false when they are not known.
  bool NoDriverEventFlow(const std::string& project) const;
  // False only when the project's command flows are cached and none names
  // this table and status: a status change then has nothing to start, and
  // needs neither the record nor the table. True when they are not known.
  bool CommandFlowMayListen(const std::string& project, const std::string& table_id,
                            const std::string& status) const;
  // Asks the flow engine to run `publish_flow` of flow `flow_id`.
  service::Status StartFlow(const service::Context& ctx, const nlohmann::json& publish_flow,
                            const std::string& project, const std::string& flow_type,
                            const std::string& flow_id, const std::string& trigger_type,
                            const std::string& user_id, nlohmann::json flow_data,
                            const nlohmann::json& settings);

  const Deps& deps() const { return deps_; }
  // The counts of this trigger, for whoever queues triggers for it; null
  // without a registry.
  const std::shared_ptr<TriggerCounts>& Counts() const { return counts_; }

 private:
  enum class Kind { kCommand, kDriverEvent };
  // Flows one trigger started and failed to start.
  struct Tally {
    int started = 0;
    int failed = 0;
  };

  void Count(TriggerCounts::Source source, TriggerCounts::Outcome outcome) const {
    if (counts_) counts_->Count(source, outcome);
  }
  void Count(TriggerCounts::Source source, const service::Status& st, const Tally& tally) const;
  service::Status RunCommand(const service::Context& ctx, const std::string& project,
                             const std::string& trigger_type, const std::string& user_id,
                             const nlohmann::json& message,
                             std::vector<std::string>* start_failures, Tally& tally);
  service::Status RunDriverEvent(const service::Context& ctx, const std::string& project,
                                 const nlohmann::json& event, Tally& tally);

  void CommandFromJSON(const service::Context& ctx, const std::string& trigger_type,
                       const std::string& project, const std::string& user_id,
                       const std::string& table_id, const nlohmann::json& record_id,
                       const std::string& status, const nlohmann::json& request,
                       std::vector<std::string>* failures);
  TimePoint Now() const;
  service::Result<std::shared_ptr<const nlohmann::json>> FlowsOf(const std::string& project,
                                                                 const std::string& type);
  bool Eligible(const service::Context& ctx, const std::string& project, const nlohmann::json& flow,
                Kind kind);
  // Whether the record is among those the flow's settings select; an error
  // ends the whole trigger.
  service::Result<bool> Selected(const service::Context& ctx, const std::string& project,
                                 const nlohmann::json& flow, const std::string& table_id,
                                 const std::string& record_id, const ColumnMap& columns);

  Deps deps_;
  std::shared_ptr<TriggerCounts> counts_;
};

inline constexpr char kLogCommandTrigger[] = "查询指令,流程触发";
inline constexpr char kLogCommandCopy[] = "指令流程触发失败,转指令错误,%s";
inline constexpr char kLogCommandFailed[] = "指令流程触发失败,%s";

template <class Request>
void Trigger::OnCommand(const service::Context& ctx, const std::string& trigger_type,
                        const std::string& project, const std::string& user_id,
                        const std::string& table_id, const nlohmann::json& record_id,
                        const std::string& status, const Request& request,
                        std::vector<std::string>* failures) {
  service::logger::WithContext(ctx).Debugf(kLogCommandTrigger);
  if (!CommandFlowMayListen(project, table_id, status)) {
    Count(TriggerCounts::Source::kCommand, TriggerCounts::Outcome::kDropped);
    return;
  }
  nlohmann::json plain;
  try {
    plain = request;
  } catch (const std::exception& e) {
    Count(TriggerCounts::Source::kCommand, TriggerCounts::Outcome::kFailed);
    if (failures) {
      failures->push_back(service::Sprintf(kLogCommandCopy, e.what()));
    } else {
      service::logger::WithContext(ctx).Errorf(kLogCommandCopy, e.what());
    }
    return;
  }
  CommandFromJSON(ctx, trigger_type, project, user_id, table_id, record_id, status, plain,
                  failures);
}

}  // namespace internal::flow
