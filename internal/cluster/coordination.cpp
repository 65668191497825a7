/*
 * Orders reloads of a group by the create revisions of etcd keys, and gives a group's schedule to
 * the hub whose transaction first creates its key. Lock writes its key and reads the contenders in
 * one transaction, then watches deletes until nobody created earlier is left; the object it
 * returns deletes the key when destroyed. Claim returns no such object, so its key stays until the
 * lease ends. Both ask for the lease on each call and fail while it is 0. Watch and cancel
 * callbacks reach a waiting Lock through a shared, mutex-guarded state.
 */
#include "internal/cluster/coordination.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/cluster/keys.h"
#include "service/logger/logger.h"

namespace internal::cluster {

namespace {

using service::etcd::Compare;
using service::etcd::CompareOp;
using service::etcd::Op;

// Removing a key runs off the caller's context, which may have ended.
constexpr auto kRemoveTimeout = std::chrono::seconds(3);
// A claim is one round trip; a tick does not wait longer on an etcd that
// does not answer.
constexpr auto kClaimTimeout = std::chrono::seconds(5);

constexpr char kMsgNoLease[] = "this hub holds no cluster lease yet";
constexpr char kMsgLockWait[] = "the reload of group %s on hub %s did not end in time";
constexpr char kMsgLockLost[] = "the lease of this hub's reload lock of group %s ended";
constexpr char kLogRemoveFailed[] =
    "cluster: reload lock %s not removed, it goes with the lease: %s";
constexpr char kLogClaimFailed[] =
    "cluster: group schedules cannot be claimed in etcd, scheduled reloads are skipped: %s";
constexpr char kLogClaimBack[] = "cluster: group schedules are claimed in etcd again";

// The id is written in hex without padding, so 255 gives "ff". 64 bits need at most 16 digits and
// the closing zero, which the buffer holds.
std::string LeaseHex(int64_t lease) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(lease));
  return buf;
}

// A failed delete is only logged: the callers are a destructor, which cannot return an error, and
// failure paths that already have one to return.
void Remove(service::etcd::Client& etcd, const std::string& key) {
  auto gone = etcd.Delete(service::Context::Background().WithTimeout(kRemoveTimeout), key);
  if (!gone.ok()) service::logger::Warnf(kLogRemoveFailed, key, gone.error().Error());
}

// The lock lasts as long as this object. Copying is ruled out because the first copy destroyed
// would delete the key under the other. Destruction waits for etcd, up to the remove timeout.
// Sharing the client lets the object outlive the lock service that made it.
class HeldKey final : public bll::ReloadLocks::Held {
 public:
  HeldKey(std::shared_ptr<service::etcd::Client> etcd, std::string key)
      : etcd_(std::move(etcd)), key_(std::move(key)) {}
  ~HeldKey() override { Remove(*etcd_, key_); }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;

 private:
  const std::shared_ptr<service::etcd::Client> etcd_;
  const std::string key_;
};

// A contender ahead: when its key was created, and the hub it names.
struct Contender {
  int64_t created = 0;
  std::string hub_id;
};

// The contenders ahead of `own` (keys created before it) by key; nullopt
// when `own` is not among `kvs`.
std::optional<std::map<std::string, Contender>> Ahead(
    const std::vector<service::etcd::KeyValue>& kvs, const std::string& own) {
  // 0 can stand for "not found" because etcd gives every existing key a create revision above 0.
  int64_t mine = 0;
  for (const auto& kv : kvs) {
    if (kv.key == own) mine = kv.create_revision;
  }
  if (mine == 0) return std::nullopt;
  std::map<std::string, Contender> ahead;
  for (const auto& kv : kvs) {
    // The strict comparison leaves out the own key and later ones: with keys created at 10, 12 and
    // 15 and the own one at 12, only the key of 10 is kept.
    if (kv.create_revision < mine) ahead.emplace(kv.key, Contender{kv.create_revision, kv.value});
  }
  return ahead;
}

// The hub holding the lock now: the contender created first.
const std::string& Holder(const std::map<std::string, Contender>& ahead) {
  // The map must not be empty, since its first entry is read without a check. It is sorted by key
  // and not by age, hence the scan. The result refers into the map, so it has to be used while the
  // map cannot change.
  auto first = ahead.begin();
  for (auto it = ahead.begin(); it != ahead.end(); ++it) {
    if (it->second.created < first->second.created) first = it;
  }
  return first->second.hub_id;
}

