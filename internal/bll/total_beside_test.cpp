// A listing's total counted beside its page: the page is read without the
// count, the count sees the filter without the page, and its failure is the
// listing's.

#include "internal/bll/total_beside.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace internal::bll {
namespace {

using service::database::QueryOption;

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOption q;
    q.with_count = c.with_count;
    q.without_body = c.without_body;
    q.filter = {{"event", "alarm"}};
    q.limit = 10;
    std::atomic<bool> ran{false};
    QueryOption seen;
    std::thread::id counted_on;
    {
      TotalBeside total(q, [&](QueryOption counting) -> service::Result<int64_t> {
        seen = std::move(counting);
        counted_on = std::this_thread::get_id();
        ran = true;
        return c.counted;
      });
      // What the page is read with.
      EXPECT_EQ(q.with_count, c.with_count && !c.counter_runs);
      EXPECT_EQ(q.without_body, c.without_body);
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
      EXPECT_TRUE(seen.without_body) << "the count reads no page";
      EXPECT_EQ(seen.filter, q.filter);
      EXPECT_NE(counted_on, std::this_thread::get_id()) << "counted beside, not before";
    }
  }
}

}  // namespace
}  // namespace internal::bll
