#pragma once

// Which hub of the cluster holds each driver's session. Every hub announces
// itself (its id and relay address) and writes the sessions it holds under
// one lease of its own; it removes a session's key only while the key still
// carries that lease, so a driver that has moved to another hub is never
// removed by its old one. Every hub keeps a view of all hubs and sessions,
// read once and then fed by a watch. When the lease is lost (etcd lost it, or
// it could not be renewed in time) a new one is granted and every key of
// this hub written again. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/bll/hub.h"
#include "internal/model/registry.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"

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
  void LeaseLost();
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
  size_t writing_ = 0;  // changes taken by the writer and not yet written
  bool stopping_ = false;

  std::unique_ptr<service::etcd::KeepAliveHandle> keepalive_;
  std::mutex watch_mu_;
  std::unique_ptr<service::etcd::WatchHandle> watch_;
  std::thread writer_;
};

}  // namespace internal::cluster
