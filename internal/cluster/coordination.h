#pragma once

// What the hubs of a cluster agree on through etcd for reloads: one reload of
// a group at a time (a lock per group) and one hub per group's schedule.
// Both write their keys under the hub's lease, so a hub that dies lets go of
// them when its lease expires. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/bll/config_pusher.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"

namespace internal::cluster {

struct CoordinationOptions {
  // Keys live under "<prefix>locks/reload/" and "<prefix>schedules/".
  std::string prefix;
  std::string hub_id;
  // The lease this hub's keys are bound to now (Directory::Lease); 0 while
  // it has none.
  std::function<int64_t()> lease;
};

// The lock recipe over transactions and a watch: each contender puts
// "<prefix>locks/reload/<hex project>/<hex group>/<lease hex>" under its
// lease; the key with the lowest create revision holds the lock, the others
// wait for the keys created before theirs to go.
class ClusterReloadLocks final : public bll::ReloadLocks {
 public:
  ClusterReloadLocks(std::shared_ptr<service::etcd::Client> etcd, CoordinationOptions options);

  // Gives up when `ctx` ends first, removing its key. A key of this hub's
  // lease left from an earlier call is taken over.
  service::Result<std::unique_ptr<Held>> Lock(const service::Context& ctx,
                                              const std::string& project_id,
                                              const std::string& group_id) override;

 private:
  const std::shared_ptr<service::etcd::Client> etcd_;
  const CoordinationOptions options_;
};

// "<prefix>schedules/<hex project>/<hex group>" holds the id of the hub that
// runs the group's ticks, under that hub's lease; the first hub to tick
// after the key is gone writes it.
class ClusterScheduleClaims final : public bll::ScheduleClaims {
 public:
  ClusterScheduleClaims(std::shared_ptr<service::etcd::Client> etcd, CoordinationOptions options);

  // False, too, when etcd cannot be asked (the tick is skipped): a warning
  // is logged once per outage.
  bool Claim(const service::Context& ctx, const std::string& project_id,
             const std::string& group_id) override;

 private:
  const std::shared_ptr<service::etcd::Client> etcd_;
  const CoordinationOptions options_;
  std::atomic<bool> unreachable_{false};
};

}  // namespace internal::cluster
