// Side-by-side sibling calls of a page: every task runs once, never more than
// the page's limit at a time, on whatever executor the business object has.

#include "internal/bll/fan_out.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace internal::bll {
namespace {

TEST(FanOutTest, RunsEveryTaskOnceWithinTheLimit) {
  enum class Kind { kNone, kFreePool, kNoFreeWorker };
  struct Case {
    const char* name;
    Kind kind;
    bool in_order;  // the caller runs every task, one after another
  };
  const Case cases[] = {
      {"no executor", Kind::kNone, true},
      {"free pool", Kind::kFreePool, false},
      {"pool without a free worker", Kind::kNoFreeWorker, true},
  };
  for (const auto& c : cases) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{20}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(count) + " tasks");
      std::shared_ptr<service::WorkerPool> pool;
      std::promise<void> release;
      if (c.kind == Kind::kFreePool) pool = std::make_shared<service::WorkerPool>(4, 64);
      if (c.kind == Kind::kNoFreeWorker) {
        // Its only worker waits for the test and may have no stand-in.
        pool = std::make_shared<service::WorkerPool>(1, 64, std::chrono::seconds(30), 0);
        std::promise<void> running;
        auto gate = release.get_future().share();
        ASSERT_TRUE(pool->Submit([&running, gate] {
          running.set_value();
          gate.wait();
        }));
        running.get_future().wait();
      }
      const auto executor =
          c.kind == Kind::kNone ? nullptr : std::make_shared<service::Executor>(pool);

      std::vector<std::atomic<int>> runs(count);
      std::vector<size_t> order;
      std::atomic<int> now{0}, most{0};
      std::atomic<bool> off_caller{false};
      const auto caller = std::this_thread::get_id();
      FanOut(executor.get(), count, [&](size_t i) {
        const int in = ++now;
        int seen = most.load();
        while (in > seen && !most.compare_exchange_weak(seen, in)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::this_thread::get_id() == caller) {
          order.push_back(i);
        } else {
          off_caller = true;
        }
        ++runs[i];
        --now;
      });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
      EXPECT_LE(most.load(), static_cast<int>(kPageFanOut));
      if (c.in_order) {
        EXPECT_FALSE(off_caller.load());
        ASSERT_EQ(order.size(), count);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(order[i], i);
      }
      if (c.kind == Kind::kNoFreeWorker) {
        release.set_value();
        pool->Stop();  // the queued helpers find nothing left
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
      }
    }
  }
}

}  // namespace
}  // namespace internal::bll
