/*
 * Keeps this hub's session keys in etcd and mirrors the keys of the whole cluster in memory, with
 * one writer thread doing the slow work. Opened and Closed only record changes in pending_; Run
 * gathers and writes them, and also takes new leases and re-reads the view when callbacks ask for
 * it through flags and cv_. Keys from etcd arrive through Snapshot and the watch, both ending in
 * ApplyOne, which updates the view and may report a session as displaced. mu_ guards the writing
 * side, view_mu_ the view and watch_mu_ the watch handle; etcd calls are made without mu_, and
 * where two are nested, watch_mu_ comes before mu_.
 */
#include "internal/cluster/directory.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/cluster/keys.h"
#include "service/logger/logger.h"

namespace internal::cluster {

namespace {

using nlohmann::json;
using service::etcd::Compare;
using service::etcd::CompareOp;
using service::etcd::Op;

constexpr char kHubs[] = "hubs/";
constexpr char kSessions[] = "sessions/";
// etcd refuses transactions of more operations than its limit (128 by
// default).
constexpr size_t kOpsPerTxn = 100;
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// The pause after a failed round of the writer. It is waited on cv_ with stopping_ as the
// condition, so Stop cuts it short.
constexpr auto kRetryAfter = std::chrono::milliseconds(200);
constexpr auto kStopTimeout = std::chrono::seconds(2);

constexpr char kLogWriteFailed[] = "cluster: session keys cannot be written, retrying: %s";
constexpr char kLogLeaseLost[] = "cluster: hub %s lost its lease; granting a new one";
constexpr char kLogLeaseRegrantFailed[] = "cluster: hub %s cannot take a new lease yet: %s";
constexpr char kLogBadKey[] = "cluster: ignoring an unreadable entry %s";
constexpr char kLogDisplaced[] =
    "cluster: driver %s has a newer session on hub %s; closing its session on this hub";
constexpr char kLogStale[] = "cluster: etcd is unreachable; the cluster view is stale";
constexpr char kLogFresh[] = "cluster: etcd is back; the cluster view is current again";

// Wall-clock time, stored in the records as information. Which of two sessions is newer is decided
// by etcd revisions, so clocks that differ between hubs play no part in it.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Bytes that are not valid UTF-8 are replaced instead of making dump throw, so the text can differ
// from the real id. The key keeps the exact id.
std::string SessionValue(const SessionRecord& r) {
  return json{{"serviceId", r.service_id}, {"projectId", r.project_id},
              {"driverId", r.driver_id},   {"driverName", r.driver_name},
              {"hub", r.hub_id},           {"connected", r.connected_ms}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parsing runs without exceptions: broken text yields a discarded value, which fails the object
// test. Absent fields become empty or zero, but a record naming no hub is rejected, since the
// holder decides displacement. service_id is left empty for ApplyOne to fill from the key.
std::optional<SessionRecord> ParseSession(const std::string& text) {
  auto v = json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  SessionRecord r;
  r.project_id = v.value("projectId", "");
  r.driver_id = v.value("driverId", "");
  r.driver_name = v.value("driverName", "");
  r.hub_id = v.value("hub", "");
  r.connected_ms = v.value("connected", int64_t{0});
  if (r.hub_id.empty()) return std::nullopt;
  return r;
}

std::optional<HubRecord> ParseHub(const std::string& text) {
  auto v = json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  HubRecord r;
  r.hub_id = v.value("hub", "");
  r.relay_address = v.value("address", "");
  r.started_ms = v.value("started", int64_t{0});
  if (r.hub_id.empty()) return std::nullopt;
  return r;
}

}  // namespace

// The start time is taken once here, so announcing again under a later lease still reports the
// same start.
Directory::Directory(std::shared_ptr<service::etcd::Client> etcd, DirectoryOptions options)
    : etcd_(std::move(etcd)), options_(std::move(options)), started_ms_(NowMs()) {}

// The order matters: the lease must exist before the hub key can be bound to it, and the hub key
// is put before the first read so that this hub appears in its own view. When the announcement or
// the read fails, dropping the last pointer runs Stop, which revokes the lease.
service::Result<std::shared_ptr<Directory>> Directory::Start(
    const service::Context& ctx, std::shared_ptr<service::etcd::Client> etcd,
    DirectoryOptions options) {
  if (options.hub_id.empty()) return service::InternalError("cluster: a hub needs an id");
  if (options.lease_ttl.count() < 1) options.lease_ttl = std::chrono::seconds(1);
  std::shared_ptr<Directory> d(new Directory(std::move(etcd), std::move(options)));
  auto lease = d->etcd_->Grant(ctx, d->options_.lease_ttl);
  if (!lease.ok()) return std::move(lease).error();
  // The directory owns the keep-alive handle, so a shared pointer in its callback would form a
  // cycle and the directory would never be destroyed.
  std::weak_ptr<Directory> weak = d;
  auto keepalive = d->etcd_->KeepAlive(*lease, [weak] {
    if (auto self = weak.lock()) self->LeaseLost();
  });
  if (!keepalive.ok()) return std::move(keepalive).error();
  {
    std::lock_guard lock(d->mu_);
    d->lease_ = *lease;
    d->keepalive_ = std::move(keepalive).value();
  }
  if (auto st = d->Announce(ctx); !st.ok()) return std::move(st).error();
  if (auto st = d->Snapshot(ctx); !st.ok()) return std::move(st).error();
  // A raw pointer is enough because Stop, run by the destructor, joins the thread before the
  // members go. Starting it last also keeps Snapshot from running on two threads; a re-read
  // requested meanwhile is found by the first test of the wait in Run.
  d->writer_ = std::thread([raw = d.get()] { raw->Run(); });
  if (d->options_.metrics) {
    // Read at scrape time; the directory may be gone by then.
    d->options_.metrics->CallbackGauge(
        "driver_cluster_view_stale",
        "1 while etcd cannot be reached and this hub's view of the cluster may be out of date.",
        [weak] {
          auto self = weak.lock();
          return self && self->Stale() ? 1.0 : 0.0;
        });
  }
  return d;
}

Directory::~Directory() { Stop(); }

std::string Directory::SessionKey(const std::string& service_id) const {
  return options_.prefix + kSessions + LowerHex(service_id);
}

service::Status Directory::Announce(const service::Context& ctx) {
  int64_t lease;
  {
    // The lease is copied so that the put below does not hold mu_ during a network call.
    std::lock_guard lock(mu_);
    lease = lease_;
  }
  const std::string value = json{
      {"hub", options_.hub_id},
      {"address", options_.relay_address},
      {"started", started_ms_}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto put = etcd_->Put(ctx, options_.prefix + kHubs + LowerHex(options_.hub_id), value, lease);
  if (!put.ok()) return std::move(put).error();
  return service::Ok();
}

// Runs on the caller's thread within Start and later only on the writer thread.
service::Status Directory::Snapshot(const service::Context& ctx) {
  auto snap = etcd_->GetPrefixWithRevision(ctx, options_.prefix);
  if (!snap.ok()) return std::move(snap).error();
  {
    // Cleared because a read shows no deletions: a key removed while the watch was down would
    // otherwise stay in the view. This happens only after the read succeeded, so a failed one
    // leaves the old view in place.
    std::lock_guard lock(view_mu_);
    sessions_.clear();
    hubs_.clear();
  }
  // Going through ApplyOne also runs the displacement check, so a driver that moved while the
  // watch was down is noticed here.
  for (const auto& kv : snap->kvs) ApplyOne(true, kv);
  {
    // Read whole again: whatever the watch missed while down is in it.
    std::lock_guard lock(mu_);
    const bool was = StaleLocked();
    watch_down_ = false;
    StaleChanged(was);
  }
  // The watch continues right behind the read: with a snapshot at revision 40 it starts at 41, so
  // no change is skipped or applied twice.
  Watch(snap->revision + 1);
  return service::Ok();
}

// The callbacks hold a plain this, so the watch has to be stopped before the directory is
// destroyed; Stop does that.
void Directory::Watch(int64_t from_revision) {
  auto handle = etcd_->WatchPrefix(
      options_.prefix, from_revision,
      [this](const std::vector<service::etcd::WatchEvent>& events) { Apply(events); },
      [this](int64_t) {
        // Changes were lost: read everything again (on the writer thread;
        // this callback runs on the watch's own).
        std::lock_guard lock(mu_);
        resnapshot_ = true;
        cv_.notify_all();
      },
      [this](bool up) { WatchConnected(up); });
  std::lock_guard lock(watch_mu_);
  if (handle.ok()) {
    watch_ = std::move(handle).value();
  } else {
    service::logger::Warnf(kLogWriteFailed, handle.error().Error());
    std::lock_guard state(mu_);
    // No notify is needed: this runs either on the writer thread, which tests the flag before it
    // waits again, or in Start before that thread exists.
    resnapshot_ = true;
  }
}

void Directory::Apply(const std::vector<service::etcd::WatchEvent>& events) {
  for (const auto& e : events) ApplyOne(e.type == service::etcd::WatchEvent::Type::kPut, e.kv);
}

// Applies one key to the view, for a put or a deletion. Keys outside the prefix, or of neither
// kind under it, are passed over silently; an id that cannot be decoded or a value that cannot be
// parsed is logged and leaves the view as it was.
void Directory::ApplyOne(bool put, const service::etcd::KeyValue& kv) {
  std::string_view key = kv.key;
  if (key.substr(0, options_.prefix.size()) != options_.prefix) return;
  key.remove_prefix(options_.prefix.size());
  const std::string_view sessions = kSessions, hubs = kHubs;
  if (key.substr(0, sessions.size()) == sessions) {
    auto id = FromHex(key.substr(sessions.size()));
    if (!id) return service::logger::Warnf(kLogBadKey, kv.key);
    if (!put) {
      std::lock_guard lock(view_mu_);
      sessions_.erase(*id);
      return;
    }
    auto r = ParseSession(kv.value);
    if (!r) return service::logger::Warnf(kLogBadKey, kv.key);
    // The key holds the id byte for byte; the value's text may not.
    r->service_id = *id;
    // Copied first, because the record is moved into the view below.
    const std::string holder = r->hub_id;
    {
      std::lock_guard lock(view_mu_);
      sessions_[*id] = std::move(*r);
    }
    // Called after view_mu_ is released, since it can end in the displacement callback, which may
    // then query the view. Deletions never get here: a missing key names no new holder.
    if (holder != options_.hub_id) CheckDisplaced(*id, kv.mod_revision, holder);
    return;
  }
  std::lock_guard lock(view_mu_);
  if (key.substr(0, hubs.size()) == hubs) {
    auto id = FromHex(key.substr(hubs.size()));
    if (!id) return service::logger::Warnf(kLogBadKey, kv.key);
    if (!put) {
      hubs_.erase(*id);
      return;
    }
    auto r = ParseHub(kv.value);
    // A hub's value must repeat the id of its key, unlike a session's, where the id in the key
    // simply replaces the one in the text.
    if (!r || r->hub_id != *id) return service::logger::Warnf(kLogBadKey, kv.key);
    hubs_[*id] = std::move(*r);
  }
}

// Compares another hub's key with this hub's last write of the same session. If this hub wrote at
// revision 50, a key at 47 is ignored and one at 53 means the driver has moved.
void Directory::CheckDisplaced(const std::string& service_id, int64_t revision,
                               const std::string& hub) {
  {
    std::lock_guard lock(mu_);
    // A pending change is still to be written or removed, so the key seen now does not settle who
    // holds the session.
    if (stopping_ || !local_.contains(service_id) || pending_.contains(service_id)) return;
    // Unknown while this hub's own key is still being written (it will be
    // the newer one); an older key than this hub's is old news.
    auto it = put_revision_.find(service_id);
    if (it == put_revision_.end() || revision <= it->second) return;
    // Forgetting the revision makes this check report the move once: further keys from other hubs
    // find no entry until the session is opened and written again.
    put_revision_.erase(it);
  }
  Displace(service_id, hub);
}

// The callback is copied under mu_ and called without it, because closing the session may come
// back through Closed, which locks mu_ and would deadlock. With no callback set, the move is only
// logged.
void Directory::Displace(const std::string& service_id, const std::string& hub) {
  std::function<void(const std::string&)> displaced;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    displaced = displaced_;
  }
  service::logger::Warnf(kLogDisplaced, service_id, hub);
  if (displaced) displaced(service_id);
}

void Directory::OnDisplaced(std::function<void(const std::string& service_id)> displaced) {
  std::lock_guard lock(mu_);
  displaced_ = std::move(displaced);
}

bool Directory::Stale() const {
  std::lock_guard lock(mu_);
  return StaleLocked();
}

// The caller samples StaleLocked before changing a flag and passes it as was. Two flags feed the
// state, so only the combined change is logged: if the watch drops and then the lease is lost, one
// warning appears, and the recovery line waits until both are restored.
void Directory::StaleChanged(bool was) const {
  const bool now = StaleLocked();
  if (was == now) return;
  if (now) {
    service::logger::Warnf(kLogStale);
  } else {
    service::logger::Infof(kLogFresh);
  }
}

// A connection coming up does not clear watch_down_ itself, as changes may have been missed;
// Snapshot clears it after reading. The first connection finds the flag unset and asks for
// nothing.
void Directory::WatchConnected(bool up) {
  std::lock_guard lock(mu_);
  const bool was = StaleLocked();
  if (!up) {
    watch_down_ = true;
  } else if (watch_down_) {
    // Stale until read again (on the writer thread).
    resnapshot_ = true;
    cv_.notify_all();
  }
  StaleChanged(was);
}

void Directory::Opened(const model::MetaData& meta) {
  SessionRecord r;
  r.service_id = meta.ServiceId;
  r.project_id = meta.ProjectId;
  r.driver_id = meta.DriverId;
  r.driver_name = meta.DriverName;
  r.hub_id = options_.hub_id;
  r.connected_ms = NowMs();
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Only an idle writer needs waking: one gathering picks the change up.
  const bool idle = pending_.empty();
  local_[r.service_id] = r;
  // Until the new put is written its revision is unknown, and comparing with the previous
  // session's revision could displace the new session over an older key.
  put_revision_.erase(r.service_id);
  // A new session must take the key whoever holds it. Left marked as a rewrite, it would yield to
  // another hub instead.
  rewrites_.erase(r.service_id);
  pending_[r.service_id] = std::move(r);
  if (idle) cv_.notify_all();
}

// Queues a removal, an empty record, in place of whatever was pending for the id. A session opened
// and closed within one gathering therefore costs only a conditional delete, which does nothing if
// the key was never written.
void Directory::Closed(const model::MetaData& meta) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  const bool idle = pending_.empty();
  local_.erase(meta.ServiceId);
  put_revision_.erase(meta.ServiceId);
  rewrites_.erase(meta.ServiceId);
  pending_[meta.ServiceId] = std::nullopt;
  if (idle) cv_.notify_all();
}

void Directory::LeaseLost() {
  std::lock_guard lock(mu_);
  const bool was = StaleLocked();
  // Two flags with different lives: lease_lost_ asks the writer for work and is cleared when it
  // begins, while lease_down_ keeps the view stale until a new lease is in use and the hub
  // announced.
  lease_lost_ = true;
  lease_down_ = true;
  StaleChanged(was);
  cv_.notify_all();
}

// An empty optional means the key is now under the new lease; a string names the hub that holds it
// instead. An error makes Run queue the record again, and the next attempt starts over from the
// first transaction.
service::Result<std::optional<std::string>> Directory::Rewrite(const service::Context& ctx,
                                                               const SessionRecord& record,
                                                               int64_t lease) {
  const std::string key = SessionKey(record.service_id);
  const std::string value = SessionValue(record);
  // Missing (gone with the old lease): written; otherwise read to see whose.
  auto done = etcd_->Txn(ctx, {Compare::Version(key, CompareOp::kEqual, 0)},
                         {Op::Put(key, value, lease)}, {Op::Get(key)});
  if (!done.ok()) return std::move(done).error();
  if (done->succeeded) return std::optional<std::string>();
  if (done->results.empty() || done->results[0].kvs.empty()) {
    return service::InternalError("cluster: a session key changed while written");
  }
  const auto& found = done->results[0].kvs[0];
  auto holder = ParseSession(found.value);
  // A value that cannot be parsed names no other hub, so it is overwritten like this hub's own.
  if (holder && holder->hub_id != options_.hub_id) return std::optional(holder->hub_id);
  // Still this hub's (an old lease etcd has not dropped yet): moved to the
  // new one, unless it changed meanwhile.
  auto moved = etcd_->Txn(ctx, {Compare::ModRevision(key, CompareOp::kEqual, found.mod_revision)},
                          {Op::Put(key, value, lease)});
  if (!moved.ok()) return std::move(moved).error();
  // If the key was read at revision 70 and another hub wrote it at 71, the comparison fails and
  // that write is kept; the retry will then find the new holder.
  if (!moved->succeeded)
    return service::InternalError("cluster: a session key changed while written");
  return std::optional<std::string>();
}

// Each turn handles one kind of work, in the order lease, re-read, changes. The lease comes first
// because keys are written under it; pending changes wait until a new one is in place. mu_ is held
// except around etcd calls and the displacement callback.
void Directory::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || lease_lost_ || resnapshot_ || !pending_.empty(); });
    if (stopping_) return;

    if (lease_lost_) {
      // Cleared before the work, so that a loss reported while mu_ is released sets it again and
      // gets its own turn.
      lease_lost_ = false;
      lock.unlock();
      service::logger::Warnf(kLogLeaseLost, options_.hub_id);
      const auto ctx = service::Context::Background().WithTimeout(kWriteTimeout);
      auto lease = etcd_->Grant(ctx, options_.lease_ttl);
      std::unique_ptr<service::etcd::KeepAliveHandle> keepalive;
      if (lease.ok()) {
        // The callback of a lost lease must not reach the new one.
        auto kept = etcd_->KeepAlive(*lease, [this, id = *lease] {
          std::lock_guard l(mu_);
          if (id != lease_) return;
          lease_lost_ = true;
          cv_.notify_all();
        });
        if (kept.ok()) keepalive = std::move(kept).value();
      }
      lock.lock();
      if (!lease.ok() || !keepalive) {
        service::logger::Warnf(kLogLeaseRegrantFailed, options_.hub_id,
                               lease.ok() ? std::string("keep-alive") : lease.error().Error());
        lease_lost_ = true;
        cv_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
        continue;
      }
      lease_ = *lease;
      // Swapped rather than assigned, so the old handle survives in the local variable and is
      // destroyed after mu_ is released; its callback locks that mutex.
      std::swap(keepalive_, keepalive);
      // Every key of this hub again, under the new lease; a session
      // re-opened meanwhile is pending as new already.
      for (const auto& [id, r] : local_) {
        // try_emplace leaves a pending change alone, and only entries it adds become rewrites. A
        // new session still waiting thus stays an unconditional put.
        if (pending_.try_emplace(id, r).second) rewrites_.insert(id);
      }
      lock.unlock();
      keepalive.reset();  // the old one
      if (auto st = Announce(ctx); !st.ok()) {
        lock.lock();
        // A lease without the hub key counts as lost: the next turn grants another one and repeats
        // all of it, and the view stays stale meanwhile.
        lease_lost_ = true;
        cv_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
        continue;
      }
      lock.lock();
      const bool was = StaleLocked();
      lease_down_ = false;
      StaleChanged(was);
      continue;
    }

    if (resnapshot_) {
      resnapshot_ = false;
      lock.unlock();
      {
        std::lock_guard w(watch_mu_);
        // Stopped without mu_, which the watch's callbacks lock, and before the new read, so that
        // events of the old watch do not land in the fresh view.
        if (watch_) watch_->Stop();
        watch_.reset();
      }
      auto st = Snapshot(service::Context::Background().WithTimeout(kWriteTimeout));
      lock.lock();
      if (!st.ok()) {
        resnapshot_ = true;
        cv_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
      }
      continue;
    }

    // Changes of the next moments go into the same transactions.
    cv_.wait_for(lock, options_.gather, [&] { return stopping_; });
    // Changes still pending are dropped on stopping, since revoking the lease removes this hub's
    // keys anyway.
    if (stopping_) return;
    std::unordered_map<std::string, std::optional<SessionRecord>> batch;
    batch.swap(pending_);
    std::unordered_set<std::string> rewrites;
    rewrites.swap(rewrites_);
    // The batch has left pending_ but is not in etcd yet; this count keeps WaitWritten from
    // returning in between.
    writing_ = batch.size();
    const int64_t lease = lease_;
    lock.unlock();

    const auto ctx = service::Context::Background().WithTimeout(kWriteTimeout);
    std::vector<std::pair<std::string, std::optional<SessionRecord>>> failed;
    std::vector<std::pair<std::string, int64_t>> written;    // id, revision
    std::vector<std::pair<std::string, std::string>> taken;  // id, the hub holding it now
    std::string error;
    std::vector<Op> puts;
    std::vector<std::string> put_ids;
    // Sends the collected puts as one unconditional transaction. It succeeds or fails as a whole,
    // so on failure each id of the group is queued again, and on success all of them share one
    // revision.
    auto flush_puts = [&] {
      if (puts.empty()) return;
      auto done = etcd_->Txn(ctx, {}, puts);
      if (!done.ok()) {
        error = done.error().Error();
        // The id came from batch, so this lookup inserts nothing and the loop over batch that
        // calls the lambda keeps its iterator valid.
        for (const auto& id : put_ids) failed.emplace_back(id, batch[id]);
      } else {
        for (const auto& id : put_ids) written.emplace_back(id, done->revision);
      }
      puts.clear();
      put_ids.clear();
    };
    for (const auto& [id, record] : batch) {
      // Rewrites go one by one, as each depends on the state of its own key; a shared transaction
      // would fail for all when one driver had moved.
      if (record && rewrites.contains(id)) {
        auto done = Rewrite(ctx, *record, lease);
        if (!done.ok()) {
          error = done.error().Error();
          failed.emplace_back(id, record);
        } else if (done->has_value()) {
          taken.emplace_back(id, **done);
        }
        continue;
      }
      if (record) {
        puts.push_back(Op::Put(SessionKey(id), SessionValue(*record), lease));
        put_ids.push_back(id);
        // With 250 new sessions this sends two groups of 100, and the call after the loop sends
        // the last 50.
        if (puts.size() == kOpsPerTxn) flush_puts();
        continue;
      }
      // Removed only while the key is still this hub's: a driver that has
      // moved on belongs to its new hub.
      auto done = etcd_->Txn(ctx, {Compare::Lease(SessionKey(id), CompareOp::kEqual, lease)},
                             {Op::Delete(SessionKey(id))});
      // Only a failed call is retried. A comparison that did not hold is no error: the key is gone
      // or bound to another lease, so nothing is left to remove.
      if (!done.ok()) {
        error = done.error().Error();
        failed.emplace_back(id, std::nullopt);
      }
    }
    flush_puts();

    lock.lock();
    writing_ = 0;
    for (const auto& [id, revision] : written) {
      // A session closed or opened again during the write is skipped: this revision belongs to its
      // earlier state and must not serve for later comparisons.
      if (local_.contains(id) && !pending_.contains(id)) put_revision_[id] = revision;
    }
    // Another hub wrote the key while this hub's was gone: the driver has
    // moved on, as a newer key would have said.
    std::erase_if(taken, [&](const auto& t) {
      return !local_.contains(t.first) || pending_.contains(t.first);
    });
    if (!taken.empty()) {
      // Displace locks mu_ itself, so it has to be released here.
      lock.unlock();
      for (const auto& [id, hub] : taken) Displace(id, hub);
      lock.lock();
    }
    if (!failed.empty()) {
      service::logger::Warnf(kLogWriteFailed, error);
      // A newer change of the same session wins over the failed one.
      for (auto& [id, record] : failed) {
        // A failed rewrite must stay a rewrite, or the retry would put the key unconditionally and
        // take back a driver that another hub has since received. The mark is restored only if no
        // newer change is pending.
        if (pending_.try_emplace(id, record).second && record && rewrites.contains(id)) {
          rewrites_.insert(id);
        }
      }
      cv_.notify_all();
      cv_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
      continue;
    }
    // Wakes WaitWritten, which waits on the same condition variable.
    cv_.notify_all();
  }
}

