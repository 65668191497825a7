/*
 * Exercises the session registry, the reply slots and the error queue through their public
 * methods. Registry tests register endpoints under chosen metadata and check which session they
 * share, what lookups return and what removal does to waiting requests. Table tests deliver
 * replies, cancel contexts or close tables, in some cases from a second thread, and check the
 * outcome of Wait. The waits are limited, so a missing wake-up shows as a wrong outcome or a slow
 * run instead of a hang.
 */
#include "internal/model/registry.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace internal::model {
namespace {

using namespace std::chrono_literals;

// Accepts each request and keeps nothing of it; the tests tell instances apart by their address.
class RecordingEndpoint : public StreamEndpoint {
 public:
  service::Status Send(OutboundRequest) override { return service::Ok(); }
};

MetaData Meta(std::string project, std::string driver, std::string service_id,
              std::string name = "n") {
  // MetaData declares DriverName before ServiceId, so the name goes third here although it is the
  // last parameter.
  return {std::move(project), std::move(driver), std::move(name), std::move(service_id)};
}

// Both streams use the key "s1", so the second call finds the session of the first and only adds
// its endpoint. The metadata of the second call, with its different project and driver, is not
// stored.
TEST(RegistryTest, StreamsOfOneKeyShareOneSessionKeepingFirstMeta) {
  DriverService reg;
  auto a = reg.AddRunStreamServer(Meta("p", "modbus", "s1", "first"),
                                  std::make_shared<RecordingEndpoint>());
  auto b = reg.AddDebugStreamServer(Meta("other", "opc", "s1", "second"),
                                    std::make_shared<RecordingEndpoint>());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(b->Meta.DriverName, "first");
  EXPECT_EQ(b->Meta.ProjectId, "p");
  EXPECT_TRUE(b->Stream(StreamKind::kRun));
  EXPECT_TRUE(b->Stream(StreamKind::kDebug));
  EXPECT_FALSE(b->Stream(StreamKind::kWriteTag));
  EXPECT_EQ(reg.Size(), 1u);
}

TEST(RegistryTest, ConcurrentOpensOfOneKeyEndInOneSession) {
  DriverService reg;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Service>> got(kStreamKinds);
  for (int k = 0; k < kStreamKinds; ++k) {
    // `k` is captured by value because the loop goes on changing it. Each thread writes its own
    // element of a vector sized beforehand, so the writes need no lock.
    threads.emplace_back([&, k] {
      got[k] = reg.AddStreamServer(static_cast<StreamKind>(k), Meta("p", "d", "s"),
                                   std::make_shared<RecordingEndpoint>());
    });
  }
  // The results may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  for (int k = 0; k < kStreamKinds; ++k) {
    EXPECT_EQ(got[k].get(), got[0].get());
    EXPECT_TRUE(got[0]->Stream(static_cast<StreamKind>(k)));
  }
  EXPECT_EQ(reg.Size(), 1u);
}

TEST(RegistryTest, ReopenedStreamReplacesEndpoint) {
  DriverService reg;
  auto first = std::make_shared<RecordingEndpoint>();
  auto second = std::make_shared<RecordingEndpoint>();
  reg.AddRunStreamServer(Meta("p", "d", "s"), first);
  // The second registration under the same key and kind overwrites the stored pointer and leaves
  // the session itself in place.
  auto session = reg.AddRunStreamServer(Meta("p", "d", "s"), second);
  EXPECT_EQ(session->Stream(StreamKind::kRun).get(), second.get());
}

