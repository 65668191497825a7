// Driver events on every database: what drivers report is stored with its
// table, forwarded to the flow trigger in the background, and listed or
// read with tables and records from the platform simulator.

#include "internal/bll/driver_event.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/bll/records_fixture.h"
#include "internal/entity/decode.h"
#include "internal/flow/flows.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/metrics/samples.h"

namespace internal::bll {
namespace {

using entity::DriverEventSchema;
using nlohmann::json;
using namespace std::chrono_literals;

// The simulator's method names, used both to count calls and to make one lookup fail. A failing
// table get must surface as kCodeEventReadTable, a failing record get or by-table query as
// kCodeEventReadRecord.
constexpr char kTableGet[] = "/core.TableSchemaService/Get";
constexpr char kDataGet[] = "/core.TableDataService/Get";
constexpr char kDataByTable[] = "/core.TableDataService/QueryByTableId";

// Records every trigger; holds each until released, to show the driver's
// answer does not wait for it.
class HeldTrigger : public EventFlowTrigger {
 public:
  // Runs on a pool thread and blocks there until Release. A call is recorded only after the gate
  // opens, so Count() at 0 means that no trigger has got past the gate, not that none has started.
  service::Status TriggerDriverEvent(const service::Context& ctx, const std::string& project,
                                     const json& event) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    calls.push_back({project, event});
    // Sticky: one trigger whose context has a deadline or is already done turns this false for the
    // rest of the test, whatever later triggers see.
    deadline_free = deadline_free && !ctx.Deadline().has_value() && !ctx.Done();
    // The same condition variable serves held triggers and WaitCalls, so all waiters are woken;
    // waking just one could pick a thread whose condition still does not hold.
    cv_.notify_all();
    if (fail) return service::InternalError("flow engine down");
    return service::Ok();
  }
  // The gate opens once and is never closed again, so triggers that start later pass straight
  // through.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // True as soon as at least `n` triggers are recorded, false after five seconds. A recorded call
  // may still be returning its status to the pool, so wait for the pool itself before checking
  // what happens after the trigger.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return calls.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls.size();
  }
  // Reads `quiet_project` without the lock, so a test may change that name only while no other
  // thread can be asking.
  bool NoFlowListens(const std::string& project) const override { return project == quiet_project; }

  // Written under the lock by pool threads. Tests read this and `deadline_free` directly, which is
  // sound only after WaitCalls has seen the last expected call or the pool has stopped.
  std::vector<std::pair<std::string, json>> calls;
  bool deadline_free = true;
  // Atomic because a test sets it without the lock while triggers may already be running. It is
  // read after the call is recorded, so a failing trigger still counts.
  std::atomic<bool> fail{false};
  std::string quiet_project;  // known to have no event flow

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Wires a DriverEvent to the fixture's database and platform simulator, with a held trigger in
// place of the flow engine. A test that does not care about the gate calls Release first; one that
// needs other limits or another pool builds its own DriverEvent.
class EventTest : public testing::RecordsFixture {
 protected:
  void SetUp() override {
    RecordsFixture::SetUp();
    // A fatal failure in the base SetUp ends only that function, so it has to be checked here
    // before anything is built on its members. TearDown tests its pointers for null because of
    // this early return.
    if (HasFatalFailure()) return;
    store_ = std::make_shared<store::DriverEvent>(client_);
    trigger_ = std::make_shared<HeldTrigger>();
    // Two threads and room for 64 waiting triggers, far more than the tests sharing this pool ever
    // report, so none of them waits for room.
    pool_ = std::make_shared<service::WorkerPool>(2, 64);
    events_ = std::make_shared<DriverEvent>(store_, platform_, trigger_, pool_);
  }
  void TearDown() override {
    // Release has to come before Stop: a worker still held inside the trigger could not finish,
    // and stopping the pool would wait for it.
    if (trigger_) trigger_->Release();
    if (pool_) pool_->Stop();
    RecordsFixture::TearDown();
  }

  // The one stored event of `event_id`.
  entity::DriverEvent StoredEvent(const std::string& event_id) {
    service::database::QueryOption q;
    // The stored field is `event`, although the reported document calls it `eventId`.
    q.filter = {{"event", event_id}};
    auto found = store_->Query(ctx_, project_, q);
    EXPECT_TRUE(found.ok()) << found.error().Error();
    // A count other than one is reported without ending the test, since a fatal assertion cannot
    // be used in a function that returns a value. The caller then goes on with an empty record.
    if (!found.ok() || found->second.size() != 1) {
      ADD_FAILURE() << "events of " << event_id << ": " << (found.ok() ? found->second.size() : 0);
      return {};
    }
    return found->second[0];
  }

