/*
 * Keeps the live sessions by service id and pairs each request with the reply that a stream later
 * delivers. A requester adds a slot to the table of a stream kind and waits on it; the receiving
 * side hands the reply to that table, which finds the slot by request identifier and fills it.
 * Removing a session takes it out of the map under the registry lock and closes its tables after
 * that lock is released, which ends the waits. A slot's state is changed under its mutex first and
 * announced through the event counter afterwards, and the waiting loop depends on that order.
 */
#include "internal/model/registry.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <utility>

namespace internal::model {

std::ostream& operator<<(std::ostream& os, const MetaData& m) {
  return os << "{ProjectId:" << m.ProjectId << " DriverId:" << m.DriverId
            << " DriverName:" << m.DriverName << " ServiceId:" << m.ServiceId << "}";
}

std::string_view KindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kSchema:
      return "schema";
    case StreamKind::kStart:
      return "start";
    case StreamKind::kRun:
      return "run";
    case StreamKind::kWriteTag:
      return "writeTag";
    case StreamKind::kBatchRun:
      return "batchRun";
    case StreamKind::kDebug:
      return "debug";
  }
  // Reached only by a value cast from an integer outside the enumerators. With no default label,
  // compilers can warn when a new kind lacks a case.
  return "unknown";
}

namespace {

// Sleeps while `*word` equals `seen`, at most until `deadline`. Spurious
// returns are fine: the caller re-checks its state.
void FutexWait(std::atomic<uint32_t>* word, uint32_t seen, service::Clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET takes as an
  // absolute time.
  const auto since_epoch = deadline.time_since_epoch();
  // The cast drops the fraction, which then goes into tv_nsec: 12.345 s since the epoch gives
  // tv_sec 12 and tv_nsec 345000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec at{};
  at.tv_sec = static_cast<time_t>(secs.count());
  at.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  // The kernel compares the word with `seen` before it sleeps, so an event after the caller's last
  // check makes this return at once. The result is ignored because a timeout, a signal and a
  // changed word all lead back to the caller's checks.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
          seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX,
          nullptr, nullptr, 0);
}

}  // namespace

// Callers change the state before calling this. Bumping first would let the waiter read the new
// count, find no reply and go to sleep on it.
void ReplySlot::Notify() {
  // Sequentially consistent on both sides: either the waiter sees the new
  // event word before it sleeps, or this sees the waiter and wakes it.
  events_.fetch_add(1);
  if (sleepers_.load() > 0) FutexWakeAll(&events_);
}

bool ReplySlot::Put(Reply reply) {
  {
    std::lock_guard lock(mu_);
    // taken_ is needed beside reply_, because Wait empties reply_ when it hands the reply out and
    // the slot would otherwise accept a second one.
    if (reply_ || taken_ || closed_) return false;
    reply_ = std::move(reply);
  }
  Notify();
  return true;
}

void ReplySlot::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Notify();
}

ReplySlot::Outcome ReplySlot::Wait(const service::Context& ctx,
                                   std::chrono::milliseconds default_limit, Reply* out) {
  // A context deadline replaces the default limit even when it is the later one: with a limit of 5
  // s, a deadline 10 s away allows a wait of 10 s.
  const auto deadline = ctx.Deadline() ? *ctx.Deadline() : service::Clock::now() + default_limit;
  uint64_t sub = 0;
  const auto& cancel = ctx.CancelSource();
  if (cancel) {
    // The callback may outlive this call by a moment: it holds the slot weakly.
    std::weak_ptr<ReplySlot> weak = weak_from_this();
    // Cancelling only bumps the event word; the loop then finds ctx.Cancelled() by itself. The
    // slot must be owned by a shared_ptr, or the weak pointer is empty and cancelling wakes
    // nobody.
    sub = cancel->Subscribe([weak] {
      if (auto self = weak.lock()) self->Notify();
    });
  }
  Outcome outcome;
  for (;;) {
    // Read before the state is checked, so an event that lands after the checks makes the count
    // differ from `seen` and prevents the sleep.
    const uint32_t seen = events_.load();
    {
      std::lock_guard lock(mu_);
      if (reply_) {
        *out = std::move(*reply_);
        reply_.reset();
        taken_ = true;
        outcome = Outcome::kReply;
        break;
      }
      if (ctx.Cancelled()) {
        outcome = Outcome::kCancelled;
        break;
      }
      if (closed_) {
        outcome = Outcome::kClosed;
        break;
      }
    }
    // Tested after the state, so a reply that is already present is returned even when the
    // deadline has passed.
    if (service::Clock::now() >= deadline) {
      outcome = Outcome::kTimedOut;
      break;
    }
    // Registers as a sleeper before rereading the count, while Notify bumps the count before
    // reading the sleepers. If Notify moves it from 7 to 8 while sleepers_ is still 0, no wake is
    // sent, but the next load gives 8 instead of 7 and the loop runs again.
    sleepers_.fetch_add(1);
    if (events_.load() == seen) FutexWait(&events_, seen, deadline);
    sleepers_.fetch_sub(1);
  }
  if (cancel) cancel->Unsubscribe(sub);
  return outcome;
}

