// Configuration push: which connected instance of a group serves which
// table, the documents that tell them, and the routing table that commands
// read afterwards.

#include "internal/bll/config_pusher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <utility>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "internal/bll/auto_reload.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/routing_table.h"
#include "internal/entity/decode.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/workpool/executor.h"

namespace internal::bll {

namespace {

constexpr std::string_view kOriginStream = "grpc";
// Pushes of one reload waiting on their drivers at once.
constexpr size_t kMaxPushes = 64;

// Gate() and the auto-reload map both build their keys here, so a group has the same key in both:
// project "p1" and group "g1" give "p1_g1".
std::string Key(const std::string& a, const std::string& b) { return a + "_" + b; }

// Only an instance in one of these two modes can supply the device settings that ReloadOnce takes
// for the whole group.
bool IsHead(const entity::DriverInstanceSchema& inst) {
  return inst.run_mode == "one" || inst.run_mode == "cluster";
}

using Clock = std::chrono::steady_clock;

// Who set a reload off, as counted: the HTTP API (which names no origin),
// a driver's start stream, a group's schedule.
enum Origin : size_t { kHttp, kConnection, kSchedule, kOtherOrigin, kOrigins };
// Indexed by Origin, so the labels must keep the enum's order; kOrigins stays last there because
// it is the array size.
constexpr std::array<const char*, kOrigins> kOriginLabels = {"http", "connection", "schedule",
                                                             "other"};

// Never yields kSchedule: scheduled reloads do not pass through here but are counted by
// ScheduledReloadDone.
size_t OriginIndex(const std::string& origin) {
  if (origin.empty()) return kHttp;
  if (origin == kOriginStream) return kConnection;
  return kOtherOrigin;
}

}  // namespace

// Looks up every label combination once, in the constructor, so that counting a reload or a push
// is an array access. The families are held beside the raw pointers taken from them.
struct ConfigPusher::Counters {
  std::shared_ptr<service::metrics::CounterFamily> reloads_family, pushes_family, coalesced_family;
  std::shared_ptr<service::metrics::HistogramFamily> duration_family;
  std::array<std::array<service::metrics::Counter*, 2>, kOrigins>
      reloads{};  // [origin][ok, failed]
  std::array<service::metrics::Histogram*, kOrigins> duration{};
  std::array<service::metrics::Counter*, 2> pushes{};  // ok, failed
  service::metrics::Counter* coalesced = nullptr;

  explicit Counters(service::metrics::Registry& r)
      : reloads_family(r.Counter("driver_reloads_total",
                                 "Configuration reload requests by origin and outcome.",
                                 {"origin", "outcome"})),
        pushes_family(r.Counter("driver_reload_pushes_total",
                                "Configuration documents pushed to driver instances.",
                                {"outcome"})),
        coalesced_family(r.Counter("driver_reloads_coalesced_total",
                                   "Reload requests served by a run already queued for another.")),
        duration_family(r.Histogram("driver_reload_duration_seconds",
                                    "Time from a reload request to its outcome.", {"origin"})) {
    for (size_t o = 0; o < kOrigins; ++o) {
      reloads[o] = {&reloads_family->With({kOriginLabels[o], "ok"}),
                    &reloads_family->With({kOriginLabels[o], "failed"})};
      duration[o] = &duration_family->With({kOriginLabels[o]});
    }
    pushes = {&pushes_family->With({"ok"}), &pushes_family->With({"failed"})};
    coalesced = &coalesced_family->Get();
  }

