#pragma once

// The cron scheduler: one thread sleeps until the next activation of any
// entry and hands due jobs to a runner, so a slow job never delays others.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "service/cron/clock.h"
#include "service/cron/schedule.h"
#include "service/errors/result.h"

namespace service::cron {

// 0 stands for "no entry".
using EntryID = int;
using Job = std::function<void()>;
// Runs a job off the scheduler thread (e.g. WorkerPool::Submit); false when
// it cannot take the job now.
using Runner = std::function<bool(std::function<void()>)>;

// Thread-safe. Entries fire at the activations of their expression in local
// time. A run is skipped while the previous run of the same entry is still
// going. After the clock jumps over several activations (suspend, a wall
// clock change), the entry runs once and continues from the current time.
class CustomCron {
 public:
  // Starts the scheduler thread.
  explicit CustomCron(Runner runner, std::shared_ptr<Clock> clock = nullptr);
  // Ends the scheduler thread without waiting for runs in progress.
  ~CustomCron();
  CustomCron(const CustomCron&) = delete;
  CustomCron& operator=(const CustomCron&) = delete;

  // Schedules `job` by `spec` (see Parse); an expression that does not parse
  // is an error and schedules nothing, as is a stopped scheduler.
  Result<EntryID> AddFuncExt(std::string_view spec, Job job);
  // Unschedules an entry; a run in progress finishes. Unknown ids are ignored.
  void Remove(EntryID id);
  // The next activation of an entry; none for unknown ids and for entries
  // that never fire again.
  std::optional<TimePoint> Next(EntryID id) const;
  size_t Size() const;

  // Ends the scheduler thread, then waits up to `grace` for runs in
  // progress; an error when some are still going. Must not be called from a
  // job. Idempotent.
  Status Stop(std::chrono::milliseconds grace);

 private:
  struct Entry;
  struct Runs;

  void Loop();
  void Dispatch(const std::shared_ptr<Entry>& entry);

  const Runner runner_;
  const std::shared_ptr<Clock> clock_;
  // Shared with the jobs handed to the runner, which may outlive this.
  const std::shared_ptr<Runs> runs_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  EntryID last_id_ = 0;
  std::map<EntryID, std::shared_ptr<Entry>> entries_;
  std::thread thread_;
};

// Builds the process's scheduler and its cleanup, which stops it, giving runs
// in progress `grace` to finish; a failure is logged as "cron stop error: %s".
std::pair<std::shared_ptr<CustomCron>, std::function<void()>> NewCustomCron(
    Runner runner, std::chrono::milliseconds grace, std::shared_ptr<Clock> clock = nullptr);

}  // namespace service::cron
