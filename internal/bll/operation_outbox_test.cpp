// The operation-log outbox on SQLite, PostgreSQL and MariaDB with the
// platform simulator: entries kept while the platform is away and delivered
// oldest first when it is back, a refused entry retried and logged without
// holding up the others, the bound, and entries an earlier run left.

#include "internal/bll/operation_outbox.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/bll/command.h"
#include "internal/bll/records_fixture.h"
#include "internal/entity/records.h"
#include "service/logger/logger.h"

namespace internal::bll {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::WaitFor;
using nlohmann::json;

// The simulator knows the call by this name: the tests pass it to SetBehaviour to make deliveries
// fail or stall, and to CallsTo to see which ones arrived.
constexpr char kCreateLog[] = "/core.LogService/Create";

// The number ends up in data.seq, which Delivered() reads back to check the order of arrival; the
// message is the text a simulated refusal can match on.
json Operation(int seq, const std::string& message = "ok") {
  return {{"type", "command"}, {"message", message}, {"data", {{"seq", seq}}}};
}

// Warnings and errors reach the captured output while it lives.
class CapturedWarnings : public service::logger::CapturedOutput {
 public:
  // The old level is saved in the initializer list, before the body changes it, because the level
  // outlives this object and the destructor has to put it back for later tests.
  CapturedWarnings() : level_(service::logger::GetLevel()) { service::logger::SetLevel(3); }
  ~CapturedWarnings() { service::logger::SetLevel(level_); }

  // Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the text twice
  // still counts once.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  int level_;
};

class OutboxTest : public testing::RecordsFixture {
 protected:
  void TearDown() override {
    // This comes before the base teardown so that no sender thread is still running while the
    // fixture is taken down.
    outboxes_.clear();  // each stops its sender
    RecordsFixture::TearDown();
  }

  // Returns an outbox that is not started, so a test chooses whether entries are stored before or
  // after the sender runs. The reference stays valid when a test makes a second outbox, since the
  // vector moves only the owning pointers.
  OperationOutbox& MakeOutbox(size_t limit = 1000) {
    OutboxOptions o;
    o.limit = limit;
    // The refusal test relies on this number in "refused 3 times". The short back-offs below keep
    // the waits small: even at the longest one, five refusals take about a second.
    o.retries = 3;
    o.first_backoff = 20ms;
    o.max_backoff = 200ms;
    o.read_batch = 2;  // several reads per pass
    o.send_timeout = 2s;
    outboxes_.push_back(std::make_unique<OperationOutbox>(o, client_, platform_));
    return *outboxes_.back();
  }

  // A failed assertion here returns from this helper only; the calling test is marked as failed
  // but runs on.
  void Put(OperationOutbox& outbox, const json& operation) {
    auto st = outbox.Put(ctx_, project_, operation);
    ASSERT_TRUE(st.ok()) << st.error().Error();
  }

  // The "seq" of each operation log the simulator received, in order.
  std::vector<int> Delivered() const {
    std::vector<int> out;
    for (const auto& log : sim_->Logs()) out.push_back(log["data"].value("seq", -1));
    return out;
  }

  // A failed query yields -1, a count no test expects, so the caller's comparison fails too.
  int64_t StoredEntries() {
    auto n = client_->Count(ctx_, project_, OutboxTable(), service::database::QueryOption{});
    EXPECT_TRUE(n.ok()) << n.error().Error();
    return n.ok() ? *n : -1;
  }