  // `origin` must be below kOrigins, as it indexes both arrays unchecked. Failed reloads are timed
  // too, so the histogram mixes both outcomes.
  void Reload(size_t origin, const service::Status& st, Clock::duration took) const {
    reloads[origin][st.ok() ? 0 : 1]->Inc();
    duration[origin]->Observe(std::chrono::duration<double>(took).count());
  }
};

// Lets one reload of a group run at a time. Whoever sets `running` owns the gate and must serve
// `queue` until it is empty; others either leave a request there or wait on `idle`. Both fields
// are guarded by `mu`.
struct ConfigPusher::GroupGate {
  struct Request {
    service::Context ctx;
    // Set for requests from a driver's start stream; one such request in a batch is enough for a
    // failure to be queued as a start error.
    bool from_stream = false;
    std::function<void(const service::Status&)> done;
  };
  std::mutex mu;
  std::condition_variable idle;
  bool running = false;
  std::vector<Request> queue;
  // Callers between Gate() and the end of their GateRef; under gates_mu_.
  size_t users = 0;
};

// Keeps a group's gate in the map while a caller uses it, and removes the gate with its last user,
// so the map does not grow with every group ever reloaded.
class ConfigPusher::GateRef {
 public:
  // Does not count itself: Gate() has already raised `users` under gates_mu_, and the destructor
  // takes that one back.
  GateRef(ConfigPusher& driver, std::string key, std::shared_ptr<GroupGate> gate)
      : driver_(driver), key_(std::move(key)), gate_(std::move(gate)) {}
  GateRef(const GateRef&) = delete;
  GateRef& operator=(const GateRef&) = delete;
  // A runner leaves only after clearing `running` and a waiter only after
  // queueing its request with a runner present, so no user left means
  // nothing is queued or running.
  ~GateRef() {
    // The same lock covers the lookup and increment in Gate(), so a gate cannot be erased between
    // being found and being counted. The gate object itself outlives this lock, because gate_ is
    // released after the destructor's body.
    std::lock_guard lock(driver_.gates_mu_);
    if (--gate_->users == 0) driver_.gates_.erase(key_);
  }
  GroupGate* operator->() const { return gate_.get(); }
  GroupGate& operator*() const { return *gate_; }