TEST(RegistryTest, LookupsFailWithNotFoundAfterDelete) {
  DriverService reg;
  reg.AddRunStreamServer(Meta("p", "d", "s"), std::make_shared<RecordingEndpoint>());
  ASSERT_TRUE(reg.GetServiceById("s").ok());
  ASSERT_TRUE(reg.GetService("p", "d").ok());
  reg.DeleteService("s");
  reg.DeleteService("s");  // nothing stored: no effect
  for (auto result : {reg.GetServiceById("s"), reg.GetService("p", "d")}) {
    ASSERT_FALSE(result.ok());
    // The code and text are written out instead of taken from the header constants, so a changed
    // constant fails here.
    EXPECT_EQ(result.error().Code, 130010012);
    EXPECT_EQ(result.error().StatusCode, 400);
    EXPECT_EQ(result.error().Message, "未找到运行的驱动服务");
  }
  EXPECT_FALSE(reg.GetService("p", "other").ok());
}

TEST(RegistryTest, OnlyTheCurrentStreamOfItsKindRemovesTheSession) {
  DriverService reg;
  auto old_run = std::make_shared<RecordingEndpoint>();
  auto new_run = std::make_shared<RecordingEndpoint>();
  auto debug = std::make_shared<RecordingEndpoint>();
  reg.AddRunStreamServer(Meta("p", "d", "s"), old_run);
  reg.AddDebugStreamServer(Meta("p", "d", "s"), debug);
  auto session = reg.AddRunStreamServer(Meta("p", "d", "s"), new_run);
  // A request left pending here shows later whether a refused removal has touched the tables.
  auto slot = session->Table(StreamKind::kRun).Add("r1");

  // Replaced, of another kind, or under another key: the session stays.
  EXPECT_FALSE(reg.DeleteServiceOf("s", StreamKind::kRun, old_run.get()));
  // The debug endpoint is current, but only as kDebug; the session has no schema stream, so a null
  // pointer is compared with it.
  EXPECT_FALSE(reg.DeleteServiceOf("s", StreamKind::kSchema, debug.get()));
  EXPECT_FALSE(reg.DeleteServiceOf("other", StreamKind::kDebug, debug.get()));
  ASSERT_TRUE(reg.GetServiceById("s").ok());
  // Put succeeds only on a slot that is not closed, so this also proves that the three refused
  // removals closed nothing.
  EXPECT_TRUE(slot->Put({"r1", "kept"}));

  // Any current stream removes the whole session and closes its tables.
  EXPECT_TRUE(reg.DeleteServiceOf("s", StreamKind::kDebug, debug.get()));
  EXPECT_FALSE(reg.GetServiceById("s").ok());
  // new_run was the current run stream, but its session has already gone with the debug stream, so
  // there is nothing left to remove.
  EXPECT_FALSE(reg.DeleteServiceOf("s", StreamKind::kRun, new_run.get()));
  // The test still holds the removed session. Its tables stay closed, so a new slot comes back
  // closed and the wait ends without using its 5 s.
  auto late = session->Table(StreamKind::kRun).Add("r2");
  Reply reply;
  EXPECT_EQ(late->Wait(service::Context::Background(), 5s, &reply), ReplySlot::Outcome::kClosed);
}

TEST(RegistryTest, DriversListsEverySessionOfTheProject) {
  DriverService reg;
  reg.AddRunStreamServer(Meta("p", "modbus", "s1", "a"), std::make_shared<RecordingEndpoint>());
  reg.AddRunStreamServer(Meta("p", "modbus", "s2", "b"), std::make_shared<RecordingEndpoint>());
  reg.AddRunStreamServer(Meta("q", "opc", "s3", "c"), std::make_shared<RecordingEndpoint>());
  auto list = reg.Drivers("p");
  // The list has one entry per session, so a driver type that runs twice in a project appears
  // twice.
  ASSERT_EQ(list.size(), 2u);
  for (const auto& d : list) EXPECT_EQ(d.id, "modbus");
  EXPECT_TRUE(reg.Drivers("empty").empty());
  auto snapshot = reg.ServiceMap();
  EXPECT_EQ(snapshot.size(), 3u);
  EXPECT_TRUE(snapshot.count("s3"));
}