// Returns false when the time runs out first. Both tests are needed, because a batch being written
// is no longer in pending_.
bool Directory::WaitWritten(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return pending_.empty() && writing_ == 0; });
}

int64_t Directory::Lease() const {
  std::lock_guard lock(mu_);
  return lease_;
}

std::optional<SessionRecord> Directory::Find(const std::string& service_id) const {
  std::lock_guard lock(view_mu_);
  auto it = sessions_.find(service_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Walks all sessions, as the view is keyed by service id. If several match, which one is returned
// is unspecified.
std::optional<SessionRecord> Directory::FindDriver(const std::string& project_id,
                                                   const std::string& driver_id) const {
  std::lock_guard lock(view_mu_);
  for (const auto& [id, r] : sessions_) {
    if (r.project_id == project_id && r.driver_id == driver_id) return r;
  }
  return std::nullopt;
}

std::vector<SessionRecord> Directory::Sessions() const {
  std::lock_guard lock(view_mu_);
  std::vector<SessionRecord> out;
  out.reserve(sessions_.size());
  for (const auto& [id, r] : sessions_) out.push_back(r);
  // The map has no order of its own; sorting gives a stable result, and RemoteDrivers relies on it
  // for its order.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.service_id < b.service_id; });
  return out;
}

// A driver with several sessions on other hubs is listed once for each. Sessions returns a copy,
// so no lock is held here.
std::vector<model::RunningDriver> Directory::RemoteDrivers(const std::string& project_id) const {
  std::vector<model::RunningDriver> out;
  for (const auto& s : Sessions()) {
    if (s.project_id == project_id && s.hub_id != options_.hub_id) {
      out.push_back({s.driver_id, s.driver_name});
    }
  }
  return out;
}

std::optional<HubRecord> Directory::Hub(const std::string& hub_id) const {
  std::lock_guard lock(view_mu_);
  auto it = hubs_.find(hub_id);
  if (it == hubs_.end()) return std::nullopt;
  return it->second;
}

// The map is ordered, so the hubs come out by id without sorting.
std::vector<HubRecord> Directory::Hubs() const {
  std::lock_guard lock(view_mu_);
  std::vector<HubRecord> out;
  for (const auto& [id, r] : hubs_) out.push_back(r);
  return out;
}

// Must not be called from the displacement callback on the writer thread, which would then join
// itself. stopping_ is set first, so that later Opened and Closed calls are ignored and the writer
// leaves its waits.
void Directory::Stop() {
  int64_t lease;
  std::unique_ptr<service::etcd::KeepAliveHandle> keepalive;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    lease = lease_;
    keepalive = std::move(keepalive_);
  }
  cv_.notify_all();
  // Joined before the watch is taken down, because the writer can install a new watch in the
  // middle of a re-read.
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard w(watch_mu_);
    if (watch_) watch_->Stop();
    watch_.reset();
  }
  // Ended before the lease is revoked, so that the revocation is not reported as a lost lease.
  if (keepalive) keepalive->Stop();
  // The lease takes every key of this hub with it, at once.
  if (lease != 0) {
    (void)etcd_->Revoke(service::Context::Background().WithTimeout(kStopTimeout), lease);
  }
}

}  // namespace internal::cluster