 private:
  ConfigPusher& driver_;
  const std::string key_;
  const std::shared_ptr<GroupGate> gate_;
};

ConfigPusher::ConfigPusher(PusherDeps deps, std::shared_ptr<DriverExchanges> hub)
    : deps_(std::move(deps)),
      hub_(std::move(hub)),
      counters_(deps_.metrics ? std::make_unique<Counters>(*deps_.metrics) : nullptr) {
  // Unlike the other dependencies, the routing table is used without a null check in ReloadGroup,
  // so there has to be one.
  if (!deps_.routes) deps_.routes = std::make_shared<RoutingTable>();
}

// Waits on drivers are cancelled first, then the groups' cron entries are removed so that the
// scheduler no longer calls for them.
ConfigPusher::~ConfigPusher() {
  Stop();
  std::lock_guard lock(auto_mu_);
  if (!deps_.cron) return;
  for (auto& [key, job] : auto_reload_) {
    // Entry 0 means that nothing is scheduled, as in AutoReloadEntry.
    if (auto entry = job->Entry(); entry != 0) deps_.cron->Remove(entry);
  }
}

// Only signals: reloads run under contexts linked to stop_, so their waits end, but this does not
// wait for them. ReloadsIdle() tells when none is running. A request made afterwards still gets
// its outcome, from a run whose context has already ended.
void ConfigPusher::Stop() { stop_.Cancel(); }

size_t ConfigPusher::ReloadGates() const {
  std::lock_guard lock(gates_mu_);
  return gates_.size();
}

// Finds or creates the group's gate and counts the caller as a user in one critical section.
ConfigPusher::GateRef ConfigPusher::Gate(const std::string& project_id,
                                         const std::string& group_id) {
  std::string key = Key(project_id, group_id);
  std::lock_guard lock(gates_mu_);
  auto& gate = gates_[key];
  if (!gate) gate = std::make_shared<GroupGate>();
  ++gate->users;
  // Built directly in the caller's variable, since GateRef cannot be copied. A temporary here
  // would take gates_mu_ again in its destructor while this function still holds it.
  return GateRef(*this, std::move(key), gate);
}

// Calls `done` once with the outcome. When the group is idle, the calling thread itself runs the
// reload, and any requests that queue up meanwhile, before this returns; otherwise the request is
// left to the running thread and this returns at once. `done` may therefore run on either thread.
void ConfigPusher::ReloadAsync(const service::Context& ctx, const std::string& origin,
                               const std::string& project_id, const std::string& group_id,
                               std::function<void(const service::Status&)> done) {
  if (counters_) {
    // Every request counts once, with its own origin, when its run ends.
    done = [counters = counters_.get(), origin = OriginIndex(origin), started = Clock::now(),
            done = std::move(done)](const service::Status& st) {
      counters->Reload(origin, st, Clock::now() - started);
      done(st);
    };
  }
  // Checked after `done` was wrapped, so a request turned away here is still counted as failed.
  if (!deps_.instances || !deps_.platform) {
    done(service::InternalError("configuration reload is not available"));
    return;
  }
  auto gate = Gate(project_id, group_id);
  {
    std::lock_guard lock(gate->mu);
    // Requests already queued behind a running reload are served by one
    // run: every later one joins it.
    if (counters_ && gate->running && !gate->queue.empty()) counters_->coalesced->Inc();
    // Queued under the same lock in which ServeQueue finds the queue empty and clears `running`,
    // so a request is either seen by the runner or finds the gate free. With one reload running, a
    // second request opens the next batch and a third joins it; only the third counts as
    // coalesced.
    gate->queue.push_back({ctx, origin == kOriginStream, std::move(done)});
    if (gate->running) return;  // the running reload's owner serves it next
    gate->running = true;
  }
  ServeQueue(*gate, project_id, group_id);
}

// Runs the queued requests in batches, one reload per batch, until none is
// left. Called with `running` set by the caller; clears it at the end.
void ConfigPusher::ServeQueue(GroupGate& gate, const std::string& project_id,
                              const std::string& group_id) {
  for (;;) {
    std::vector<GroupGate::Request> batch;
    {
      std::lock_guard lock(gate.mu);
      // The check and the clearing of `running` must stay in one critical section, or a request
      // queued between them would be left with nobody to serve it. The wake-up is for callers of
      // ReloadExclusive.
      if (gate.queue.empty()) {
        gate.running = false;
        gate.idle.notify_all();
        return;
      }
      // Empties the queue and frees the lock for the length of the reload; requests arriving
      // during it gather into the next batch, whose run reads the group's state afresh.
      batch.swap(gate.queue);
    }
    // The batch runs under the first request whose caller still waits.
    const service::Context* ctx = &batch.front().ctx;
    // When every caller has gone, the first request's context stays in use.
    for (const auto& r : batch) {
      if (!r.ctx.Done()) {
        ctx = &r.ctx;
        break;
      }
    }
    bool from_stream = std::any_of(batch.begin(), batch.end(),
                                   [](const GroupGate::Request& r) { return r.from_stream; });
    // A stop ends the pushes still waiting on their drivers.
    auto st = ReloadOnce(ctx->Linked(stop_), from_stream, project_id, group_id);
    // Called without the gate's lock but with `running` still set. A callback must not wait for
    // another reload of the same group, because this thread is the one that would serve it.
    for (auto& r : batch) r.done(st);
  }
}

bool ConfigPusher::ReloadsIdle() const {
  std::lock_guard lock(gates_mu_);
  for (const auto& [key, gate] : gates_) {
    // Locks are taken in the order gates_mu_, then a gate's own. Elsewhere a gate's lock is
    // released before its GateRef ends, which keeps the two from being taken the other way round.
    std::lock_guard gate_lock(gate->mu);
    if (gate->running) return false;
  }
  return true;
}

// The blocking form of ReloadAsync. If the group is idle, the reload runs on this thread inside
// that call and the wait below finds its status already set; otherwise the wait is for another
// thread's run.
service::Status ConfigPusher::Reload(const service::Context& ctx, const std::string& origin,
                                     const std::string& project_id, const std::string& group_id) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<service::Status> status;
    bool cancelled = false;
  };
  // Shared with both callbacks because the wait can end first: a reload finishing after the caller
  // has left still writes its status here.
  auto outcome = std::make_shared<Outcome>();
  // The wait ends with the reload's outcome, the caller's cancellation or
  // its deadline, whichever comes first; nothing polls.
  uint64_t subscription = 0;
  if (const auto& cancel = ctx.CancelSource()) {
    subscription = cancel->Subscribe([outcome] {
      std::lock_guard lock(outcome->mu);
      outcome->cancelled = true;
      outcome->cv.notify_all();
    });
  }
  ReloadAsync(ctx, origin, project_id, group_id, [outcome](const service::Status& st) {
    std::lock_guard lock(outcome->mu);
    outcome->status = st;
    outcome->cv.notify_all();
  });
  std::optional<service::Status> status;
  {
    std::unique_lock lock(outcome->mu);
    auto settled = [&] { return outcome->status.has_value() || outcome->cancelled; };
    if (ctx.Deadline()) {
      outcome->cv.wait_until(lock, *ctx.Deadline(), settled);
    } else {
      outcome->cv.wait(lock, settled);
    }
    // Copied under the lock, since a late outcome may still be written. A status counts even when
    // the cancellation arrived too.
    status = outcome->status;
  }
  if (subscription != 0) ctx.CancelSource()->Unsubscribe(subscription);
  if (!status) {
    // Only the waiting has ended. The request is not withdrawn from the queue, so its reload may
    // still take place.
    return service::NewResponse(504, 504, nlohmann::json::object(),
                                "the request ended before the reload of group %s ran", group_id);
  }
  return *status;
}

