// Fan-out on the worker pool: every index runs once within the limit, the
// caller keeps working when the pool cannot, blocked tasks get stand-ins only
// up to the pool's bound, and a task started beside the caller runs exactly
// once, wherever it ends up.

#include "service/workpool/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace service {
namespace {

// Guards against a hang, not a speed check.
constexpr auto kHang = std::chrono::seconds(10);

bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Counts tasks running at once and the most seen.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    const int in = ++now;
    int seen = most.load();
    while (in > seen && !most.compare_exchange_weak(seen, in)) {
    }
  }
  void Leave() { --now; }
};

// Keeps the pool's only worker busy until `gate` opens.
void Occupy(WorkerPool& pool, std::shared_future<void> gate) {
  std::promise<void> running;
  auto started = running.get_future();
  ASSERT_TRUE(pool.Submit([&running, gate] {
    running.set_value();
    gate.wait();
  }));
  started.wait();
}

TEST(ExecutorTest, ForEachRunsEveryIndexOnceWithinTheLimit) {
  struct Case {
    size_t count;
    size_t limit;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {5, 1}, {20, 3}, {8, 0}, {3, 16}, {64, 8}};
  auto pool = std::make_shared<WorkerPool>(4, 64);
  for (const bool pooled : {true, false}) {
    const Executor executor(pooled ? pool : nullptr);
    for (const Case c : cases) {
      SCOPED_TRACE(std::string(pooled ? "pool, " : "no pool, ") + std::to_string(c.count) +
                   " tasks, limit " + std::to_string(c.limit));
      std::vector<std::atomic<int>> runs(c.count);
      std::vector<size_t> order;  // without a pool: the caller's order
      Overlap overlap;
      executor.ForEach(c.count, c.limit, [&](size_t i) {
        overlap.Enter();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++runs[i];
        if (!pooled) order.push_back(i);
        overlap.Leave();
      });
      for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
      EXPECT_LE(overlap.most.load(), static_cast<int>(std::max<size_t>(c.limit, 1)));
      if (!pooled) {
        EXPECT_EQ(overlap.most.load(), c.count == 0 ? 0 : 1);
        for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
        EXPECT_EQ(order.size(), c.count);
      }
    }
  }
}

// With free workers the limit is reached: each task waits until all four
// run at once, which only side-by-side execution can satisfy.
TEST(ExecutorTest, ForEachRunsUpToTheLimitSideBySide) {
  auto pool = std::make_shared<WorkerPool>(3, 16);
  const Executor executor(pool);
  std::mutex mu;
  std::condition_variable cv;
  int in = 0;
  std::atomic<int> met = 0;
  executor.ForEach(4, 4, [&](size_t) {
    std::unique_lock lock(mu);
    ++in;
    cv.notify_all();
    if (cv.wait_for(lock, kHang, [&] { return in == 4; })) ++met;
  });
  EXPECT_EQ(met.load(), 4);
}

// A worker of a one-thread pool fans out: its helpers may never get a worker
// (no stand-ins allowed) or get stand-ins; either way the caller finishes.
TEST(ExecutorTest, ForEachFromThePoolsOnlyWorkerFinishes) {
  for (const size_t stand_ins : {size_t{0}, WorkerPool::kDefaultStandIns}) {
    SCOPED_TRACE("stand-ins " + std::to_string(stand_ins));
    auto pool = std::make_shared<WorkerPool>(1, 16, std::chrono::seconds(30), stand_ins);
    const Executor executor(pool);
    std::vector<std::atomic<int>> runs(10);
    std::promise<void> finished;
    ASSERT_TRUE(pool->Submit([&] {
      executor.ForEach(runs.size(), 4, [&](size_t i) { ++runs[i]; });
      finished.set_value();
    }));
    ASSERT_EQ(finished.get_future().wait_for(kHang), std::future_status::ready);
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    pool->Stop();
  }
}