std::shared_ptr<ReplySlot> RequestTable::Add(const std::string& request_id) {
  auto slot = std::make_shared<ReplySlot>();
  std::lock_guard lock(mu_);
  // The flag and the insertion share one lock: a slot added before Close() is in the list that
  // Close() copies, and one added later sees closed_ here.
  if (closed_) slot->Close();
  slots_[request_id] = slot;
  return slot;
}

bool RequestTable::Result(Reply reply) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(reply.request);
    if (it == slots_.end()) return false;
    // The copied pointer keeps the slot alive if Delete erases the entry once the lock is
    // released.
    slot = it->second;
  }
  return slot->Put(std::move(reply));
}

void RequestTable::Delete(const std::string& request_id) {
  std::lock_guard lock(mu_);
  slots_.erase(request_id);
}

void RequestTable::Close() {
  std::vector<std::shared_ptr<ReplySlot>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open.reserve(slots_.size());
    for (auto& [id, slot] : slots_) open.push_back(slot);
  }
  for (auto& slot : open) slot->Close();
}

size_t RequestTable::Size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

RequestTable& Service::SetStream(StreamKind kind, std::shared_ptr<StreamEndpoint> endpoint) {
  std::lock_guard lock(mu_);
  streams_[static_cast<int>(kind)] = std::move(endpoint);
  // A new endpoint does not reset the table, so requests pending under the earlier stream stay
  // pending.
  return tables_[static_cast<int>(kind)];
}

std::shared_ptr<StreamEndpoint> Service::Stream(StreamKind kind) const {
  std::lock_guard lock(mu_);
  return streams_[static_cast<int>(kind)];
}

void Service::Close() {
  for (auto& table : tables_) table.Close();
}

std::shared_ptr<Service> DriverService::AddStreamServer(StreamKind kind, const MetaData& meta,
                                                        std::shared_ptr<StreamEndpoint> endpoint,
                                                        bool* created) {
  std::lock_guard lock(mu_);
  // An unknown key inserts a null pointer, which marks the session as new.
  auto& session = services_[meta.ServiceId];
  if (!session) {
    session = std::make_shared<Service>(meta);
    if (created) *created = true;
  }
  // Still under the registry lock, so DeleteServiceOf cannot compare endpoints between the lookup
  // above and this replacement.
  session->SetStream(kind, std::move(endpoint));
  return session;
}

std::shared_ptr<Service> DriverService::DeleteService(const std::string& key) {
  std::shared_ptr<Service> removed;
  {
    std::lock_guard lock(mu_);
    auto it = services_.find(key);
    if (it == services_.end()) return nullptr;
    removed = std::move(it->second);
    services_.erase(it);
  }
  removed->Close();
  return removed;
}

bool DriverService::DeleteServiceOf(const std::string& key, StreamKind kind,
                                    const StreamEndpoint* endpoint) {
  std::shared_ptr<Service> removed;
  {
    std::lock_guard lock(mu_);
    auto it = services_.find(key);
    if (it == services_.end() || it->second->Stream(kind).get() != endpoint) return false;
    removed = std::move(it->second);
    services_.erase(it);
  }
  removed->Close();
  return true;
}

namespace {
service::ResponseError NotFound() {
  return service::New400Response(kCodeServiceNotFound, kMsgServiceNotFound);
}
}  // namespace

service::Result<std::shared_ptr<Service>> DriverService::GetServiceById(
    const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(key);
  if (it == services_.end()) return NotFound();
  return it->second;
}

service::Result<std::shared_ptr<Service>> DriverService::GetService(
    const std::string& project_id, const std::string& driver_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, session] : services_) {
    if (session->Meta.ProjectId == project_id && session->Meta.DriverId == driver_id) {
      return session;
    }
  }
  // Reached when no session matches both ids. With several matches, the map's unspecified order
  // decides which one is returned.
  return NotFound();
}

std::vector<RunningDriver> DriverService::Drivers(const std::string& project_id) const {
  std::vector<RunningDriver> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, session] : services_) {
    if (session->Meta.ProjectId == project_id) {
      out.push_back({session->Meta.DriverId, session->Meta.DriverName});
    }
  }
  return out;
}

std::map<std::string, std::shared_ptr<Service>> DriverService::ServiceMap() const {
  std::lock_guard lock(mu_);
  // The copy is sorted by service id and unaffected by later additions or removals, but it shares
  // the session objects.
  return {services_.begin(), services_.end()};
}

size_t DriverService::Size() const {
  std::lock_guard lock(mu_);
  return services_.size();
}

void DriverError::Set(const std::string& key, ErrorReport error) {
  std::lock_guard lock(mu_);
  errors_[key].push_back(std::move(error));
}

std::vector<ErrorReport> DriverError::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = errors_.find(key);
  if (it == errors_.end()) return {};
  std::vector<ErrorReport> out;
  // The key stays in the map with an empty list, so the next Get returns nothing until Set adds a
  // report.
  out.swap(it->second);
  return out;
}

}  // namespace internal::model