// What a waiting contender learns from its watch.
struct Waiting {
  // Guards all the fields below, which callbacks change while Lock waits. The callbacks share
  // ownership of the struct, so it stays alive for one that runs late.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Contender> ahead;
  bool own_gone = false;
  bool compacted = false;
  bool cancelled = false;
};

}  // namespace

ClusterReloadLocks::ClusterReloadLocks(std::shared_ptr<service::etcd::Client> etcd,
                                       CoordinationOptions options)
    : etcd_(std::move(etcd)), options_(std::move(options)) {}

service::Result<std::unique_ptr<bll::ReloadLocks::Held>> ClusterReloadLocks::Lock(
    const service::Context& ctx, const std::string& project_id, const std::string& group_id) {
  // Read once, so that the key's name and the lease it is bound to agree even if the hub gets a
  // new lease meanwhile.
  const int64_t lease = options_.lease ? options_.lease() : 0;
  if (lease == 0) return service::InternalError(kMsgNoLease);
  // Hex keeps a slash inside an id from adding a path level, so project "p1/g1" with an empty
  // group differs from "p1" with "g1". The closing slash keeps the prefix of group "g1" from
  // matching "g1x".
  const std::string dir =
      options_.prefix + "locks/reload/" + LowerHex(project_id) + "/" + LowerHex(group_id) + "/";
  const std::string own = dir + LeaseHex(lease);

  // The key and every contender, read at the revision of the write.
  auto put = etcd_->Txn(ctx, {}, {Op::Put(own, options_.hub_id, lease), Op::GetPrefix(dir)});
  if (!put.ok()) {
    // The write may have landed although its answer did not.
    Remove(*etcd_, own);
    return std::move(put).error();
  }
  // Result 1 is the prefix read, which follows the put and so includes the own key. Putting over a
  // key left by this lease keeps its create revision, and with it the old place in line.
  auto ahead = Ahead(put->results.at(1).kvs, own);
  if (!ahead) return service::InternalError(service::Sprintf(kMsgLockLost, group_id));
  // Watching from the next revision leaves no gap: after a read at 40 the watch starts at 41, so a
  // key deleted before the watch is set up is still reported.
  int64_t from = put->revision + 1;

  auto waiting = std::make_shared<Waiting>();
  waiting->ahead = std::move(*ahead);
  uint64_t subscription = 0;
  // The wait below ends by itself only at a deadline, so a cancel has to wake it through this
  // callback. With nobody ahead there is no wait to wake.
  if (!waiting->ahead.empty() && ctx.CancelSource()) {
    subscription = ctx.CancelSource()->Subscribe([waiting] {
      std::lock_guard lock(waiting->mu);
      waiting->cancelled = true;
      waiting->cv.notify_all();
    });
  }
  std::optional<service::ResponseError> failed;
  // Keys created later never get ahead, so the lock is held once those
  // ahead now are gone.
  while (!failed) {
    {
      std::lock_guard lock(waiting->mu);
      if (waiting->ahead.empty()) break;
    }
    auto watch = etcd_->WatchPrefix(
        dir, from,
        [waiting, own](const std::vector<service::etcd::WatchEvent>& events) {
          std::lock_guard lock(waiting->mu);
          for (const auto& e : events) {
            // Puts need no handling, since a key created after the read stands behind the own one.
            if (e.type != service::etcd::WatchEvent::Type::kDelete) continue;
            waiting->ahead.erase(e.kv.key);
            if (e.kv.key == own) waiting->own_gone = true;
          }
          waiting->cv.notify_all();
        },
        [waiting](int64_t) {
          std::lock_guard lock(waiting->mu);
          // etcd has dropped history the watch needed, so deletes may have gone unseen and the map
          // may name contenders that are gone.
          waiting->compacted = true;
          waiting->cv.notify_all();
        });
    if (!watch.ok()) {
      failed = std::move(watch).error();
      break;
    }
    bool compacted = false;
    {
      // The scope ends before the watch is stopped, so a callback still under way can take the
      // mutex and finish.
      std::unique_lock lock(waiting->mu);
      auto settled = [&] {
        return waiting->ahead.empty() || waiting->own_gone || waiting->compacted ||
               waiting->cancelled;
      };
      bool done = true;
      if (ctx.Deadline()) {
        // wait_until returns the predicate's last value, so false means the deadline passed with
        // nothing settled.
        done = waiting->cv.wait_until(lock, *ctx.Deadline(), settled);
      } else {
        waiting->cv.wait(lock, settled);
      }
      // The order matters. An empty map does not mean the lock is held once the own key is gone,
      // so that is checked first. A lock won just as the context ends is kept, because the empty
      // map is checked before the timeout and the cancel.
      if (waiting->own_gone) {
        failed = service::InternalError(service::Sprintf(kMsgLockLost, group_id));
      } else if (waiting->ahead.empty()) {
        // Held.
      } else if (!done || waiting->cancelled) {
        failed = service::InternalError(
            service::Sprintf(kMsgLockWait, group_id, Holder(waiting->ahead)));
      } else if (waiting->compacted) {
        compacted = true;
        waiting->compacted = false;
      }
    }
    (*watch)->Stop();
    // Without a compaction the loop head decides: a failure or an empty map ends the loop.
    if (!compacted) continue;
    // The watch missed changes: read the contenders again.
    auto snap = etcd_->GetPrefixWithRevision(ctx, dir);
    if (!snap.ok()) {
      failed = std::move(snap).error();
      break;
    }
    auto again = Ahead(snap->kvs, own);
    if (!again) {
      failed = service::InternalError(service::Sprintf(kMsgLockLost, group_id));
      break;
    }
    std::lock_guard lock(waiting->mu);
    waiting->ahead = std::move(*again);
    // The next watch starts after the fresh read, because the old start lies in the dropped
    // history.
    from = snap->revision + 1;
  }
  if (subscription != 0) ctx.CancelSource()->Unsubscribe(subscription);
  // A key left behind would make later contenders wait for a hub that has given up, until its
  // lease ends.
  if (failed) {
    Remove(*etcd_, own);
    return *std::move(failed);
  }
  return std::unique_ptr<Held>(std::make_unique<HeldKey>(etcd_, own));
}

