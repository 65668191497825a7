#include "service/workpool/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace service {
namespace {

// Keeps the pool's only worker busy until `gate` opens; false when the task
// was refused.
bool Occupy(WorkerPool& pool, std::shared_future<void> gate) {
  auto running = std::make_shared<std::promise<void>>();
  auto started = running->get_future();
  if (!pool.Submit([running, gate] {
        running->set_value();
        gate.wait();
      })) {
    return false;
  }
  started.wait();
  return true;
}

TEST(WorkerPoolTest, RunsTasksConcurrently) {
  WorkerPool pool(4, 100);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([&, gate] {
      ++started;
      gate.wait();
    }));
  }
  while (started < 4) std::this_thread::yield();
  EXPECT_EQ(pool.Busy(), 4u);
  release.set_value();
  pool.Stop();
  EXPECT_EQ(pool.Busy(), 0u);
}

TEST(WorkerPoolTest, RefusesWhenFullOrStopped) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  ASSERT_TRUE(Occupy(pool, release.get_future().share()));
  std::atomic<int> ran = 0;
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));   // waits in the queue
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));  // queue full
  release.set_value();
  pool.Stop();
  EXPECT_EQ(ran, 1);  // the queued task still ran before the stop finished
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(WorkerPoolTest, SubmitWaitWaitsForRoomUntilTheDeadline) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  ASSERT_TRUE(Occupy(pool, release.get_future().share()));
  std::atomic<int> ran = 0;
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));  // the queue is now full

  // Nobody makes room: the deadline ends the wait and the task is not queued.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.SubmitWait([&] { ran += 100; },
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // Room made while waiting: queued, and run.
  auto waiting = std::async(std::launch::async, [&] {
    return pool.SubmitWait([&] { ++ran; },
                           std::chrono::steady_clock::now() + std::chrono::seconds(10));
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(waiting.get());
  pool.Stop();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(pool.SubmitWait([] {}, std::nullopt));  // stopped
}

TEST(WorkerPoolTest, StopEndsAWaitForRoom) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  ASSERT_TRUE(Occupy(pool, release.get_future().share()));
  ASSERT_TRUE(pool.Submit([] {}));
  auto waiting =
      std::async(std::launch::async, [&] { return pool.SubmitWait([] {}, std::nullopt); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto stopping = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_FALSE(waiting.get());
  release.set_value();
  stopping.get();
}

bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Tasks that wait on something slow must not take the workers that reads and
// heartbeats need: each waiting task gets a stand-in, and the stand-ins end
// once they have been idle for the linger time.
TEST(WorkerPoolTest, BlockingTasksGetStandInsThatEndWhenIdle) {
  WorkerPool pool(2, 100, std::chrono::milliseconds(50));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&, gate] {
      BlockingScope blocking;
      BlockingScope nested;  // counts once
      ++waiting;
      gate.wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return waiting == 10; }));
  EXPECT_EQ(pool.Blocked(), 10u);
  EXPECT_EQ(pool.Threads(), 12u);

  // Two workers are still free for other work.
  std::promise<void> ran[2];
  std::atomic<int> quick = 0;
  for (auto& r : ran) {
    ASSERT_TRUE(pool.Submit([&quick, &r] {
      ++quick;
      r.set_value();
    }));
  }
  for (auto& r : ran) {
    EXPECT_EQ(r.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(quick, 2);

  release.set_value();
  ASSERT_TRUE(Eventually([&] { return pool.Blocked() == 0 && pool.Threads() == 2u; }))
      << pool.Threads();
  // The pool still works after shrinking.
  std::promise<void> after;
  ASSERT_TRUE(pool.Submit([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPoolTest, BlockingScopeOutsideThePoolDoesNothing) {
  WorkerPool pool(1, 4, std::chrono::milliseconds(50));
  {
    BlockingScope blocking;
    EXPECT_EQ(pool.Blocked(), 0u);
    EXPECT_EQ(pool.Threads(), 1u);
  }
}

}  // namespace
}  // namespace service
