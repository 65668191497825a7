/*
 * Checks how derived contexts end: by the earlier deadline, by their own cancel or by that of a
 * parent or linked context. Cancel runs callbacks on the calling thread, so results can be read
 * right after it, and one test uses a second thread to wake a blocked wait.
 */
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
  // A deadline one second in the past is earlier than the one held, so it replaces it and the
  // context is expired at once.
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
  // The thread's copy of the context shares the cancellation state, so its cancel ends the wait
  // long before the 30 s limit.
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
  // Detaching happens before the cancel, so the checks also show that a later cancel does not
  // reach the copy.
  Context d = c.Detached();
  c.Cancel();
  EXPECT_FALSE(d.Done());
  EXPECT_FALSE(d.Deadline().has_value());
  EXPECT_EQ(d.Values().project_id, "p1");
}

TEST(ContextTest, LinkedEndsWithEitherSide) {
  // Either side's cancellation ends the linked context and neither side is
  // touched by the other's or the link's.
  for (bool cancel_own : {true, false}) {
    Context own = Context().WithCancel();
    own.Values().trace_id = "t1";
    Context lifetime = Context().WithCancel();
    Context linked = own.Linked(lifetime);
    EXPECT_FALSE(linked.Done());
    EXPECT_EQ(linked.Values().trace_id, "t1");
    (cancel_own ? own : lifetime).Cancel();
    EXPECT_TRUE(linked.Cancelled()) << cancel_own;
    EXPECT_FALSE((cancel_own ? lifetime : own).Cancelled()) << cancel_own;
  }
  // Already cancelled, and the earlier deadline of the two.
  Context stopped = Context().WithCancel();
  stopped.Cancel();
  // The left context has no cancellation of its own; linking gives it one and cancels it at once.
  EXPECT_TRUE(Context().Linked(stopped).Cancelled());
  auto soon = Clock::now() + std::chrono::seconds(5);
  Context linked =
      Context().WithTimeout(std::chrono::hours(1)).Linked(Context().WithDeadline(soon));
  EXPECT_EQ(*linked.Deadline(), soon);
}

}  // namespace
}  // namespace service
