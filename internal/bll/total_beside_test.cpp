// A listing's total counted beside its page: the page is read without the
// count, the count sees the filter without the page, and its failure is the
// listing's. On a pool the count runs on a worker; with no executor it runs
// on the caller, only when the total is asked for.

#include "internal/bll/total_beside.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace internal::bll {
namespace {

using service::database::QueryOption;

bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

TEST(TotalBesideTest, CountsTheFilterBesideAPageReadWithoutIt) {
  struct Case {
    const char* name;
    bool with_count;
    bool without_body;
    service::Result<int64_t> counted;
    bool counter_runs;
    int64_t want = 0;  // when ok
    bool fails = false;
  };
  const Case cases[] = {
      {"no total asked", false, false, int64_t{41}, false, 7},
      {"total asked", true, false, int64_t{41}, true, 41},
      {"count only: the read itself counts", true, true, int64_t{41}, false, 7},
      {"the count fails", true, false, service::InternalError("count failed"), true, 0, true},
  };
  auto pool = std::make_shared<service::WorkerPool>(2, 16);
  const service::Executor executor(pool);
  for (const bool pooled : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pooled ? ", on the pool" : ", no executor"));
      QueryOption q;
      q.with_count = c.with_count;
      q.without_body = c.without_body;
      q.filter = {{"event", "alarm"}};
      q.limit = 10;
      std::atomic<bool> ran{false};
      std::mutex mu;  // guards what the count saw
      QueryOption seen;
      std::thread::id counted_on;
      {
        TotalBeside total(
            q,
            [&](QueryOption counting) -> service::Result<int64_t> {
              std::lock_guard lock(mu);
              seen = std::move(counting);
              counted_on = std::this_thread::get_id();
              ran = true;
              return c.counted;
            },
            pooled ? &executor : nullptr);
        // What the page is read with.
        EXPECT_EQ(q.with_count, c.with_count && !c.counter_runs);
        EXPECT_EQ(q.without_body, c.without_body);
        if (c.counter_runs && pooled) {
          // Counted while the caller goes on, before the total is asked for.
          ASSERT_TRUE(Eventually([&] { return ran.load(); }));
        } else {
          EXPECT_FALSE(ran.load()) << "nothing counted before the total is asked for";
        }
        auto n = total.Get(7);
        EXPECT_EQ(ran.load(), c.counter_runs);
        if (c.fails) {
          ASSERT_FALSE(n.ok());
          EXPECT_EQ(n.error().Error(), "count failed");
        } else {
          ASSERT_TRUE(n.ok()) << n.error().Error();
          EXPECT_EQ(*n, c.want);
        }
      }
      if (c.counter_runs) {
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.without_body) << "the count reads no page";
        EXPECT_EQ(seen.filter, q.filter);
        if (pooled) {
          EXPECT_NE(counted_on, std::this_thread::get_id()) << "counted beside, not before";
        } else {
          EXPECT_EQ(counted_on, std::this_thread::get_id());
        }
      }
    }
  }
}

}  // namespace
}  // namespace internal::bll
