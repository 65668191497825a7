/*
 * Collects batch progress in a map of pending changes and has a writer thread send it to Redis,
 * one hash and one transaction per batch. Callers only touch the map under mu_; the map is swapped
 * out before a write, so they never wait for Redis. Write holds write_mu_ throughout and takes mu_
 * only at its end, so the order is write_mu_ before mu_, and Write must not be called with mu_
 * held. Batches that fail are merged back into the map and go out with the next round.
 */
#include "internal/bll/batch_logs.h"

#include <utility>
#include <vector>

#include "service/logger/logger.h"

namespace internal::bll {

namespace {

constexpr char kLogWriteFailed[] =
    "batch progress cannot be written to Redis (other hubs do not see it until it can): %s";
constexpr char kLogWriteRecovered[] = "batch progress is written to Redis again";
// One context is made per call of Write, so this limit is shared by all batches of that round and
// does not start again for each.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(2);

// Milliseconds since the epoch, the unit PEXPIREAT expects.
int64_t UnixMillis(BatchLogs::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

BatchLogs::BatchLogs(std::shared_ptr<service::redis::Client> redis, std::string key_prefix,
                     std::chrono::milliseconds gather)
    : redis_(std::move(redis)), prefix_(std::move(key_prefix)), gather_(gather) {
  // Started in the body, when the mutex, the condition and the map that Run uses are already
  // constructed.
  writer_ = std::thread([this] { Run(); });
}

BatchLogs::~BatchLogs() { Stop(); }

void BatchLogs::Changed(const std::string& batch_id, const std::string& member,
                        const std::string& text, SystemTime expire_at) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Only an idle writer needs waking: one gathering picks the change up.
  const bool idle = pending_.empty();
  // This may insert the batch, so whether the map was empty has to be read before it.
  Pending& p = pending_[batch_id];
  p.members[member] = text;
  // A new entry starts at the clock's epoch, so the first change always sets the end; later ones
  // can only move it back in time, not forward to an earlier end.
  if (p.expire_at < expire_at) p.expire_at = expire_at;
  if (idle) cv_.notify_one();
}

void BatchLogs::ExpireAt(const std::string& batch_id, SystemTime expire_at) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  const bool idle = pending_.empty();
  // Sets the end outright, unlike Changed. With no members pending, this leads to a write of the
  // expiry alone.
  pending_[batch_id].expire_at = expire_at;
  if (idle) cv_.notify_one();
}

service::Result<std::optional<nlohmann::json>> BatchLogs::Read(const service::Context& ctx,
                                                               const std::string& batch_id) const {
  // Such ids are answered like a missing record, without a call to Redis.
  if (batch_id.empty() || batch_id.size() > kMaxBatchIdLength) {
    return std::optional<nlohmann::json>();
  }
  auto fields = redis_->HGetAll(ctx, prefix_ + batch_id);
  if (!fields.ok()) return std::move(fields).error();
  // HGETALL gives an empty reply for a key that does not exist, so empty means no record.
  if (fields->empty()) return std::optional<nlohmann::json>();
  nlohmann::json out = nlohmann::json::object();
  for (auto& [member, text] : *fields) out[member] = std::move(text);
  return std::optional<nlohmann::json>(std::move(out));
}

void BatchLogs::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    // Changes of the next moments go into the same write.
    cv_.wait_for(lock, gather_, [&] { return stopping_; });
    // Nothing is lost by leaving here: Stop took the pending changes under the same lock that set
    // the flag.
    if (stopping_) return;
    Batches batches;
    // Changes made during the write collect in the emptied map. Their wake-up may find nobody
    // waiting, but the wait above checks the map first and goes straight on.
    batches.swap(pending_);
    lock.unlock();
    Write(std::move(batches), service::Context::Background().WithTimeout(kWriteTimeout));
    lock.lock();
  }
}

void BatchLogs::Write(Batches batches, const service::Context& ctx) {
  std::lock_guard writing(write_mu_);
  const auto now = std::chrono::system_clock::now();
  Batches failed;
  std::string error;
  for (auto& [batch_id, p] : batches) {
    // A record past its end is not made again.
    if (p.expire_at <= now) continue;
    const std::string key = prefix_ + batch_id;
    std::vector<service::redis::Command> cmds;
    // HSET needs at least one field. PEXPIREAT alone does nothing on a missing key, so an expiry
    // without members creates no record.
    if (!p.members.empty()) {
      service::redis::Command hset{"HSET", key};
      // Command, key and a pair per member: three members make 2 + 2 * 3 = 8 words.
      hset.reserve(2 + 2 * p.members.size());
      for (const auto& [member, text] : p.members) {
        hset.push_back(member);
        hset.push_back(text);
      }
      cmds.push_back(std::move(hset));
    }
    // In the same transaction, so the record never exists without its end.
    cmds.push_back({"PEXPIREAT", key, std::to_string(UnixMillis(p.expire_at))});
    auto done = redis_->TxPipeline(ctx, cmds);
    if (!done.ok()) {
      error = done.error().Error();
      failed.emplace(batch_id, std::move(p));
    }
  }
  std::lock_guard lock(mu_);
  if (!failed.empty()) {
    if (!failing_) service::logger::Warnf(kLogWriteFailed, error);
    failing_ = true;
    // No further round will come after a stop, so failed batches are let go here.
    if (stopping_) return;
    // Newer changes that arrived meanwhile win over the failed ones.
    for (auto& [batch_id, p] : failed) {
      Pending& now_pending = pending_[batch_id];
      for (auto& [member, text] : p.members) now_pending.members.try_emplace(member, text);
      if (now_pending.expire_at < p.expire_at) now_pending.expire_at = p.expire_at;
    }
  } else if (failing_) {
    failing_ = false;
    service::logger::Infof(kLogWriteRecovered);
  }
}

void BatchLogs::FlushForTesting() {
  Batches batches;
  {
    std::lock_guard lock(mu_);
    batches.swap(pending_);
  }
  Write(std::move(batches), service::Context::Background().WithTimeout(kWriteTimeout));
}

// The order matters: refuse new changes and take the pending ones in one step, join the writer,
// then write what was taken, so the last write comes after the writer's own.
void BatchLogs::Stop() {
  Batches batches;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    batches.swap(pending_);
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  Write(std::move(batches), service::Context::Background().WithTimeout(kStopTimeout));
}

}  // namespace internal::bll
