#include "service/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace service {
namespace {

TEST(ContextTest, EarlierDeadlineWins) {
  auto now = Clock::now();
  Context c = Context().WithDeadline(now + std::chrono::seconds(10));
  c = c.WithDeadline(now + std::chrono::seconds(20));
  EXPECT_EQ(*c.Deadline(), now + std::chrono::seconds(10));
  c = c.WithDeadline(now - std::chrono::seconds(1));
  EXPECT_TRUE(c.Expired());
  EXPECT_TRUE(c.Done());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  std::atomic<int> calls = 0;
  grandchild.CancelSource()->Subscribe([&] { ++calls; });

  child.Cancel();
  EXPECT_FALSE(root.Cancelled());
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_EQ(calls, 1);

  Context other = root.WithCancel();
  root.Cancel();
  EXPECT_TRUE(other.Cancelled());
}

TEST(ContextTest, WaitWakesOnCancel) {
  Context c = Context().WithCancel();
  std::thread t([c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Cancel();
  });
  EXPECT_TRUE(c.CancelSource()->WaitUntil(Clock::now() + std::chrono::seconds(30)));
  t.join();
}

TEST(ContextTest, DetachedKeepsValuesOnly) {
  Context c = Context().WithCancel().WithTimeout(std::chrono::seconds(1));
  c.Values().project_id = "p1";
  Context d = c.Detached();
  c.Cancel();
  EXPECT_FALSE(d.Done());
  EXPECT_FALSE(d.Deadline().has_value());
  EXPECT_EQ(d.Values().project_id, "p1");
}

}  // namespace
}  // namespace service
