/*
 * Runs jobs on schedules from one thread of its own. Loop finds the entries that are due, or
 * sleeps until the earliest next time, and Dispatch hands each due job to the runner, skipping an
 * entry whose previous run has not ended. `mu_` guards the entries and the stop flag, while Runs
 * counts runs under a separate mutex so that Stop can wait for them after the thread has ended.
 */
#include "service/cron/cron.h"

#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include "service/errors/format.h"
#include "service/logger/logger.h"

namespace service::cron {

constexpr const char* kStopErrorLog = "cron stop error: %s";

struct CustomCron::Entry {
  EntryID id;
  Schedule schedule;
  Job job;
  std::optional<TimePoint> next;  // under the scheduler's mutex
  std::atomic<bool> running{false};
};

// Runs in progress, over all entries.
struct CustomCron::Runs {
  std::mutex mu;
  std::condition_variable done;
  int count = 0;

  void Begin() {
    std::lock_guard<std::mutex> g(mu);
    ++count;
  }
  void End() {
    std::lock_guard<std::mutex> g(mu);
    --count;
    done.notify_all();
  }
};

CustomCron::CustomCron(Runner runner, std::shared_ptr<Clock> clock)
    : runner_(std::move(runner)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      runs_(std::make_shared<Runs>()) {
  thread_ = std::thread([this] { Loop(); });
}

CustomCron::~CustomCron() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<EntryID> CustomCron::AddFuncExt(std::string_view spec, Job job) {
  Result<Schedule> schedule = Parse(spec);
  if (!schedule.ok()) return std::move(schedule).error();
  auto entry = std::make_shared<Entry>();
  entry->schedule = std::move(*schedule);
  entry->job = std::move(job);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return InternalError("cron: the scheduler is stopped");
    entry->id = ++last_id_;
    entry->next = entry->schedule.Next(clock_->Now());
    entries_.emplace(entry->id, entry);
  }
  // The new entry may be due before the time the loop is sleeping towards, so the loop must look
  // again.
  cv_.notify_all();
  return entry->id;
}

void CustomCron::Remove(EntryID id) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (entries_.erase(id) == 0) return;
  }
  cv_.notify_all();
}

std::optional<TimePoint> CustomCron::Next(EntryID id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second->next;
}

size_t CustomCron::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

Status CustomCron::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joining first means no new run can be dispatched, so the count below can only fall.
  if (thread_.joinable()) thread_.join();
  std::unique_lock<std::mutex> lock(runs_->mu);
  if (!runs_->done.wait_for(lock, grace, [this] { return runs_->count == 0; })) {
    return InternalError(
        Sprintf("%d cron runs still going after %d ms", runs_->count, grace.count()));
  }
  return Ok();
}

void CustomCron::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const TimePoint now = clock_->Now();
    std::vector<std::shared_ptr<Entry>> due;
    std::optional<TimePoint> wake;
    for (auto& [id, entry] : entries_) {
      if (entry->next && *entry->next <= now) {
        due.push_back(entry);
        // Counting on from `now`, not from the time missed, makes an entry that is several periods
        // late run once, not once per period.
        entry->next = entry->schedule.Next(now);
      }
      if (entry->next && (!wake || *entry->next < *wake)) wake = entry->next;
    }
    if (!due.empty()) {
      // The runner may take its own locks or run the job inline.
      lock.unlock();
      for (const auto& entry : due) Dispatch(entry);
      lock.lock();
      // Entries, the stop flag and the time may have changed while unlocked, so scan again before
      // sleeping.
      continue;
    }
    clock_->WaitUntil(cv_, lock, wake);
  }
}

void CustomCron::Dispatch(const std::shared_ptr<Entry>& entry) {
  bool idle = false;
  if (!entry->running.compare_exchange_strong(idle, true)) {
    logger::Debugf("cron: entry %d skipped, its previous run is still going", entry->id);
    return;
  }
  runs_->Begin();
  // The run holds the entry and the count by shared pointer and not `this`, so it can finish after
  // Remove, after Stop has given up waiting, or after the scheduler is gone.
  auto run = [entry, runs = runs_] {
    try {
      entry->job();
    } catch (const std::exception& e) {
      logger::Errorf("cron: entry %d failed: %s", entry->id, e.what());
    } catch (...) {
      logger::Errorf("cron: entry %d failed", entry->id);
    }
    entry->running = false;
    runs->End();
  };
  // False must mean the job was not run and will not be: the flag and count are undone here, and a
  // run that also happened would take the count from 1 to -1.
  if (!runner_(std::move(run))) {
    logger::Warnf("cron: entry %d skipped, no worker took it", entry->id);
    entry->running = false;
    runs_->End();
  }
}

std::pair<std::shared_ptr<CustomCron>, std::function<void()>> NewCustomCron(
    Runner runner, std::chrono::milliseconds grace, std::shared_ptr<Clock> clock) {
  auto cron = std::make_shared<CustomCron>(std::move(runner), std::move(clock));
  // Holding `cron` keeps the scheduler alive at least until the cleanup function itself is
  // destroyed.
  auto cleanup = [cron, grace] {
    if (Status st = cron->Stop(grace); !st.ok()) logger::Errorf(kStopErrorLog, st.error());
  };
  return {cron, cleanup};
}

}  // namespace service::cron