  // Waits up to five seconds for exactly `n` queued triggers and exactly one busy worker, so it
  // suits the pools with a single thread.
  bool WaitForQueue(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (pool_->Queued() == n && pool_->Busy() == 1) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::shared_ptr<store::DriverEvent> store_;
  std::shared_ptr<HeldTrigger> trigger_;
  std::shared_ptr<service::WorkerPool> pool_;
  std::shared_ptr<DriverEvent> events_;
};

TEST_P(EventTest, ReportedEventsAreStoredWithTheirDataAndTime) {
  struct Case {
    const char* name;
    json doc;
    const char* data;       // stored text; nullptr: none
    const char* data_type;  // stored type
    json read_back;         // the form's data; null: absent
    const char* time = "";  // local time; "": the time of arrival
  } cases[] = {
      // 2024-03-01 02:00:00.750 UTC is 10:00:00 at +08:00; milliseconds are cut.
      {"object with milliseconds",
       {{"eventId", "e1"}, {"data", {{"level", 2}}}, {"time", 1709258400750}},
       R"({"level":2})",
       "object",
       {{"level", 2}},
       "2024-03-01T10:00:00+08:00"},
      {"number without time", {{"eventId", "e2"}, {"data", 3}}, "3.000000", "float64", 3.0},
      {"time 0", {{"eventId", "e3"}, {"data", "on"}, {"time", 0}}, "on", "string", "on"},
      {"array", {{"eventId", "e4"}, {"data", {1, "a"}}}, R"([1,"a"])", "array", {1, "a"}},
      {"boolean", {{"eventId", "e5"}, {"data", false}}, "false", "bool", false},
      {"no data", {{"eventId", "e6"}}, nullptr, nullptr, nullptr},
  };
  trigger_->Release();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave out what they share; table and record are filled in here, which is why the
    // loop takes them by non-const reference.
    c.doc["table"] = "t1";
    c.doc["id"] = "r1";
    // Times are kept to the second, so an event arriving at 10:00:00.900 reads back as 10:00:00,
    // earlier than a bound taken at 10:00:00.850. Moving the bound back one second keeps the
    // comparison true.
    const auto before = std::chrono::system_clock::now() - 1s;
    auto st = events_->HandleEvent(ctx_, project_, c.doc);
    ASSERT_TRUE(st.ok()) << st.error().Error();
    const auto after = std::chrono::system_clock::now() + 1s;
    auto stored = StoredEvent(c.doc["eventId"]);
    // The report's `id` names the record and ends up in `table_data`; the event gets an id of its
    // own, 24 characters long.
    EXPECT_EQ(stored.id.size(), 24u);
    EXPECT_EQ(stored.table, "t1");
    EXPECT_EQ(stored.table_data, "r1");
    // A placeholder stands for an absent value on both sides, so "no data" and real text go
    // through one comparison. The number 3 is stored as the text 3.000000 with type float64, and a
    // string is stored without quotes.
    EXPECT_EQ(stored.data.value_or("<none>"), c.data ? c.data : "<none>");
    EXPECT_EQ(stored.data_type.value_or("<none>"), c.data_type ? c.data_type : "<none>");
    auto form = events_->Get(ctx_, project_, stored.id);
    ASSERT_TRUE(form.ok()) << form.error().Error();
    // An absent value becomes a JSON null here, which is what the case without data expects.
    EXPECT_EQ(form->data.value_or(nullptr), c.read_back);
    if (*c.time != '\0') {
      EXPECT_EQ(form->time, c.time);
    } else {
      auto t = entity::ParseTimeText(form->time);
      ASSERT_TRUE(t.ok()) << form->time;
      EXPECT_GE(*t, before);
      EXPECT_LE(*t, after);
    }
  }
  ASSERT_TRUE(trigger_->WaitCalls(std::size(cases)));
  EXPECT_TRUE(trigger_->deadline_free);
  // Two workers may record the calls in any order, so only the project is checked, which is the
  // same for each of them.
  EXPECT_EQ(trigger_->calls[0].first, project_);
}

TEST_P(EventTest, TheDriverIsAnsweredBeforeItsFlowsRun) {
  const json doc = {{"table", "t1"}, {"id", "r1"}, {"eventId", "alarm"}};
  // The trigger is held: both answers come back while no flow has run.
  ASSERT_TRUE(events_->HandleEvent(ctx_.WithTimeout(5s), project_, doc).ok());
  ASSERT_TRUE(events_->HandleEvent(ctx_, project_, doc).ok());
  // Still zero after two answers, the first given under a five-second deadline and the second
  // under none: neither waited for its trigger.
  EXPECT_EQ(trigger_->Count(), 0u);

  service::database::QueryOption q;
  q.filter = {{"event", "alarm"}};
  auto stored = store_->Query(ctx_, project_, q);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->second.size(), 2u);
  // Two identical reports are two events; nothing merges them.
  EXPECT_NE(stored->second[0].id, stored->second[1].id);