ClusterScheduleClaims::ClusterScheduleClaims(std::shared_ptr<service::etcd::Client> etcd,
                                             CoordinationOptions options)
    : etcd_(std::move(etcd)), options_(std::move(options)) {}

bool ClusterScheduleClaims::Claim(const service::Context& ctx, const std::string& project_id,
                                  const std::string& group_id) {
  const int64_t lease = options_.lease ? options_.lease() : 0;
  const std::string key =
      options_.prefix + "schedules/" + LowerHex(project_id) + "/" + LowerHex(group_id);
  // The lambda runs at once, so a missing lease and a failed transaction share the handling below.
  auto outcome = [&]() -> service::Result<service::etcd::TxnResult> {
    if (lease == 0) return service::InternalError(kMsgNoLease);
    // A create revision of 0 means the key does not exist. When two hubs tick together, one
    // creates the key and the other takes the branch that only reads it.
    return etcd_->Txn(ctx.WithTimeout(kClaimTimeout),
                      {Compare::CreateRevision(key, CompareOp::kEqual, 0)},
                      {Op::Put(key, options_.hub_id, lease), Op::Get(key)}, {Op::Get(key)});
  }();
  if (!outcome.ok()) {
    // exchange returns the old value: the first failed tick sees false and logs, the next sees
    // true and stays quiet.
    if (!unreachable_.exchange(true)) {
      service::logger::Warnf(kLogClaimFailed, outcome.error().Error());
    }
    return false;
  }
  if (unreachable_.exchange(false)) service::logger::Infof(kLogClaimBack);
  // Both branches end with a Get of the key, so the last result is the current claim whichever one
  // ran.
  const auto& kvs = outcome->results.back().kvs;
  // Comparing the stored id, and not asking who wrote the key just now, keeps the answer true on
  // the holder's later ticks.
  return !kvs.empty() && kvs.front().value == options_.hub_id;
}

}  // namespace internal::cluster