TEST(RequestTableTest, RepliesInReverseOrderReachTheirOwnWaiters) {
  RequestTable table;
  auto a = table.Add("a");
  auto b = table.Add("b");
  // Both replies arrive before anyone waits; each slot keeps its own until Wait collects it.
  EXPECT_TRUE(table.Result({"b", "for b"}));
  EXPECT_TRUE(table.Result({"a", "for a"}));
  Reply got;
  ASSERT_EQ(a->Wait(service::Context::Background(), 1s, &got), ReplySlot::Outcome::kReply);
  EXPECT_EQ(got.body, "for a");
  ASSERT_EQ(b->Wait(service::Context::Background(), 1s, &got), ReplySlot::Outcome::kReply);
  EXPECT_EQ(got.body, "for b");
}

TEST(RequestTableTest, SecondReplyAndUnknownIdsAreDroppedWithoutBlocking) {
  RequestTable table;
  auto slot = table.Add("r");
  EXPECT_TRUE(table.Result({"r", "first"}));
  // Dropped because the first reply still fills the slot. The third one below is dropped for
  // another reason, the mark left when the reply was taken.
  EXPECT_FALSE(table.Result({"r", "second"}));
  EXPECT_FALSE(table.Result({"unknown", "x"}));
  Reply got;
  ASSERT_EQ(slot->Wait(service::Context::Background(), 1s, &got), ReplySlot::Outcome::kReply);
  EXPECT_EQ(got.body, "first");
  // Once taken, a late duplicate is still dropped.
  EXPECT_FALSE(table.Result({"r", "third"}));
  table.Delete("r");
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_FALSE(table.Result({"r", "after delete"}));
}

TEST(RequestTableTest, WaitEndsForEachReason) {
  struct Case {
    const char* name;
    std::function<service::Context()> ctx;
    std::function<void(RequestTable&)> act;  // runs 50 ms into the wait
    std::chrono::milliseconds limit;
    ReplySlot::Outcome want;
  };
  // The two timeout cases are mirror images: a context deadline of 100 ms must win over a limit of
  // 5 s, and without a deadline the limit of 100 ms must apply.
  const std::vector<Case> cases = {
      {"reply", [] { return service::Context::Background(); },
       [](RequestTable& t) {
         t.Result({"r", "x"});
       },
       5s, ReplySlot::Outcome::kReply},
      {"cancel", [] { return service::Context::Background().WithCancel(); }, nullptr, 5s,
       ReplySlot::Outcome::kCancelled},
      {"deadline", [] { return service::Context::Background().WithTimeout(100ms); }, nullptr, 5s,
       ReplySlot::Outcome::kTimedOut},
      {"default limit", [] { return service::Context::Background(); }, nullptr, 100ms,
       ReplySlot::Outcome::kTimedOut},
      {"session closed", [] { return service::Context::Background(); },
       [](RequestTable& t) { t.Close(); }, 5s, ReplySlot::Outcome::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestTable table;
    auto slot = table.Add("r");
    auto ctx = c.ctx();
    std::thread actor([&] {
      std::this_thread::sleep_for(50ms);
      if (c.act) c.act(table);
      // Cancelling needs the context, which `act` is not given, so this case is picked out by its
      // name.
      if (std::string(c.name) == "cancel") ctx.Cancel();
    });
    const auto start = service::Clock::now();
    Reply got;
    EXPECT_EQ(slot->Wait(ctx, c.limit, &got), c.want);
    // The slowest expected end is at about 100 ms. A wait that used the 5 s limit instead of the
    // context deadline would also report kTimedOut, and only the elapsed time would give it away.
    EXPECT_LT(service::Clock::now() - start, 2s);
    // The thread uses the table and context of this round, so it must end before they go out of
    // scope.
    actor.join();
  }
}

TEST(RequestTableTest, RacingDeliveriesNeverLoseAWakeUp) {
  // Each reply is delivered from another thread as its waiter starts to
  // wait, so deliveries land before, during and after the waiter sleeps. A
  // lost wake-up would end a wait by its limit instead of the reply.
  RequestTable table;
  constexpr int kRounds = 2000;
  // Counts the slots added so far; the deliverer sends reply i only once the count exceeds i.
  std::atomic<int> added{0};
  std::thread deliverer([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (added.load() <= i) std::this_thread::yield();
      table.Result({std::to_string(i), "x"});
    }
  });
  const auto start = service::Clock::now();
  int replies = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto slot = table.Add(std::to_string(i));
    // Published after Add, because a reply sent earlier would find no slot, be dropped and leave
    // this round waiting for its full limit.
    added.store(i + 1);
    Reply got;
    if (slot->Wait(service::Context::Background(), 5s, &got) == ReplySlot::Outcome::kReply) {
      ++replies;
    }
    table.Delete(std::to_string(i));
  }
  deliverer.join();
  EXPECT_EQ(replies, kRounds);
  // The bound is shorter than one 5 s limit, so a single lost wake-up is enough to fail.
  EXPECT_LT(service::Clock::now() - start, 4s);
}

