#pragma once

// The time source of the cron scheduler: the system clock in service, a
// manual clock in tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "service/cron/schedule.h"

namespace service::cron {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `deadline` by this clock
  // or a notification; no deadline waits for a notification only. May return
  // early; callers check again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::optional<TimePoint> deadline) = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override;
};

// A clock that moves only when told. Thread-safe. A sleeper must not be
// destroyed while Advance runs.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override;

  // Moves the time forward and wakes every sleeper.
  void Advance(std::chrono::seconds by);
  // Blocks until some thread sleeps on this clock having seen the current
  // time, so it has handled everything due by now. The sleepers of before
  // the last Advance do not count. False when none comes within `timeout`
  // (of real time: a hang guard, not a measurement).
  bool WaitForSleeper(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Blocks until some thread sleeps on this clock until `deadline` (none:
  // until notified). False when none does within `timeout`.
  bool WaitForSleeperUntil(std::optional<TimePoint> deadline,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Sleeper {
    uint64_t id;
    std::optional<TimePoint> deadline;
    std::condition_variable* cv;
    std::mutex* mu;
  };

  mutable std::mutex mu_;
  std::condition_variable sleeping_;
  TimePoint now_;
  uint64_t next_id_ = 0;
  std::vector<Sleeper> sleepers_;
};

}  // namespace service::cron
