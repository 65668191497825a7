// Shared inserts on PostgreSQL: concurrent Saves of a table go as one
// multi-row INSERT, each caller answered once its row is committed and
// visible; a failing row, or the first writes of a table that does not exist
// yet, make their statement's rows run alone, so each caller gets exactly
// its own result.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "service/database/client_fixture.h"
#include "service/metrics/metrics.h"
#include "service/metrics/samples.h"

namespace service::database {
namespace {

ClientOptions Shared() {
  ClientOptions o;
  o.shared_inserts = true;
  return o;
}

TEST_P(ClientTest, SharedInsertsAreAllStoredAndVisibleWhenAnsweredInFewerCommits) {
  if (GetParam() != Backend::kPostgres) GTEST_SKIP() << "shared inserts are PostgreSQL's";
  ASSERT_TRUE(client_->CreateTable(Context::Background(), project_, table_).ok());
  auto registry = std::make_shared<metrics::Registry>();
  Client shared(db_, {}, registry, Shared());
  constexpr int kWriters = 32;
  constexpr int kEach = 25;
  std::atomic<int> failed{0};
  std::atomic<int> unseen{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        Result<int64_t> saved = shared.Save(Context::Background(), project_, table_, Numbered(id));
        if (!saved.ok() || *saved != 1) {
          ++failed;
          continue;
        }
        auto lease = db_->Acquire(Context::Background());
        if (!lease.ok()) {
          ++unseen;
          continue;
        }
        int n = 0;
        lease->Session() << "SELECT count(*) FROM " +
                                TableAddress(client_->dialect(), project_, table_.name) +
                                " WHERE id = :id",
            soci::use(id), soci::into(n);
        if (n != 1) ++unseen;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
  Result<int64_t> total = client_->Count(Context::Background(), project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, kWriters * kEach);

  const GroupCommitStats stats = shared.GroupStats();
  EXPECT_EQ(stats.rows, kWriters * kEach);
  EXPECT_EQ(stats.alone, 0);
  EXPECT_LT(stats.batches, stats.rows);
  EXPECT_GT(stats.largest_batch, 1);
  // One commit per statement; every row in exactly one of them.
  const auto samples = metrics::Samples(*registry);
  auto sample = [&](const std::string& series) { return metrics::SampleOr(samples, series, -1); };
  const double commits = sample(R"(driver_db_commits_total{outcome="ok"})");
  EXPECT_LT(commits, kWriters * kEach);
  EXPECT_EQ(sample("driver_db_group_commit_size_count"), commits);
  EXPECT_EQ(sample("driver_db_group_commit_size_sum"), kWriters * kEach);
}

// The first Save's statement waits behind an outside lock on the table
// until every other insert is queued; the next batch then carries good
// rows, a duplicate key and the first writes of a table not made yet.
TEST_P(ClientTest, ABadRowOrAFirstWriteAmongSharedInsertsFailsOrRecoversAlone) {
  if (GetParam() != Backend::kPostgres) GTEST_SKIP() << "shared inserts are PostgreSQL's";
  const Context ctx = Context::Background();
  Client shared(db_, {}, nullptr, Shared());
  ASSERT_TRUE(shared.Save(ctx, project_, table_, Numbered("dup")).ok());  // creates the table
  const int64_t alone_before = shared.GroupStats().alone;
  TableDef fresh = table_;
  fresh.name = "qt_fresh";

  auto outside = db_->Acquire(ctx);
  ASSERT_TRUE(outside.ok());
  outside->Session() << "BEGIN";
  outside->Session() << "LOCK TABLE " + TableAddress(Dialect::kPostgres, project_, table_.name) +
                            " IN SHARE ROW EXCLUSIVE MODE";

  struct Insert {
    std::string id;
    const TableDef* table;
    bool ok = false;
    int code = 0;
  };
  std::vector<Insert> inserts = {{"g1", &table_},  {"g2", &table_}, {"g3", &table_},
                                 {"dup", &table_}, {"f1", &fresh},  {"f2", &fresh}};
  auto save = [&](Insert& in) {
    Result<int64_t> r = shared.Save(ctx, project_, *in.table, Numbered(in.id));
    in.ok = r.ok() && *r == 1;
    if (!r.ok()) in.code = r.error().Code;
  };
  Insert first{"g0", &table_};
  std::thread leader([&] { save(first); });
  ASSERT_TRUE(WaitFor(std::chrono::seconds(5), [&] {
    GroupCommitStats s = shared.GroupStats();
    return s.leading && s.queued == 0;
  }));
  std::vector<std::thread> threads;
  for (auto& in : inserts) threads.emplace_back([&] { save(in); });
  const bool queued = WaitFor(std::chrono::seconds(5), [&] {
    return shared.GroupStats().queued == static_cast<int64_t>(inserts.size());
  });
  outside->Session() << "ROLLBACK";
  leader.join();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(queued);

  EXPECT_TRUE(first.ok);
  for (const auto& in : inserts) {
    SCOPED_TRACE(in.id);
    EXPECT_EQ(in.ok, in.id != "dup");
    EXPECT_EQ(in.code, in.id == "dup" ? kDatabaseErrorCode : 0);
  }
  const GroupCommitStats stats = shared.GroupStats();
  // The batch after the leader's held every queued insert; the duplicate's
  // statement and the fresh table's failed, and their rows ran alone.
  EXPECT_GE(stats.largest_batch, static_cast<int64_t>(inserts.size()));
  EXPECT_EQ(stats.alone - alone_before, 6);
  EXPECT_EQ(Find("{}").size(), 5u);  // dup once, g0 to g3
  Result<int64_t> fresh_rows = client_->Count(ctx, project_, fresh, QueryOption{});
  ASSERT_TRUE(fresh_rows.ok());
  EXPECT_EQ(*fresh_rows, 2);
}

// The connection goes from batch to batch while inserts wait, so a pool
// that keeps no idle connection does not open one per batch; on a pool of
// one connection, reads beside a stream of shared inserts each get it
// within their deadline.
TEST_P(ClientTest, SharedInsertsHandTheirConnectionOnButNeverStarveThePool) {
  if (GetParam() != Backend::kPostgres) GTEST_SKIP() << "shared inserts are PostgreSQL's";
  const Context ctx = Context::Background();
  ASSERT_TRUE(client_->CreateTable(ctx, project_, table_).ok());
  Client shared(db_, {}, nullptr, Shared());
  const struct {
    const char* name;
    PoolLimits limits;
    bool reading;
  } cases[] = {
      {"no idle connection kept", PoolLimits{.max_open_conns = 8, .max_idle_conns = -1}, false},
      {"one connection, a reader beside", PoolLimits{.max_open_conns = 1}, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->SetLimits(c.limits);
    const int64_t opened_before = db_->Stats().opened_total;
    const int64_t batches_before = shared.GroupStats().batches;
    constexpr int kWriters = 16;
    constexpr int kEach = 30;
    std::atomic<int> failed{0};
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0}, failed_reads{0};
    std::thread reader([&] {
      while (c.reading && writing) {
        // Well below the time the writers take together.
        Result<Row> r =
            client_->FindByID(ctx.WithTimeout(std::chrono::seconds(2)), project_, table_, "x");
        ++(r.ok() ? reads : failed_reads);
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          const std::string id =
              std::to_string(round) + "-" + std::to_string(w) + "-" + std::to_string(i);
          if (!shared.Save(ctx, project_, table_, Numbered(id)).ok()) ++failed;
        }
      });
    }
    for (auto& t : writers) t.join();
    writing = false;
    reader.join();
    ++round;
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(failed_reads.load(), 0);
    if (c.reading) {
      EXPECT_GT(reads.load(), 0);
    }
    const int64_t batches = shared.GroupStats().batches - batches_before;
    EXPECT_GT(batches, 1);
    if (!c.reading) {
      EXPECT_LT(db_->Stats().opened_total - opened_before, batches);
    }
  }
  Result<int64_t> total = client_->Count(ctx, project_, table_, QueryOption{});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 2 * 16 * 30);
}

// Without the option, and on the other databases, every insert keeps its own
// statement: nothing is counted as shared.
TEST_P(ClientTest, InsertsAreSharedOnlyOnPostgresWhenAskedFor) {
  const Context ctx = Context::Background();
  Client shared(db_, {}, nullptr, Shared());
  ASSERT_TRUE(shared.Save(ctx, project_, table_, Numbered("one")).ok());
  ASSERT_TRUE(client_->Save(ctx, project_, table_, Numbered("two")).ok());
  EXPECT_EQ(shared.GroupStats().rows, GetParam() == Backend::kMySQL ? 0 : 1);
  EXPECT_EQ(client_->GroupStats().rows, GetParam() == Backend::kSqlite ? 1 : 0);
}

}  // namespace
}  // namespace service::database
