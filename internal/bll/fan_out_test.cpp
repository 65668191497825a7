// Side-by-side sibling calls of a page: every task runs once, never more than
// the limit at a time.

#include "internal/bll/fan_out.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace internal::bll {
namespace {

TEST(FanOutTest, RunsEveryTaskOnceWithinTheLimit) {
  struct Case {
    size_t count;
    size_t limit;
  };
  for (const Case c : {Case{0, 8}, Case{1, 8}, Case{20, 3}, Case{5, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " tasks, limit " + std::to_string(c.limit));
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<int> now{0}, most{0};
    FanOut(c.count, c.limit, [&](size_t i) {
      const int in = ++now;
      int seen = most.load();
      while (in > seen && !most.compare_exchange_weak(seen, in)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++runs[i];
      --now;
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(most.load(), static_cast<int>(std::max<size_t>(c.limit, 1)));
  }
}

}  // namespace
}  // namespace internal::bll