// Reloads from instances and tables the caller already holds, where ReloadOnce would query them.
// It never joins a batch: it waits for the gate, runs alone, then serves what was queued
// meanwhile.
service::Status ConfigPusher::ReloadExclusive(
    const service::Context& ctx, const std::string& project_id, const std::string& group_id,
    const std::vector<entity::DriverInstanceSchema>& instances,
    const std::optional<nlohmann::json>& group_device,
    const std::vector<entity::TableSchema>& tables) {
  auto gate = Gate(project_id, group_id);
  {
    std::unique_lock lock(gate->mu);
    // Several waiters may wake together. Each checks again under the lock, and the first to set
    // `running` sends the others back to waiting.
    gate->idle.wait(lock, [&] { return !gate->running; });
    gate->running = true;
  }
  // The scope of this lambda ends the group lock before ServeQueue is called, whose runs take the
  // same lock again through LockGroup.
  auto st = [&]() -> service::Status {
    const service::Context run = ctx.Linked(stop_);
    auto held = LockGroup(run, project_id, group_id);
    if (!held.ok()) return std::move(held).error();
    return ReloadGroup(run, project_id, instances, group_device, tables);
  }();
  // Requests that arrived meanwhile were left to us.
  ServeQueue(*gate, project_id, group_id);
  // The caller's own outcome; those of the requests served after it went to their callbacks.
  return st;
}

// Without a shared schedule store there is nobody to compete with, so the claim is granted.
bool ConfigPusher::ClaimSchedule(const service::Context& ctx, const std::string& project_id,
                                 const std::string& group_id) {
  return !deps_.schedules || deps_.schedules->Claim(ctx, project_id, group_id);
}