  std::vector<std::unique_ptr<OperationOutbox>> outboxes_;
};

TEST_P(OutboxTest, EntriesKeptWhileThePlatformIsAwayGoOldestFirstWhenItIsBack) {
  // Read before the simulator stops, so that the one started later can listen on the same port.
  const int port = sim_->Port();
  sim_->Stop();
  OperationOutbox& outbox = MakeOutbox();
  outbox.Start();
  for (int seq = 0; seq < 5; ++seq) Put(outbox, Operation(seq));

  // Tried and paused, not spent: the entries stay with no attempt counted.
  ASSERT_TRUE(WaitFor([&] { return outbox.stats().failed_attempts >= 2; }, 5s));
  EXPECT_EQ(outbox.stats().depth, 5u);
  EXPECT_EQ(outbox.stats().delivered, 0u);
  // Lost deliveries raise failed_attempts in the stats but not the "attempts" of a row, which only
  // refusals raise. So the filter must find no row although at least two deliveries failed.
  service::database::QueryOption attempted;
  attempted.filter = {{"attempts", {{"$ne", "0"}}}};
  auto spent = client_->Count(ctx_, project_, OutboxTable(), attempted);
  ASSERT_TRUE(spent.ok()) << spent.error().Error();
  EXPECT_EQ(*spent, 0);

  platformsim::Options o;
  o.etcd = etcd_;
  o.registry_namespace = ns_;
  o.services = {"core", "spm"};
  o.port = port;
  auto back = platformsim::PlatformSim::Start(std::move(o), testing::PlatformRecords());
  ASSERT_TRUE(back.ok()) << back.error().Error();
  // The vector owns the new simulator and sim_ is pointed at it, so the checks below read the logs
  // and calls of the new one.
  sims_.push_back(std::move(*back));
  sim_ = sims_.back().get();

  ASSERT_TRUE(WaitFor([&] { return outbox.stats().delivered == 5; }, 10s))
      << outbox.stats().delivered;
  // At two entries per read, five entries need at least three reads, so the order has to hold from
  // one read to the next as well as within one.
  EXPECT_EQ(Delivered(), (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& call : sim_->CallsTo(kCreateLog)) {
    EXPECT_EQ(call.Header("x-request-project"), project_);
  }
  EXPECT_EQ(outbox.stats().depth, 0u);
  EXPECT_EQ(StoredEntries(), 0);
}

TEST_P(OutboxTest, ARefusedEntryIsRetriedLoggedOnceAndDoesNotHoldUpTheOthers) {
  platformsim::Behaviour refuse;
  refuse.fail = true;
  refuse.info = "日志格式错误";
  // Only a call containing this text fails, which leaves the other four entries deliverable.
  refuse.matching = "refuse-me";
  sim_->SetBehaviour(kCreateLog, refuse);
  CapturedWarnings out;

  OperationOutbox& outbox = MakeOutbox();
  Put(outbox, Operation(0));
  Put(outbox, Operation(1, "refuse-me"));
  for (int seq = 2; seq < 5; ++seq) Put(outbox, Operation(seq));
  // Started only after all five are stored, so entry 1 is already waiting ahead of 2, 3 and 4 when
  // the first pass runs.
  outbox.Start();

  ASSERT_TRUE(WaitFor([&] { return outbox.stats().delivered == 4; }, 5s));
  EXPECT_EQ(Delivered(), (std::vector<int>{0, 2, 3, 4}));
  // Past its retries the entry is logged once and kept, still tried.
  ASSERT_TRUE(WaitFor([&] { return outbox.stats().failed_attempts >= 5; }, 5s));
  // The line is due at the third refusal and the wait above runs to the fifth, so logging at every
  // later refusal would show up as more than one line.
  size_t lines = 0;
  for (const auto& line : out.Lines()) {
    if (line.find("refused 3 times") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("日志格式错误"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 1u) << out.Text();
  EXPECT_EQ(outbox.stats().depth, 1u);
  std::vector<service::database::Row> rows;
  auto found = client_->FindFilter(ctx_, project_, OutboxTable(), {}, &rows);
  ASSERT_TRUE(found.ok()) << found.error().Error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].value("body", "").find("refuse-me"), std::string::npos);
  // A lower bound, because the sender is still running and may raise the number at any moment.
  EXPECT_GE(std::stoi(rows[0].value("attempts", "0")), 3);
  EXPECT_NE(rows[0].value("lastError", "").find("日志格式错误"), std::string::npos);
  EXPECT_EQ(rows[0].value("project", ""), project_);

  // Accepted at last, it goes too.
  sim_->ClearBehaviours();
  // The entry may first sit out its back-off of at most 200 ms, well inside this wait.
  ASSERT_TRUE(WaitFor([&] { return outbox.stats().delivered == 5; }, 5s));
  EXPECT_EQ(Delivered().back(), 1);
}

TEST_P(OutboxTest, TheBoundRefusesSlotsAndCountsEachRefusal) {
  CapturedWarnings out;
  OperationOutbox& outbox = MakeOutbox(3);
  std::vector<service::database::Insert> slots;
  // The outbox is never started and no slot is written to the database: reservations alone fill
  // the bound.
  for (int seq = 0; seq < 3; ++seq) {
    auto slot = outbox.Reserve(project_, Operation(seq));
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->table, &OutboxTable());
    slots.push_back(std::move(*slot));
  }
  EXPECT_FALSE(outbox.Reserve(project_, Operation(3)).has_value());
  EXPECT_FALSE(outbox.Put(ctx_, project_, Operation(4)).ok());
  // One refusal came from Reserve and one from Put, which needs a slot as well. Neither changes
  // the depth.
  EXPECT_EQ(outbox.stats().full, 2u);
  EXPECT_EQ(outbox.stats().depth, 3u);

  // A freed slot makes room; a second spell is logged again.
  outbox.Released();
  auto again = outbox.Reserve(project_, Operation(5));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(outbox.Reserve(project_, Operation(6)).has_value());
  EXPECT_EQ(outbox.stats().full, 3u);
  // Three refusals make two lines: entries 3 and 4 fall in the first spell, and entry 6 opens a
  // second one after Released made room.
  EXPECT_EQ(out.Count("operation-log outbox full"), 2u) << out.Text();

  // Off: no slot, nothing counted.
  OperationOutbox& off = MakeOutbox(0);
  EXPECT_FALSE(off.Reserve(project_, Operation(7)).has_value());
  EXPECT_FALSE(off.Put(ctx_, project_, Operation(8)).ok());
  EXPECT_EQ(off.stats().full, 0u);
  // Reserve only builds a row, and no test step saved one.
  EXPECT_EQ(StoredEntries(), 0);
}

TEST_P(OutboxTest, AnEntryKeepsItsProjectAndBoundedParameters) {
  OperationOutbox& outbox = MakeOutbox();
  struct Case {
    const char* name;
    json params;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"small", json{{"speed", 5}}, true},
      {"over the bound", json{{"blob", std::string(kMaxOperationParams + 10, 'x')}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json operation = Operation(0);
    operation["data"]["params"] = c.params;
    auto slot = outbox.Reserve(project_, operation);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->row.value("project", ""), project_);
    const json body = json::parse(slot->row.value("body", "null"));
    if (c.kept) {
      EXPECT_EQ(body, operation);
    } else {
      // Only the parameters are replaced by a short text; the rest of the document, such as seq,
      // has to survive.
      EXPECT_TRUE(body["data"]["params"].get<std::string>().starts_with("(parameters of "))
          << body["data"]["params"];
      EXPECT_EQ(body["data"]["seq"], 0);
    }
    // The row is never saved, so the slot is given back as after a failed transaction; otherwise
    // the depth below would be 2.
    outbox.Released();
  }
  EXPECT_EQ(outbox.stats().depth, 0u);
}

TEST_P(OutboxTest, AReservedRowCommittedWithTheCallersOwnRowsIsDelivered) {
  OperationOutbox& outbox = MakeOutbox();
  outbox.Start();
  auto slot = outbox.Reserve(project_, Operation(0));
  ASSERT_TRUE(slot.has_value());
  entity::DriverInstructLog log;
  log.id = "l1";
  log.type = "command";
  log.serial_no = "sn";
  log.status = "success";
  // Both rows go in with one SaveAll, and Committed follows only once that succeeded, since it
  // wakes the sender to look for the row.
  auto written = client_->SaveAll(
      ctx_, project_, {{&entity::DriverInstructLog::Table(), entity::ToRow(log)}, *slot});
  ASSERT_TRUE(written.ok()) << written.error().Error();
  outbox.Committed(project_);
  ASSERT_TRUE(WaitFor([&] { return outbox.stats().delivered == 1; }, 5s));
  EXPECT_EQ(Delivered(), std::vector<int>{0});
}

TEST_P(OutboxTest, EntriesAnEarlierRunLeftAreCountedAndDelivered) {
  {
    // Stored, never started: a run that ended before delivering.
    OperationOutbox earlier(OutboxOptions{}, client_, platform_);
    for (int seq = 0; seq < 3; ++seq) ASSERT_TRUE(earlier.Put(ctx_, project_, Operation(seq)).ok());
  }
  EXPECT_TRUE(sim_->Logs().empty());

  // The count kept in memory went away with the earlier object, so this outbox can learn of the
  // three entries only from the table.
  OperationOutbox& next = MakeOutbox(4);
  next.Start();
  // The entries left count against the bound at once.
  const OperationOutbox::Stats started = next.stats();
  // The sender may have delivered some entries already, so only the sum is certain. Both numbers
  // come from one snapshot; two separate calls could disagree.
  EXPECT_EQ(started.depth + started.delivered, 3u);
  ASSERT_TRUE(WaitFor([&] { return next.stats().delivered == 3; }, 5s));
  EXPECT_EQ(Delivered(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(next.stats().depth, 0u);
  EXPECT_EQ(StoredEntries(), 0);
}

TEST_P(OutboxTest, StopEndsADeliveryInFlightPromptly) {
  platformsim::Behaviour slow;
  // Longer than the 2 s send timeout, which in turn is longer than the 1 s allowed to Stop below.
  // A Stop that merely waited for the timeout would therefore fail the test.
  slow.delay = 30s;
  sim_->SetBehaviour(kCreateLog, slow);
  OperationOutbox& outbox = MakeOutbox();
  Put(outbox, Operation(0));
  outbox.Start();
  // Waits until the simulator has the call, so that Stop meets a delivery that is really in
  // flight.
  ASSERT_TRUE(WaitFor([&] { return !sim_->CallsTo(kCreateLog).empty(); }, 5s));
  const auto start = std::chrono::steady_clock::now();
  outbox.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(StoredEntries(), 1);  // kept for the next run
}

INSTANTIATE_TEST_SUITE_P(Databases, OutboxTest,
                         ::testing::Values(testing::Backend::kSqlite, testing::Backend::kPostgres,
                                           testing::Backend::kMySQL),
                         testing::BackendName);

}  // namespace
}  // namespace internal::bll