  // A failing flow only leaves an error line; the events stay.
  service::logger::CapturedOutput out;
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(4);
  trigger_->fail = true;
  trigger_->Release();
  ASSERT_TRUE(trigger_->WaitCalls(2));
  // The first report carried a deadline, yet its trigger must see none: it runs after the driver
  // has been answered and must not be cut short by that call's time limit.
  EXPECT_TRUE(trigger_->deadline_free);
  EXPECT_EQ(trigger_->calls[0].second.value("eventId", ""), "alarm");
  // The error line is written after the trigger returns, which is later than the moment WaitCalls
  // sees. Stopping the pool first makes sure the line is there to find.
  pool_->Stop();
  service::logger::SetLevel(level);
  EXPECT_NE(out.Text().find("触发驱动事件流程错误,flow engine down"), std::string::npos)
      << out.Text();
}

TEST_P(EventTest, EventsOfAProjectKnownToHaveNoFlowAreStoredWithoutATrigger) {
  trigger_->quiet_project = project_;
  const json doc = {{"table", "t1"}, {"id", "r1"}, {"eventId", "quiet"}};
  ASSERT_TRUE(events_->HandleEvent(ctx_, project_, doc).ok());
  EXPECT_EQ(StoredEvent("quiet").table, "t1");
  // Another project still gets its trigger; once the pool has drained, that
  // is the only one that ran.
  trigger_->quiet_project = project_ + "-other";
  // The same project as before, no longer the quiet one. This also shows that the trigger is asked
  // again for each event and its earlier answer is not kept.
  ASSERT_TRUE(events_->HandleEvent(ctx_, project_, doc).ok());
  trigger_->Release();
  pool_->Stop();
  ASSERT_EQ(trigger_->Count(), 1u);
  EXPECT_EQ(trigger_->calls[0].first, project_);
}

TEST_P(EventTest, AFullTriggerQueueSlowsTheDriverAndDropsOnlyAtTheDeadline) {
  // One trigger thread, one queued trigger; the held trigger keeps both busy.
  pool_ = std::make_shared<service::WorkerPool>(1, 1);
  // A DriverEvent keeps the pool it was built with, so the small pool takes effect only through a
  // new object.
  events_ = std::make_shared<DriverEvent>(store_, platform_, trigger_, pool_);
  auto doc = [](const char* event) {
    return json{{"table", "t1"}, {"id", "r1"}, {"eventId", event}};
  };
  ASSERT_TRUE(events_->HandleEvent(ctx_, project_, doc("e1")).ok());  // running (held)
  // Waits until the worker has taken e1 out of the queue. The single place is then free for e2,
  // and the full state that e3 meets does not depend on thread timing.
  ASSERT_TRUE(WaitForQueue(0));
  ASSERT_TRUE(events_->HandleEvent(ctx_, project_, doc("e2")).ok());  // queued

  // No room before the deadline: the answer waits for it, then the trigger
  // is dropped with an error line; the event itself is stored.
  service::logger::CapturedOutput out;
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(2);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(events_->HandleEvent(ctx_.WithTimeout(100ms), project_, doc("e3")).ok());
  // Only a lower bound is checked, because a busy machine may take longer than the deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(events_->DroppedTriggers(), 1);
  service::logger::SetLevel(level);
  EXPECT_NE(out.Text().find("(project " + project_ + ", table t1, record r1, event e3)"),
            std::string::npos)
      << out.Text();
  EXPECT_EQ(StoredEvent("e3").table, "t1");

  // Room made while the call waits: the trigger is queued, nothing dropped.
  std::thread release([this] {
    std::this_thread::sleep_for(50ms);
    trigger_->Release();
  });
  // Release lets e1 finish, the worker takes e2, and the freed place goes to e4. The ten-second
  // deadline is far beyond the 50 ms before the release, so the wait ends with room and not with a
  // drop.
  ASSERT_TRUE(events_->HandleEvent(ctx_.WithTimeout(10s), project_, doc("e4")).ok());
  release.join();
  ASSERT_TRUE(trigger_->WaitCalls(3));
  EXPECT_EQ(events_->DroppedTriggers(), 1);
  pool_->Stop();
  std::vector<std::string> triggered;
  for (const auto& [p, e] : trigger_->calls) triggered.push_back(e.value("eventId", ""));
  // With one worker the triggers run in queue order, so the whole sequence can be compared; e3 is
  // the only one missing.
  EXPECT_EQ(triggered, (std::vector<std::string>{"e1", "e2", "e4"}));
}