// Takes the group's lock, held for as long as the returned object lives. Without a lock service
// the result is ok but holds null, so callers test ok() and never use the pointer.
service::Result<std::unique_ptr<ReloadLocks::Held>> ConfigPusher::LockGroup(
    const service::Context& ctx, const std::string& project_id, const std::string& group_id) {
  if (!deps_.locks) return std::unique_ptr<ReloadLocks::Held>();
  auto held = deps_.locks->Lock(ctx, project_id, group_id);
  if (held.ok()) return held;
  std::string why = service::Sprintf(kMsgReloadInstance, group_id,
                                     service::Sprintf(kMsgReloadLocked, held.error().Error()));
  // The text goes in as an argument of "%s", so that a percent sign in the lock's error is not
  // read as a format. The original cause is kept in the new error.
  return service::WrapResponseWithField(service::MakeCause(why, service::CauseOf(held.error())),
                                        400, "", kCodeReloadInstance,
                                        nlohmann::json{{"groupId", group_id}}, "%s", why);
}

void ConfigPusher::ScheduledReloadDone(const service::Status& st, Clock::duration took) {
  if (counters_) counters_->Reload(kSchedule, st, took);
}

service::Result<std::vector<entity::DriverInstanceSchema>> ConfigPusher::GroupInstances(
    const service::Context& ctx, const std::string& project_id, const std::string& group_id) {
  if (!deps_.instances) return service::InternalError("instances are not available");
  return deps_.instances->QueryInstance(ctx, project_id, group_id);
}

service::Status ConfigPusher::ReloadOnce(const service::Context& ctx, bool from_stream,
                                         const std::string& project_id,
                                         const std::string& group_id) {
  // A plain tally that orders no other memory, hence relaxed. It counts runs, not requests: a
  // batch of five adds one.
  reload_runs_.fetch_add(1, std::memory_order_relaxed);
  // Not checked for null: ReloadAsync has already answered requests that came without instances or
  // a platform.
  auto instances = deps_.instances->QueryInstance(ctx, project_id, group_id);
  if (!instances.ok()) return std::move(instances).error();
  // The last head instance's settings are the group's.
  std::optional<nlohmann::json> group_device;
  // There is no early exit, so with two heads the later one's settings win. With none, the value
  // stays empty and the documents are built with a null device.
  for (const auto& inst : *instances) {
    if (IsHead(inst)) group_device = inst.device;
  }
  const std::string driver_type = instances->front().driver_type;

  service::Status st = [&]() -> service::Status {
    // The tables are read under the lock: each run pushes what the group
    // holds after the run of another hub before it.
    auto held = LockGroup(ctx, project_id, group_id);
    if (!held.ok()) return std::move(held).error();
    auto tables = QueryTables(ctx, project_id, driver_type, group_id);
    if (!tables.ok()) return std::move(tables).error();
    // The schedule is registered before anything is pushed; if that fails, the run ends and no
    // driver is told anything.
    if (auto reg = AutoReload(project_id, group_id, *instances, *tables); !reg.ok()) {
      return service::WrapCode(reg.error(), kCodeAutoReload);
    }
    auto pushed = ReloadGroup(ctx, project_id, *instances, group_device, *tables);
    // Must follow ReloadGroup: the shares only borrow these records, and they are in use until the
    // last push has been awaited.
    Release(std::move(*tables));
    return pushed;
  }();
  // A reload set off by a driver's stream also leaves its error with the hub, under the project
  // and driver type.
  if (!st.ok() && from_stream) hub_->QueueStartError(project_id, driver_type, st.error().Error());
  return st;
}

// Reads the group's tables with their usable devices. Failed requests and unreadable answers both
// come back under kCodeQueryTables.
service::Result<std::vector<entity::TableSchema>> ConfigPusher::QueryTables(
    const service::Context& ctx, const std::string& project_id, const std::string& driver_type,
    const std::string& group_id) {
  if (!deps_.platform) {
    return service::InternalError("the platform client is not available");
  }
  // A large group's answer (megabytes) is read straight into records.
  auto text = deps_.platform->QueryTableSchemaDeviceByDriverAndGroupText(ctx, project_id,
                                                                         driver_type, group_id);
  if (!text.ok()) return service::WrapCode(text.error(), kCodeQueryTables);
  auto decoded = entity::DecodeTableList(*text, [](const std::string& why) {
    return apiclient::NewClientError(service::Sprintf("解析请求结果错误, %s", why));
  });
  if (!decoded.ok()) return service::WrapCode(decoded.error(), kCodeQueryTables);
  std::vector<entity::TableSchema> tables = std::move(*decoded);
  // Only devices are dropped. A table whose devices are all disabled or off stays in the list, so
  // it still takes a place in the even shares and still gets a route.
  for (auto& table : tables) {
    std::erase_if(table.devices,
                  [](const entity::TableDataSchema& d) { return d.disable || d.off; });
  }
  return tables;
}

