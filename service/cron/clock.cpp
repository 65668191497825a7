/*
 * Lets a thread wait on its own condition variable by real or by manual time. A manual sleeper
 * registers its condition variable and mutex, and Advance moves the time and notifies each one
 * registered; the WaitForSleeper calls let another thread learn that a sleeper has registered
 * before it moves the time on.
 */
#include "service/cron/clock.h"

#include <algorithm>

namespace service::cron {

TimePoint SystemClock::Now() const { return std::chrono::system_clock::now(); }

void SystemClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::optional<TimePoint> deadline) {
  // A deadline on the system clock follows changes of the wall clock.
  if (deadline) {
    cv.wait_until(lock, *deadline);
  } else {
    cv.wait(lock);
  }
}

TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::optional<TimePoint> deadline) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (deadline && now_ >= *deadline) return;
    id = ++next_id_;
    sleepers_.push_back({id, deadline, &cv, lock.mutex()});
    sleeping_.notify_all();
  }
  // Advance takes the waiter's mutex before notifying, so a notification
  // cannot fall between the registration above and this wait.
  cv.wait(lock);
  std::lock_guard<std::mutex> g(mu_);
  // Advance has already emptied the list if it did the waking; this removes the entry after any
  // other wake-up.
  std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
}

void ManualClock::Advance(std::chrono::seconds by) {
  std::vector<Sleeper> wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += by;
    wake.swap(sleepers_);
  }
  for (const Sleeper& s : wake) {
    // `mu_` is released by now. A sleeper takes its own mutex first and `mu_` second, so holding
    // both here in the other order could deadlock.
    std::lock_guard<std::mutex> g(*s.mu);
    s.cv->notify_all();
  }
}

bool ManualClock::WaitForSleeper(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return sleeping_.wait_for(lock, timeout, [this] { return !sleepers_.empty(); });
}

bool ManualClock::WaitForSleeperUntil(std::optional<TimePoint> deadline,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return sleeping_.wait_for(lock, timeout, [&] {
    // An empty `deadline` matches only sleepers that have none.
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper& s) { return s.deadline == deadline; });
  });
}

}  // namespace service::cron