// Blocked tasks take stand-ins until the pool's bound, then keep their
// workers: one core worker and two stand-ins run beside the caller, no more.
TEST(ExecutorTest, BlockedTasksGetStandInsUpToTheBound) {
  auto pool = std::make_shared<WorkerPool>(1, 64, std::chrono::seconds(30), 2);
  const Executor executor(pool);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::atomic<int>> runs(8);
  Overlap overlap;
  std::thread caller([&] {
    executor.ForEach(runs.size(), runs.size(), [&](size_t i) {
      overlap.Enter();
      gate.wait();
      ++runs[i];
      overlap.Leave();
    });
  });
  const bool bounded = Eventually([&] { return overlap.now == 4 && pool->StandInsRefused() == 1; });
  const int running = overlap.now;
  const uint64_t refused = pool->StandInsRefused();
  const size_t threads = pool->Threads();
  const size_t blocked = pool->Blocked();
  release.set_value();
  caller.join();
  ASSERT_TRUE(bounded) << running << " running, " << refused << " refused";
  EXPECT_EQ(threads, 3u);
  EXPECT_EQ(blocked, 3u);
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(overlap.most.load(), 4);
  EXPECT_EQ(pool->Threads(), 3u);
  pool->Stop();
}

// No worker takes the task: it runs on the caller at Get, once, and the
// queued job that finds it taken later does nothing.
TEST(ExecutorTest, BesideWithoutAFreeWorkerRunsOnTheCaller) {
  struct Case {
    const char* name;
    bool queue_full;
    bool pooled;
  };
  const Case cases[] = {
      {"worker busy, job queued", false, true},
      {"queue full", true, true},
      {"no pool", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<WorkerPool>(1, 1);
    std::promise<void> release;
    Occupy(*pool, release.get_future().share());
    if (c.queue_full) {
      ASSERT_TRUE(pool->Submit([] {}));
    }
    const Executor executor(c.pooled ? pool : nullptr);
    std::atomic<int> ran = 0;
    std::thread::id ran_on;
    auto beside = executor.Start<int>([&] {
      ++ran;
      ran_on = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(beside.Get(), 42);
    EXPECT_FALSE(beside.Valid());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    release.set_value();
    pool->Stop();  // runs the queued job, if any
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(ExecutorTest, BesideRunsOnAWorkerWhileTheCallerWorks) {
  auto pool = std::make_shared<WorkerPool>(2, 4);
  const Executor executor(pool);
  std::promise<void> started, release;
  auto gate = release.get_future().share();
  std::thread::id ran_on;
  auto beside = executor.Start<std::string>([&] {
    ran_on = std::this_thread::get_id();
    started.set_value();
    gate.wait();
    return std::string("counted");
  });
  ASSERT_EQ(started.get_future().wait_for(kHang), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(beside.Get(), "counted");
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Dropped unread: a task no worker took never runs; one running on a worker
// is waited for, since it may use what its caller owns.
TEST(ExecutorTest, BesideDroppedUnreadRunsNeverOrToTheEnd) {
  {
    auto pool = std::make_shared<WorkerPool>(1, 4);
    std::promise<void> release;
    Occupy(*pool, release.get_future().share());
    const Executor executor(pool);
    std::atomic<int> ran = 0;
    {
      auto beside = executor.Start<int>([&] { return ++ran; });
    }
    release.set_value();
    pool->Stop();
    EXPECT_EQ(ran.load(), 0);
  }
  {
    auto pool = std::make_shared<WorkerPool>(1, 4);
    const Executor executor(pool);
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    std::atomic<bool> finished = false;
    std::thread opener;
    {
      auto beside = executor.Start<int>([&] {
        started.set_value();
        gate.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished = true;
        return 1;
      });
      ASSERT_EQ(started.get_future().wait_for(kHang), std::future_status::ready);
      opener = std::thread([&] { release.set_value(); });
    }
    EXPECT_TRUE(finished.load());
    opener.join();
  }
}

}  // namespace
}  // namespace service
