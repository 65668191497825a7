/*
 * Drives a CustomCron by moving a ManualClock by hand and checks which jobs ran, what Next reports
 * and what gets logged. In tests that run jobs inline, a job ends on the scheduler thread before
 * that thread sleeps again, so plain counters can be read after a Tick. Tests about overlapping or
 * unfinished runs hand jobs to a WorkerPool instead, so they count with atomics, hold a job on a
 * promise and poll until the pool catches up.
 */
#include "service/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/cron/zone_guard.h"
#include "service/logger/logger.h"
#include "service/workpool/workpool.h"

namespace service::cron {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Renders local time, so the expected strings hold only under the fixture's UTC zone.
std::string Format(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%F %T", &tm);
  return buf;
}

// Waits for a condition another thread brings about; false on a hang.
bool Eventually(const std::function<bool()>& cond) {
  // Measured on the real steady clock, because the manual clock stands still while a test waits.
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// Runs each job on the scheduler thread, so a job has finished once the
// scheduler sleeps again.
bool Inline(const std::function<void()>& job) {
  job();
  return true;
}

// Sets the log level for a scope and puts the previous one back at its end, so one test's level
// does not leak into the next.
class LogLevelGuard {
 public:
  explicit LogLevelGuard(logger::Level level) : old_(logger::GetLevel()) {
    logger::SetLevel(static_cast<int>(level));
  }
  ~LogLevelGuard() { logger::SetLevel(old_); }

 private:
  int old_;
};

class CronTest : public ::testing::Test {
 protected:
  // Moves the clock and waits until the scheduler has handled what is due.
  void Tick(seconds by) {
    clock_->Advance(by);
    // A fatal assertion in a helper leaves only the helper, so after a failure here the calling
    // test still runs on.
    ASSERT_TRUE(clock_->WaitForSleeper());
  }

  // Declared before the clock, so the zone is set first and restored last. Schedules and Format
  // both read local time, and a machine's own zone would shift the expected hours.
  ZoneGuard zone_{"UTC0"};
  // 2026-03-01 00:00:00 UTC.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::from_time_t(1772323200));
};

TEST_F(CronTest, FiresAtComputedTimes) {
  CustomCron cron(Inline, clock_);
  std::vector<std::string> fired;  // the scheduler thread's only
  // The job records the clock's time when it runs, not the planned activation, which is what
  // exposes the late run after the jump below.
  Result<EntryID> id =
      cron.AddFuncExt("0 */5 * * * *", [&] { fired.push_back(Format(clock_->Now())); });
  ASSERT_TRUE(id.ok()) << id.error().Error();
  EXPECT_NE(*id, 0);
  // Next is strictly after the current time, so 00:00:00 itself, though it matches the expression,
  // is passed over.
  EXPECT_EQ(Format(*cron.Next(*id)), "2026-03-01 00:05:00");
  for (int i = 0; i < 15; ++i) Tick(minutes(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"2026-03-01 00:05:00", "2026-03-01 00:10:00",
                                             "2026-03-01 00:15:00"}));

  // A jump over many activations runs once and goes on from the new time.
  Tick(hours(1) + seconds(30));
  // The jump goes from 00:15:00 to 01:15:30 and crosses twelve activations, 00:20 to 01:15, yet
  // adds a single run to the three before.
  EXPECT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired.back(), "2026-03-01 01:15:30");
  EXPECT_EQ(Format(*cron.Next(*id)), "2026-03-01 01:20:00");
  // Locals are destroyed in reverse order, so `fired` goes before `cron`; stopping here ends the
  // thread that writes to it first.
  ASSERT_TRUE(cron.Stop(seconds(0)).ok());
}

TEST_F(CronTest, LastDayAndYearsRestrictRuns) {
  CustomCron cron(Inline, clock_);
  int last_day = 0;
  int past_years = 0;
  Result<EntryID> last = cron.AddFuncExt("0 0 12 L * *", [&] { ++last_day; });
  Result<EntryID> past = cron.AddFuncExt("* * * * * * 2020-2022", [&] { ++past_years; });
  ASSERT_TRUE(last.ok() && past.ok());
  EXPECT_EQ(cron.Size(), 2u);
  // No year range reaches 2026, so the entry never fires, but it stays registered and counts in
  // Size.
  EXPECT_EQ(cron.Next(*past), std::nullopt);
  EXPECT_EQ(Format(*cron.Next(*last)), "2026-03-31 12:00:00");
  for (int day = 0; day < 31; ++day) Tick(hours(24));  // to 2026-04-01 00:00
  EXPECT_EQ(last_day, 1);
  EXPECT_EQ(past_years, 0);
}