TEST_P(EventTest, UnknownTablesAndBadDocumentsAreRefusedAndNothingIsStored) {
  // Opened at the start so that a trigger started by mistake would be recorded. Were it held,
  // Count would stay at 0 and the last check would prove nothing.
  trigger_->Release();
  struct Case {
    const char* name;
    json doc;
    int code;
  } cases[] = {
      {"unknown table", {{"table", "t404"}, {"id", "r1"}, {"eventId", "e"}}, kCodeEventTable},
      {"no table", {{"id", "r1"}, {"eventId", "e"}}, kCodeEventTable},
      {"table not text", {{"table", 5}, {"id", "r1"}, {"eventId", "e"}}, entity::kCodeParseRequest},
      {"time not a number", {{"table", "t1"}, {"time", "soon"}}, entity::kCodeParseRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = events_->HandleEvent(ctx_, project_, c.doc);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().StatusCode, 400);
    // A missing table gets the same code as an unknown one, while a value of the wrong type fails
    // earlier, when the document is decoded.
    EXPECT_EQ(st.error().Code, c.code);
  }
  service::database::QueryOption all;
  all.with_count = true;
  auto stored = store_->Query(ctx_, project_, all);
  ASSERT_TRUE(stored.ok()) << stored.error().Error();
  EXPECT_EQ(stored->first, 0);
  pool_->Stop();
  EXPECT_EQ(trigger_->Count(), 0u);
}

TEST_P(EventTest, ListingFetchesEachTableAndItsRecordsOnce) {
  trigger_->Release();
  for (const auto& [table, record] : std::vector<std::pair<std::string, std::string>>{
           {"t1", "r1"}, {"t1", "r2"}, {"t2", "r3"}, {"t1", "r1"}}) {
    ASSERT_TRUE(
        events_->HandleEvent(ctx_, project_, {{"table", table}, {"id", record}, {"eventId", "e"}})
            .ok());
  }
  // Storing the events already asked the platform for their tables; those calls must not be
  // counted as the listing's.
  sim_->ClearCalls();
  auto option = service::database::ParseQueryOption(R"({"withCount": true})");
  ASSERT_TRUE(option.ok());
  auto listed = events_->Query(ctx_, project_, *option);
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  EXPECT_EQ(listed->first, 4);
  ASSERT_EQ(listed->second.size(), 4u);
  // Four events name two tables and three records, r1 twice. That makes one description per table
  // and one record query per table, with r1 and r2 sharing the query for t1.
  EXPECT_EQ(CallsTo(kTableGet), 2u);
  EXPECT_EQ(CallsTo(kDataByTable), 2u);
  std::map<std::string, std::string> names;
  for (const auto& form : listed->second) {
    ASSERT_TRUE(form.table && form.table_data);
    EXPECT_TRUE(form.table->others.empty()) << "the table stays {id}";
    names[form.table_data->value("id", "")] = form.table_data->value("name", "");
    // A listing joins only the record's id and name; the other fields, such as `location`, come
    // with Get.
    EXPECT_FALSE(form.table_data->contains("location"));
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"r1", "pump 1"}, {"r2", "pump 2"}, {"r3", "valve 3"}}));

  sim_->SetBehaviour(kDataByTable, {.fail = true, .info = "失败", .detail = "down"});
  auto failed = events_->Query(ctx_, project_, *option);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Code, kCodeEventReadRecord);
  // The record query is still set to fail, so both lookups now fail and the table's code is the
  // one returned.
  sim_->SetBehaviour(kTableGet, {.fail = true, .info = "失败", .detail = "down"});
  failed = events_->Query(ctx_, project_, *option);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Code, kCodeEventReadTable);
}