// Splits the tables among the connected, enabled instances as the group's `distributed` value
// says, records the routes, then pushes one document per share. `tables` must outlive the call, as
// the shares are views into it.
service::Status ConfigPusher::ReloadGroup(
    const service::Context& ctx, const std::string& project_id,
    const std::vector<entity::DriverInstanceSchema>& instances,
    const std::optional<nlohmann::json>& group_device,
    const std::vector<entity::TableSchema>& tables) {
  // Only drivers connected for this project: on SQLite every project reads
  // every project's instances.
  std::vector<const entity::DriverInstanceSchema*> enabled, disabled;
  for (const auto& inst : instances) {
    if (!hub_->IsConnected(project_id, inst.id)) continue;
    (inst.disable ? disabled : enabled).push_back(&inst);
  }
  // Connected instances that are all disabled are enough to go on: they still have to receive
  // their empty documents.
  if (enabled.empty() && disabled.empty()) {
    return service::New400Response(kCodeNoRunningInstance, kMsgNoRunningInstance);
  }
  // Each document borrows its share of `tables`: nothing is copied, and
  // each is written just before its push.
  std::vector<Share> shares;
  const std::span<const entity::TableSchema> all(tables);
  // The list has a first element here, since at least one instance passed the connection check.
  // The first one's setting decides for the group, even if that instance is not connected.
  const std::string& how = instances.front().distributed;
  // "all" gives each enabled instance every table. "customized" matches neither branch: enabled
  // instances get no push and no route, and only disabled ones are told something. Any other value
  // means even shares.
  if (how == "all") {
    for (const auto* inst : enabled) shares.push_back({inst, all});
    for (const auto* inst : enabled) {
      for (const auto& t : tables) deps_.routes->Route(project_id, t.id, inst->id);
    }
  } else if (how != "customized") {
    // Even shares in order; the last instance takes the remainder.
    const size_t n = enabled.size(), m = tables.size();
    // At least as many instances as tables: one table each, the rest empty. With 3 instances and 2
    // tables, the third is pushed an empty share, so that it drops what it served before.
    if (n >= m) {
      for (size_t i = 0; i < n; ++i) {
        if (i < m) deps_.routes->Route(project_id, tables[i].id, enabled[i]->id);
        shares.push_back({enabled[i], i < m ? all.subspan(i, 1) : all.subspan(0, 0)});
      }
    } else if (n > 0) {
      // At least 1, because there are more tables than instances here. With 7 tables and 3
      // instances the chunk is 2 and the shares are [0,2), [2,4) and [4,7): the last one ends at m
      // instead of a + 2.
      const size_t chunk = m / n;
      size_t a = 0;
      for (size_t i = 0; i < n; ++i) {
        const size_t end = i + 1 == n ? m : a + chunk;
        auto share = all.subspan(a, end - a);
        for (const auto& t : share) deps_.routes->Route(project_id, t.id, enabled[i]->id);
        shares.push_back({enabled[i], share});
        a += chunk;
      }
    }
  }
  // Disabled instances are told to serve nothing.
  for (const auto* inst : disabled) shares.push_back({inst, {}});
  // No head instance means a null device pointer; the pointed-to value belongs to the caller and
  // lasts through the pushes.
  return PushAll(ctx, group_device ? &*group_device : nullptr, shares);
}