TEST_F(CronTest, OverlappingRunsSkippedOthersKeepRunning) {
  // Two workers: the slow job holds one while the other stays free for the fast job. The pool is
  // declared before the scheduler, whose runner refers to it, and so outlives it.
  WorkerPool pool(2, 16);
  CustomCron cron([&](std::function<void()> job) { return pool.Submit(std::move(job)); }, clock_);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> slow_started = 0;
  std::atomic<int> slow_done = 0;
  std::atomic<int> fast_runs = 0;
  ASSERT_TRUE(cron.AddFuncExt("* * * * * *",
                              [&, gate] {
                                ++slow_started;
                                gate.wait();
                                ++slow_done;
                              })
                  .ok());
  ASSERT_TRUE(cron.AddFuncExt("* * * * * *", [&] { ++fast_runs; }).ok());

  for (int i = 1; i <= 3; ++i) {
    Tick(seconds(1));
    // The fast job's run is over (its worker is free again) before the next tick.
    ASSERT_TRUE(Eventually([&] { return fast_runs == i && pool.Busy() == 1; })) << i;
  }
  EXPECT_EQ(slow_started, 1);  // the two ticks while it ran were skipped

  release.set_value();
  // Incrementing slow_done is not yet the end of the run, so the idle pool is awaited too; a tick
  // during the run would be skipped.
  ASSERT_TRUE(Eventually([&] { return slow_done == 1 && pool.Busy() == 0; }));
  Tick(seconds(1));
  EXPECT_TRUE(Eventually([&] { return slow_started == 2 && fast_runs == 4; }));
  ASSERT_TRUE(cron.Stop(seconds(10)).ok());
  EXPECT_EQ(slow_started, 2);
  EXPECT_EQ(fast_runs, 4);
  pool.Stop();
}

TEST_F(CronTest, RemoveEndsAnEntry) {
  CustomCron cron(Inline, clock_);
  int a_runs = 0;
  int b_runs = 0;
  Result<EntryID> a = cron.AddFuncExt("* * * * * *", [&] { ++a_runs; });
  Result<EntryID> b = cron.AddFuncExt("@every 1s", [&] { ++b_runs; });
  // A job may remove its own entry.
  EntryID self = 0;
  int self_runs = 0;
  Result<EntryID> c = cron.AddFuncExt("* * * * * *", [&] {
    // With the inline runner this Remove is called on the scheduler thread, in the middle of the
    // entry's own run.
    ++self_runs;
    cron.Remove(self);
  });
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Must be set before the first Tick: the job reads it then, and an id of 0 would remove nothing.
  self = *c;
  EXPECT_NE(*a, *b);
  EXPECT_NE(*b, *c);
  Tick(seconds(1));
  EXPECT_EQ(a_runs, 1);
  EXPECT_EQ(b_runs, 1);
  EXPECT_EQ(self_runs, 1);
  EXPECT_EQ(cron.Size(), 2u);

  // Removing twice, removing 0 and removing an id never given out must all leave the other entry
  // alone.
  cron.Remove(*a);
  cron.Remove(*a);
  cron.Remove(0);
  cron.Remove(*c + 100);
  EXPECT_EQ(cron.Size(), 1u);
  EXPECT_EQ(cron.Next(*a), std::nullopt);
  Tick(seconds(1));
  Tick(seconds(1));
  EXPECT_EQ(a_runs, 1);
  EXPECT_EQ(b_runs, 3);
  EXPECT_EQ(self_runs, 1);
}

// Adding or removing an entry wakes the scheduler to plan its sleep anew
// without waiting for the time to move.
TEST_F(CronTest, AddAndRemoveReplanTheSleep) {
  CustomCron cron(Inline, clock_);
  // Waits for a sleep with no deadline, so the add below has to wake a scheduler that is already
  // asleep.
  ASSERT_TRUE(clock_->WaitForSleeperUntil(std::nullopt));  // nothing to run yet
  Result<EntryID> hourly = cron.AddFuncExt("@hourly", [] {});
  ASSERT_TRUE(hourly.ok());
  ASSERT_TRUE(clock_->WaitForSleeperUntil(cron.Next(*hourly)));
  Result<EntryID> soon = cron.AddFuncExt("0 */5 * * * *", [] {});
  ASSERT_TRUE(soon.ok());
  EXPECT_EQ(Format(*cron.Next(*soon)), "2026-03-01 00:05:00");
  EXPECT_TRUE(clock_->WaitForSleeperUntil(cron.Next(*soon)));
  // The clock never moves in this test; the planned wake-up goes from 01:00 to 00:05 and, with
  // this removal, back to 01:00.
  cron.Remove(*soon);
  EXPECT_TRUE(clock_->WaitForSleeperUntil(cron.Next(*hourly)));
}