TEST_P(EventTest, ReadingOneEventGivesItsFullTableAndRecord) {
  trigger_->Release();
  ASSERT_TRUE(
      events_->HandleEvent(ctx_, project_, {{"table", "t1"}, {"id", "r1"}, {"eventId", "e"}}).ok());
  const std::string id = StoredEvent("e").id;
  auto got = events_->Get(ctx_, project_, id);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->table->others.value("name", ""), "pump");
  EXPECT_EQ(*got->table_data, json({{"id", "r1"}, {"name", "pump 1"}, {"location", "hall"}}));

  struct Case {
    const char* method;
    int code;
  } cases[] = {{kTableGet, kCodeEventReadTable}, {kDataGet, kCodeEventReadRecord}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Clears the failure of the previous case, so that only the method under test fails; a table
    // get still failing would hide the record's error.
    sim_->ClearBehaviours();
    sim_->SetBehaviour(c.method, {.fail = true, .info = "失败", .detail = "down"});
    auto failed = events_->Get(ctx_, project_, id);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Code, c.code);
  }
}

TEST_P(EventTest, TimeFilterTextsMustBeDateAndTimeOfDay) {
  trigger_->Release();
  ASSERT_TRUE(events_
                  ->HandleEvent(ctx_, project_,
                                {{"table", "t1"},
                                 {"id", "r1"},
                                 {"eventId", "e"},
                                 {"time", 1709258400000}})  // 2024-03-01 10:00:00 +08:00
                  .ok());
  // The filter texts are local time at +08:00. The event lies exactly on the lower bound, so the
  // one-second window finds it only because `$gte` includes its bound.
  auto ok = service::database::ParseQueryOption(
      R"({"filter": {"time": {"$gte": "2024-03-01 10:00:00", "$lt": "2024-03-01 10:00:01"}}})");
  ASSERT_TRUE(ok.ok());
  auto listed = events_->Query(ctx_, project_, *ok);
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  EXPECT_EQ(listed->second.size(), 1u);

  auto bad = service::database::ParseQueryOption(R"({"filter": {"time": {"$gte": "2024-03-01"}}})");
  // A date without a time of day passes the parser; it is the listing that refuses it.
  ASSERT_TRUE(bad.ok());
  auto refused = events_->Query(ctx_, project_, *bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().StatusCode, 400);
  EXPECT_EQ(refused.error().Code, 400);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(refused.error().Message.rfind("时间范围字段格式错误:", 0), 0u)
      << refused.error().Message;
}

// The value of one series in the exposition text; 0 when it is absent.
double Sample(const std::string& text, const std::string& series) {
  // Taking an absent series as 0 lets a test subtract two readings even when the counter first
  // shows up between them.
  return service::metrics::SampleOr(service::metrics::ParseSamples(text), series, 0);
}

std::string EventSeries(const char* outcome) {
  return std::string("driver_events_total{outcome=\"") + outcome + "\"}";
}

// Kept apart from the event outcomes: an event whose trigger is dropped still counts as stored.
const char kDroppedEventTriggers[] =
    R"(driver_flow_triggers_total{source="event",outcome="dropped"})";

