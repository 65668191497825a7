/*
 * Keeps a routing table in step with etcd: routes set on this hub go out through a background
 * writer, and routes put under the shared prefix come back through a watch. Start reads the stored
 * routes, then starts the writer thread, then registers with the table. Routed only queues a route
 * in pending_; Run gathers the queue and Write sends it, requeueing what failed. Run also rebuilds
 * the snapshot and watch when the watch callback asks for it. mu_ guards the queue and flags,
 * watch_mu_ the watch handle.
 */
#include "internal/cluster/routes.h"

#include <vector>

#include "internal/cluster/keys.h"
#include "service/logger/logger.h"

namespace internal::cluster {

namespace {

// By default an etcd server refuses a transaction of more than 128 operations, so a batch is split
// below that.
constexpr size_t kOpsPerTxn = 100;
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(2);
constexpr auto kRetryAfter = std::chrono::milliseconds(200);
constexpr char kLogWriteFailed[] = "cluster: routes cannot be written to etcd, retrying: %s";
constexpr char kLogBadKey[] = "cluster: ignoring an unreadable route entry %s";

}  // namespace

// "routes/" is appended as is, so the prefix must bring its own separator: "hub/" becomes
// "hub/routes/".
SharedRoutes::SharedRoutes(std::shared_ptr<service::etcd::Client> etcd, std::string prefix,
                           std::shared_ptr<bll::RoutingTable> table,
                           std::chrono::milliseconds gather)
    : etcd_(std::move(etcd)),
      prefix_(std::move(prefix) + "routes/"),
      table_(std::move(table)),
      gather_(gather) {}

service::Result<std::shared_ptr<SharedRoutes>> SharedRoutes::Start(
    const service::Context& ctx, std::shared_ptr<service::etcd::Client> etcd, std::string prefix,
    std::shared_ptr<bll::RoutingTable> table, std::chrono::milliseconds gather) {
  std::shared_ptr<SharedRoutes> s(
      new SharedRoutes(std::move(etcd), std::move(prefix), std::move(table), gather));
  // On failure the object is destroyed here with no thread started, which is why Stop checks
  // joinable().
  if (auto st = s->Snapshot(ctx); !st.ok()) return std::move(st).error();
  // The thread gets a raw pointer because a shared_ptr would keep the object alive and its
  // destructor from running; Stop joins the thread before the members go.
  s->writer_ = std::thread([raw = s.get()] { raw->Run(); });
  s->table_->ShareWith(s);
  return s;
}

SharedRoutes::~SharedRoutes() { Stop(); }

// Keys are "<prefix><hex project>/<hex table>": ids reach no other key.
void SharedRoutes::ApplyKey(const std::string& key, const std::string& value) {
  std::string_view rest = key;
  if (rest.substr(0, prefix_.size()) != prefix_) return;
  rest.remove_prefix(prefix_.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return service::logger::Warnf(kLogBadKey, key);
  auto project = FromHex(rest.substr(0, slash));
  auto table = FromHex(rest.substr(slash + 1));
  // An empty value is rejected like bad hex, so the table keeps the route it has.
  if (!project || !table || value.empty()) return service::logger::Warnf(kLogBadKey, key);
  table_->Apply(*project, *table, value);
}

service::Status SharedRoutes::Snapshot(const service::Context& ctx) {
  auto snap = etcd_->GetPrefixWithRevision(ctx, prefix_);
  if (!snap.ok()) return std::move(snap).error();
  for (const auto& kv : snap->kvs) ApplyKey(kv.key, kv.value);
  // The watch begins one past the snapshot, so no change falls between them: a snapshot at
  // revision 41 is followed from 42.
  auto handle = etcd_->WatchPrefix(
      prefix_, snap->revision + 1,
      [this](const std::vector<service::etcd::WatchEvent>& events) {
        // A route is only ever replaced; a deleted key leaves the last one.
        for (const auto& e : events) {
          if (e.type == service::etcd::WatchEvent::Type::kPut) ApplyKey(e.kv.key, e.kv.value);
        }
      },
      [this](int64_t) {
        // Only raises a flag; the writer thread replaces the watch, outside this callback.
        std::lock_guard lock(mu_);
        resnapshot_ = true;
        cv_.notify_all();
      });
  if (!handle.ok()) return std::move(handle).error();
  std::lock_guard lock(watch_mu_);
  watch_ = std::move(handle).value();
  return service::Ok();
}

void SharedRoutes::Routed(const std::string& project_id, const std::string& table_id,
                          const std::string& service_id) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Only an idle writer needs waking: one gathering picks the route up.
  const bool idle = pending_.empty();
  // A later route of the same table replaces the queued one, so only the newest is written.
  pending_[{project_id, table_id}] = service_id;
  if (idle) cv_.notify_all();
}

bool SharedRoutes::Write(std::map<std::pair<std::string, std::string>, std::string> batch,
                         const service::Context& ctx) {
  std::vector<service::etcd::Op> ops;
  std::vector<std::pair<std::string, std::string>> keys;
  std::map<std::pair<std::string, std::string>, std::string> failed;
  std::string error;
  // Sends the collected puts as one transaction, which succeeds or fails whole, so on error each
  // of its keys is kept for retry. 250 routes go out as 100, 100 and 50.
  auto flush = [&] {
    if (ops.empty()) return;
    auto done = etcd_->Txn(ctx, {}, ops);
    if (!done.ok()) {
      error = done.error().Error();
      for (const auto& k : keys) failed[k] = batch[k];
    }
    ops.clear();
    keys.clear();
  };
  for (const auto& [k, service_id] : batch) {
    ops.push_back(
        service::etcd::Op::Put(prefix_ + LowerHex(k.first) + "/" + LowerHex(k.second), service_id));
    keys.push_back(k);
    if (ops.size() == kOpsPerTxn) flush();
  }
  flush();
  if (failed.empty()) return true;
  service::logger::Warnf(kLogWriteFailed, error);
  std::lock_guard lock(mu_);
  // A newer route of the same table wins over the failed one.
  for (auto& [k, v] : failed) pending_.try_emplace(k, std::move(v));
  return false;
}

void SharedRoutes::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || resnapshot_ || !pending_.empty(); });
    if (stopping_) return;
    if (resnapshot_) {
      // Cleared before unlocking, so a request raised while Snapshot runs is not lost.
      resnapshot_ = false;
      lock.unlock();
      {
        std::lock_guard w(watch_mu_);
        if (watch_) watch_->Stop();
        watch_.reset();
      }
      auto st = Snapshot(service::Context::Background().WithTimeout(kWriteTimeout));
      lock.lock();
      if (!st.ok()) {
        // Raised again so the loop retries after 200 ms; queued routes wait until a snapshot
        // succeeds.
        resnapshot_ = true;
        cv_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
      }
      continue;
    }
    // The predicate ignores new routes, so they join the batch without cutting the gathering
    // short.
    cv_.wait_for(lock, gather_, [&] { return stopping_; });
    if (stopping_) return;
    auto batch = std::move(pending_);
    pending_.clear();
    // Set under the same lock that empties pending_, so WaitWritten cannot take a batch in flight
    // for a finished one. Write requeues failures before this returns to 0.
    writing_ = batch.size();
    lock.unlock();
    const bool ok =
        Write(std::move(batch), service::Context::Background().WithTimeout(kWriteTimeout));
    lock.lock();
    writing_ = 0;
    cv_.notify_all();
    if (!ok) cv_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
  }
}

bool SharedRoutes::WaitWritten(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return pending_.empty() && writing_ == 0; });
}

void SharedRoutes::Stop() {
  std::map<std::pair<std::string, std::string>, std::string> rest;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    rest = std::move(pending_);
    pending_.clear();
  }
  cv_.notify_all();
  // Joining first lets an older batch in flight finish before the rest is written, so it cannot
  // overwrite newer routes. It also means Run can no longer open a new watch after the one below
  // is stopped.
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard w(watch_mu_);
    if (watch_) watch_->Stop();
    watch_.reset();
  }
  if (!rest.empty())
    (void)Write(std::move(rest), service::Context::Background().WithTimeout(kStopTimeout));
}

}  // namespace internal::cluster