// A run the runner refuses, or a job that throws, is logged and leaves the
// entry ready for its next activation.
TEST_F(CronTest, RefusedOrFailedRunDoesNotBlockTheEntry) {
  LogLevelGuard level(logger::Level::kWarn);
  logger::CapturedOutput out;
  int offers = 0;
  int runs = 0;
  CustomCron cron(
      [&](const std::function<void()>& job) {
        // Of three offers the first is refused, the second runs and throws, and the third runs
        // normally: three offers, two runs and two log lines.
        if (++offers == 1) return false;
        job();
        return true;
      },
      clock_);
  Result<EntryID> id = cron.AddFuncExt("* * * * * *", [&] {
    if (++runs == 1) throw std::runtime_error("boom");
  });
  ASSERT_TRUE(id.ok());
  for (int i = 0; i < 3; ++i) Tick(seconds(1));
  EXPECT_EQ(offers, 3);
  EXPECT_EQ(runs, 2);
  std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u) << out.Text();
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("cron: entry 1 skipped, no worker took it"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=error"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("cron: entry 1 failed: boom"), std::string::npos) << lines[1];
}

TEST_F(CronTest, BadExpressionSchedulesNothing) {
  CustomCron cron(Inline, clock_);
  // Five fields, the classic crontab form without seconds, are rejected rather than read with a
  // default second.
  Result<EntryID> id = cron.AddFuncExt("0 0 0 * *", [] {});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Error(),
            "cron expression \"0 0 0 * *\": has 5 fields; want 6 (second minute hour "
            "day-of-month month day-of-week) and an optional year");
  EXPECT_EQ(cron.Size(), 0u);
}

TEST_F(CronTest, StopEndsTheScheduler) {
  CustomCron cron(Inline, clock_);
  int runs = 0;
  ASSERT_TRUE(cron.AddFuncExt("* * * * * *", [&] { ++runs; }).ok());
  ASSERT_TRUE(cron.Stop(seconds(0)).ok());
  ASSERT_TRUE(cron.Stop(seconds(0)).ok());
  clock_->Advance(seconds(5));
  // A zero timeout only asks whether anyone is asleep on the clock right now.
  EXPECT_FALSE(clock_->WaitForSleeper(std::chrono::milliseconds(0)));  // no scheduler thread
  EXPECT_EQ(runs, 0);
  // The expression is valid, so the error can only come from the stopped state.
  Result<EntryID> late = cron.AddFuncExt("* * * * * *", [] {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Error(), "cron: the scheduler is stopped");
}

TEST_F(CronTest, StopWaitsForRunsInProgress) {
  WorkerPool pool(1, 4);
  CustomCron cron([&](std::function<void()> job) { return pool.Submit(std::move(job)); }, clock_);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> started = false;
  std::atomic<bool> done = false;
  ASSERT_TRUE(cron.AddFuncExt("* * * * * *",
                              [&, gate] {
                                started = true;
                                gate.wait();
                                done = true;
                              })
                  .ok());
  Tick(seconds(1));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Stop blocks until the run ends, and the run ends only when this thread opens the gate, so Stop
  // needs a thread of its own. The test holds whichever of the two comes first.
  auto stopped = std::async(std::launch::async, [&] { return cron.Stop(seconds(60)); });
  release.set_value();
  Status st = stopped.get();
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(done);
  pool.Stop();
}

TEST_F(CronTest, CleanupLogsAStopThatFails) {
  WorkerPool pool(1, 4);
  // With a grace of zero the cleanup gives up at once on the job still held at the gate, which
  // produces the logged error.
  auto [cron, cleanup] = NewCustomCron(
      [&](std::function<void()> job) { return pool.Submit(std::move(job)); }, seconds(0), clock_);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> started = false;
  ASSERT_TRUE(cron->AddFuncExt("* * * * * *",
                               [&, gate] {
                                 started = true;
                                 gate.wait();
                               })
                  .ok());
  Tick(seconds(1));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  {
    LogLevelGuard level(logger::Level::kError);
    logger::CapturedOutput out;
    cleanup();
    std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u) << out.Text();
    EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("cron stop error: 1 cron runs still going after 0 ms"),
              std::string::npos)
        << lines[0];
  }
  // The gate opens before the pool stops, so the held job can finish. Stop can be called again
  // after a failure, and with no run left even a zero grace succeeds.
  release.set_value();
  pool.Stop();
  EXPECT_TRUE(cron->Stop(seconds(0)).ok());
}

}  // namespace
}  // namespace service::cron
