#pragma once

// Which hub of the cluster holds each driver's session. Every hub announces
// itself (its id and relay address) and writes the sessions it holds under
// one lease of its own; it removes a session's key only while the key still
// carries that lease, so a driver that has moved to another hub is never
// removed by its old one. Every hub keeps a view of all hubs and sessions,
// read once and then fed by a watch. When the lease is lost (etcd lost it, or
// it could not be renewed in time) a new one is granted and every key of
// this hub written again, except where another hub has taken the driver
// meanwhile. When the newest key of a driver this hub holds names another
// hub, the driver has moved on: this hub's session of it is handed to the
// displacement callback, which closes it. While etcd cannot be reached (the
// watch is down, or the lease could not be kept) the view is stale until it
// is read again. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/bll/hub.h"
#include "internal/model/registry.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"
#include "service/metrics/metrics.h"

namespace internal::cluster {

struct SessionRecord {
  std::string service_id;
  std::string project_id;
  std::string driver_id;  // the driver's type
  std::string driver_name;
  std::string hub_id;
  int64_t connected_ms = 0;  // Unix milliseconds, by the holding hub's clock
};

struct HubRecord {
  std::string hub_id;
  std::string relay_address;
  int64_t started_ms = 0;
};

struct DirectoryOptions {
  // Keys live under "<prefix>hubs/" and "<prefix>sessions/".
  std::string prefix;
  std::string hub_id;
  std::string relay_address;
  std::chrono::seconds lease_ttl{10};
  // Session changes of the next moments are written together.
  std::chrono::milliseconds gather{5};
  // The view's staleness is shown there as a gauge; none without it.
  std::shared_ptr<service::metrics::Registry> metrics;
};

class Directory : public bll::SessionListener, public bll::RemoteSessions {
 public:
  // Grants the lease, announces this hub, reads every hub and session and
  // starts watching them.
  static service::Result<std::shared_ptr<Directory>> Start(
      const service::Context& ctx, std::shared_ptr<service::etcd::Client> etcd,
      DirectoryOptions options);
  // Stop().
  ~Directory() override;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  const std::string& HubId() const { return options_.hub_id; }

  // A session of this hub opened or ended; written in the background.
  void Opened(const model::MetaData& meta) override;
  void Closed(const model::MetaData& meta) override;

  // The view of the whole cluster (this hub's sessions included once
  // written).
  std::optional<SessionRecord> Find(const std::string& service_id) const;
  std::optional<SessionRecord> FindDriver(const std::string& project_id,
                                          const std::string& driver_id) const;
  std::vector<SessionRecord> Sessions() const;
  // The drivers of `project_id` that other hubs hold, ordered by service id.
  std::vector<model::RunningDriver> RemoteDrivers(const std::string& project_id) const override;
  std::optional<HubRecord> Hub(const std::string& hub_id) const;
  std::vector<HubRecord> Hubs() const;

  // True while etcd cannot be reached (the watch is down, or the lease was
  // lost and not yet replaced), until the view has been read again: another
  // hub's sessions may have changed unseen.
  bool Stale() const;

  // Told the service id of a session this hub holds when a newer key names
  // another hub for it; runs on the watch's or the writer's thread, so it
  // must not wait. Set once, before sessions open.
  void OnDisplaced(std::function<void(const std::string& service_id)> displaced);

  // Revokes the lease, which removes every key of this hub at once, and
  // stops the watch and the writer. Idempotent.
  void Stop();

  // Waits until every change handed over so far is written; for tests.
  bool WaitWritten(std::chrono::milliseconds wait);
  // The lease this hub's keys are bound to now; keys of other kinds that
  // must vanish with this hub are written under it too.
  int64_t Lease() const;

 private:
  Directory(std::shared_ptr<service::etcd::Client> etcd, DirectoryOptions options);

  service::Status Announce(const service::Context& ctx);
  service::Status Snapshot(const service::Context& ctx);
  void Watch(int64_t from_revision);
  void Apply(const std::vector<service::etcd::WatchEvent>& events);
  void ApplyOne(bool put, const service::etcd::KeyValue& kv);
  // A key of `service_id` at `revision` names `hub`, not this one.
  void CheckDisplaced(const std::string& service_id, int64_t revision, const std::string& hub);
  // Hands this hub's session of `service_id` to the displacement callback.
  void Displace(const std::string& service_id, const std::string& hub);
  void WatchConnected(bool up);
  void LeaseLost();
  // Logs a change of the view's staleness; under mu_.
  void StaleChanged(bool was) const;
  bool StaleLocked() const { return watch_down_ || lease_down_; }
  // Writes a key of this hub again under `lease`, unless another hub has
  // written it meanwhile (then that hub's name): only when missing or still
  // this hub's.
  service::Result<std::optional<std::string>> Rewrite(const service::Context& ctx,
                                                      const SessionRecord& record, int64_t lease);
  void Run();

  std::string SessionKey(const std::string& service_id) const;

  const std::shared_ptr<service::etcd::Client> etcd_;
  const DirectoryOptions options_;
  const int64_t started_ms_;

  // The view.
  mutable std::mutex view_mu_;
  std::unordered_map<std::string, SessionRecord> sessions_;  // by service id
  std::map<std::string, HubRecord> hubs_;                    // by hub id

  // This hub's side.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t lease_ = 0;
  bool lease_lost_ = false;
  bool resnapshot_ = false;  // the watch lost changes: read everything again
  // Sessions held here, as written (again) after a new lease.
  std::unordered_map<std::string, SessionRecord> local_;
  // Changes not yet written: a record to put, or none to remove.
  std::unordered_map<std::string, std::optional<SessionRecord>> pending_;
  // Pending puts that write a key again after a new lease, not a new session.
  std::unordered_set<std::string> rewrites_;
  // The revision of this hub's last written key of each session it holds:
  // a key of another hub with a later one means the driver has moved on.
  std::unordered_map<std::string, int64_t> put_revision_;
  std::function<void(const std::string&)> displaced_;
  bool watch_down_ = false;
  bool lease_down_ = false;
  size_t writing_ = 0;  // changes taken by the writer and not yet written
  bool stopping_ = false;

  std::unique_ptr<service::etcd::KeepAliveHandle> keepalive_;
  std::mutex watch_mu_;
  std::unique_ptr<service::etcd::WatchHandle> watch_;
  std::thread writer_;
};

}  // namespace internal::cluster