service::Status ConfigPusher::PushAll(const service::Context& ctx, const nlohmann::json* device,
                                      const std::vector<Share>& shares) {
  if (shares.empty()) return service::Ok();
  // The first failure cancels the pushes still waiting; every push is
  // awaited and the first failure returned.
  const service::Context group = ctx.WithCancel();
  std::mutex mu;
  std::optional<service::ResponseError> first;
  // May run on several threads at once, so `first` is guarded by `mu`. Locals are captured by
  // reference, which relies on every push being over before PushAll returns.
  auto push = [&](size_t i) {
    const auto& inst = *shares[i].instance;
    // Built inside the push, so with an executor no more than kMaxPushes documents are being
    // handled at a time: 200 instances do not mean 200 large texts in memory.
    auto text = entity::ConfigDocumentText(
        {inst.id, inst.name, inst.driver_type, device, shares[i].tables});
    auto st = hub_->GrpcStart(group, inst.id, std::move(text));
    if (counters_) counters_->pushes[st.ok() ? 0 : 1]->Inc();
    if (st.ok()) return;
    std::string why = service::Sprintf(kMsgReloadInstance, inst.id, st.error().Error());
    auto err = service::WrapResponseWithField(service::MakeCause(why, service::CauseOf(st.error())),
                                              400, "", kCodeReloadInstance,
                                              nlohmann::json{{"id", inst.id}}, "%s", why);
    std::lock_guard lock(mu);
    // Later failures are often just the result of this cancellation. If one driver refuses and the
    // others then end as cancelled, the caller has to see the refusal.
    if (!first) {
      first = std::move(err);
      group.Cancel();
    }
  };
  if (deps_.executor) {
    deps_.executor->ForEach(shares.size(), kMaxPushes, push);
  } else {
    // Runs on after a failure too; the remaining pushes then start under the cancelled context.
    for (size_t i = 0; i < shares.size(); ++i) push(i);
  }
  if (first) return *first;
  return service::Ok();
}

void ConfigPusher::Release(std::vector<entity::TableSchema> tables) const {
  // A large group's records take tens of milliseconds to free: its callers
  // hear the outcome first. Freed here when no worker takes them.
  if (!deps_.executor || tables.empty()) return;
  // The holder lets the task own the records after the caller has returned.
  auto held = std::make_shared<std::vector<entity::TableSchema>>(std::move(tables));
  // Clearing inside the task does the freeing on the worker, whichever thread drops the last
  // reference to the holder.
  deps_.executor->Post([held] { held->clear(); });
}

// Each group keeps one job object across reloads, so a later registration reaches the same job and
// its existing entry instead of adding a second job.
service::Status ConfigPusher::AutoReload(const std::string& project_id, const std::string& group_id,
                                         const std::vector<entity::DriverInstanceSchema>& instances,
                                         const std::vector<entity::TableSchema>& tables) {
  std::shared_ptr<AutoReloadRunning> job;
  {
    std::lock_guard lock(auto_mu_);
    auto& slot = auto_reload_[Key(project_id, group_id)];
    if (!slot) slot = std::make_shared<AutoReloadRunning>(project_id, group_id);
    job = slot;
  }
  // Called after auto_mu_ is released, so registering one group does not hold up the others. The
  // weak pointer keeps the schedule from prolonging the pusher's life, and requires the pusher to
  // be owned by a shared_ptr.
  return job->Register(deps_.cron, weak_from_this(), instances, tables);
}

// Returns 0 for a group that has no job yet; the lookup does not create one.
service::cron::EntryID ConfigPusher::AutoReloadEntry(const std::string& project_id,
                                                     const std::string& group_id) const {
  std::lock_guard lock(auto_mu_);
  auto it = auto_reload_.find(Key(project_id, group_id));
  return it == auto_reload_.end() ? 0 : it->second->Entry();
}

}  // namespace internal::bll
