#include "service/workpool/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace service {
namespace {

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
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> running;
  ASSERT_TRUE(pool.Submit([&, gate] {
    running.set_value();
    gate.wait();
  }));
  running.get_future().wait();
  std::atomic<int> ran = 0;
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));   // waits in the queue
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));  // queue full
  release.set_value();
  pool.Stop();
  EXPECT_EQ(ran, 1);  // the queued task still ran before the stop finished
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace service