TEST(RequestTableTest, ClosedTableClosesSlotsAddedLater) {
  RequestTable table;
  table.Close();
  auto slot = table.Add("late");
  Reply got;
  EXPECT_EQ(slot->Wait(service::Context::Background(), 5s, &got), ReplySlot::Outcome::kClosed);
}

TEST(RequestTableTest, ReplyAlreadyPresentWinsOverCancelledContext) {
  RequestTable table;
  auto slot = table.Add("r");
  table.Result({"r", "x"});
  auto ctx = service::Context::Background().WithCancel();
  // Reply and cancellation are both in place before Wait starts, so its first pass decides, and
  // that pass looks for the reply first.
  ctx.Cancel();
  Reply got;
  EXPECT_EQ(slot->Wait(ctx, 1s, &got), ReplySlot::Outcome::kReply);
}

TEST(RegistryTest, DeleteServiceWakesWaitersOfEveryTable) {
  DriverService reg;
  auto session = reg.AddRunStreamServer(Meta("p", "d", "s"), std::make_shared<RecordingEndpoint>());
  auto run = session->Table(StreamKind::kRun).Add("a");
  auto start = session->Table(StreamKind::kStart).Add("b");
  std::thread remover([&] {
    // The pause lets the first wait fall asleep before the removal. Should it start late, it finds
    // the slot already closed and the outcome is the same.
    std::this_thread::sleep_for(50ms);
    reg.DeleteService("s");
  });
  Reply got;
  EXPECT_EQ(run->Wait(service::Context::Background(), 5s, &got), ReplySlot::Outcome::kClosed);
  // The waits run one after the other, so this slot is usually closed before its wait begins; what
  // counts is that its table was closed too.
  EXPECT_EQ(start->Wait(service::Context::Background(), 5s, &got), ReplySlot::Outcome::kClosed);
  remover.join();
}

TEST(DriverErrorTest, GetHandsOutEachErrorOnceInOrder) {
  DriverError errors;
  EXPECT_TRUE(errors.Get("none").empty());
  errors.Set("s", {ErrorCode::kStart, "one"});
  errors.Set("s", {ErrorCode::kStart, "two"});
  errors.Set("t", {ErrorCode::kStart, "other"});
  auto got = errors.Get("s");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "one");
  EXPECT_EQ(got[1].message, "two");
  // The first Get emptied the list of "s" but left that of "t" alone.
  EXPECT_TRUE(errors.Get("s").empty());
  EXPECT_EQ(errors.Get("t").size(), 1u);
}

TEST(MetaDataTest, PrintsFieldNamesBesideValues) {
  EXPECT_EQ(service::Sprintf("%+v", MetaData{"p", "d", "n", "s"}),
            "{ProjectId:p DriverId:d DriverName:n ServiceId:s}");
}

}  // namespace
}  // namespace internal::model