TEST_P(EventTest, EachReportedEventCountsOneOutcome) {
  auto registry = std::make_shared<service::metrics::Registry>();
  // Both sets of counters go into one registry, so a single exposition shows them all. The limit
  // is inclusive and measures the stored text, which for a string has no quotes: 64 characters are
  // 64 bytes and fit, 65 do not.
  events_ = std::make_shared<DriverEvent>(
      store_, platform_, trigger_, pool_,
      DriverEventLimits{.data_bytes = 64,
                        .metrics = registry,
                        .flow_counts = std::make_shared<flow::TriggerCounts>(*registry)});
  trigger_->Release();
  struct Case {
    const char* name;
    json doc;
    const char* outcome;
  };
  const Case cases[] = {
      {"stored", {{"table", "t1"}, {"id", "r1"}, {"eventId", "e1"}}, "stored"},
      {"data over the limit",
       {{"table", "t1"}, {"id", "r1"}, {"eventId", "e2"}, {"data", std::string(65, 'x')}},
       "refused"},
      {"unknown table", {{"table", "t404"}, {"id", "r1"}, {"eventId", "e3"}}, "refused"},
      {"table not text", {{"table", 5}, {"id", "r1"}, {"eventId", "e4"}}, "refused"},
      {"stored with data at the limit",
       {{"table", "t1"}, {"id", "r1"}, {"eventId", "e5"}, {"data", std::string(64, 'x')}},
       "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = registry->Expose();
    auto st = events_->HandleEvent(ctx_, project_, c.doc);
    EXPECT_EQ(st.ok(), std::string(c.outcome) == "stored") << (st.ok() ? "" : st.error().Error());
    const std::string after = registry->Expose();
    // All three outcomes are compared, so an event counted twice or under a second outcome fails
    // as well as one not counted.
    for (const char* outcome : {"stored", "refused", "failed"}) {
      EXPECT_EQ(Sample(after, EventSeries(outcome)) - Sample(before, EventSeries(outcome)),
                std::string(outcome) == c.outcome ? 1 : 0)
          << outcome;
    }
    // Stored events are handed to the trigger, which counts what it does.
    EXPECT_EQ(Sample(after, kDroppedEventTriggers), 0);
  }
  service::database::QueryOption all;
  all.with_count = true;
  auto stored = store_->Query(ctx_, project_, all);
  ASSERT_TRUE(stored.ok()) << stored.error().Error();
  EXPECT_EQ(stored->first, 2);
  pool_->Stop();
  // Only e1 and e5 were stored, so only they reach the trigger; the refused reports never do.
  EXPECT_EQ(trigger_->Count(), 2u);
}

TEST_P(EventTest, TriggersDroppedBeforeTheTriggerRunsAreCounted) {
  auto registry = std::make_shared<service::metrics::Registry>();
  const DriverEventLimits limits{.metrics = registry,
                                 .flow_counts = std::make_shared<flow::TriggerCounts>(*registry)};
  // One trigger thread, one queued trigger; the held trigger keeps both busy.
  pool_ = std::make_shared<service::WorkerPool>(1, 1);
  events_ = std::make_shared<DriverEvent>(store_, platform_, trigger_, pool_, limits);
  auto doc = [](const char* event) {
    return json{{"table", "t1"}, {"id", "r1"}, {"eventId", event}};
  };
  // Takes a fresh exposition at each call, so every check sees the current count.
  auto dropped = [&] { return Sample(registry->Expose(), kDroppedEventTriggers); };
  ASSERT_TRUE(events_->HandleEvent(ctx_, project_, doc("e1")).ok());  // running (held)
  ASSERT_TRUE(WaitForQueue(0));
  ASSERT_TRUE(events_->HandleEvent(ctx_, project_, doc("e2")).ok());  // queued
  EXPECT_EQ(dropped(), 0);

  // No room before the deadline.
  service::logger::CapturedOutput quiet;
  ASSERT_TRUE(events_->HandleEvent(ctx_.WithTimeout(50ms), project_, doc("e3")).ok());
  EXPECT_EQ(events_->DroppedTriggers(), 1);
  EXPECT_EQ(dropped(), 1);

  // A project known to have no event flow needs no trigger at all.
  trigger_->quiet_project = project_;
  // The queue is still full and this call has no deadline, so it can return only if the quiet
  // project is recognised before any wait for room. Otherwise it would hang on the held trigger.
  ASSERT_TRUE(events_->HandleEvent(ctx_, project_, doc("e4")).ok());
  // One drop at the deadline for e3 and one for e4 with no flow listening; the metric covers both
  // reasons.
  EXPECT_EQ(dropped(), 2);
  // All four events count as stored, including the two whose triggers were dropped.
  EXPECT_EQ(Sample(registry->Expose(), EventSeries("stored")), 4);

  trigger_->Release();
  pool_->Stop();
  // Just e1 and e2 ever reached the pool.
  EXPECT_EQ(trigger_->Count(), 2u);
}

// Runs each test once per database, so the expected texts, times and counts must hold on all
// three.
INSTANTIATE_TEST_SUITE_P(Databases, EventTest,
                         ::testing::Values(testing::Backend::kSqlite, testing::Backend::kPostgres,
                                           testing::Backend::kMySQL),
                         testing::BackendName);

}  // namespace
}  // namespace internal::bll
